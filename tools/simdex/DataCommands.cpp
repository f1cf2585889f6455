// simdex generate: clustered test data; simdex truth: brute-force ground
// truth of a query file against a base file.
#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tools/generators/ClusteredGenerator.h"
#include "tools/simdex/BruteForceKnn.h"
#include "tools/simdex/CommandContext.h"
#include "tools/simdex/CommonOptions.h"
#include "tools/simdex/GroundTruth.h"
#include "tools/simdex/OptionChecks.h"
#include "tools/simdex/Progress.h"
#include "tools/simdex/VectorReader.h"
#include "tools/simdex/VectorWriter.h"

namespace simdex::cli {
namespace {

// The values CLI11 fills for generate; count and queries stay 0 until they are given.
struct GenerateOptions {
  std::string out;
  std::int64_t count = 0;
  int dimension = 45;
  int clusters = 10;
  double sigma = 0.1;
  std::uint64_t seed = 20261211;
  std::int64_t queries = 0;
  std::string queryOut;
  std::string format;
};

// Keeps the cluster centres (clusters x dimension doubles) within 1 GiB.
constexpr std::int64_t kMaxCentreValues = std::int64_t{1} << 27;

// The format comes from the explicit name or from the path's extension through ParseVectorFormat;
// bvecs is then refused because the rows are doubles.
Status WritableFormat(const std::string& path, const std::string& format, VectorFormat* out) {
  SIMDEX_CLI_RETURN_IF_ERROR(ParseVectorFormat(path, format, out));
  if (*out == VectorFormat::kBvecs) {
    return Status::InvalidArgument(path + ": cannot write bvecs (it holds bytes, not doubles)");
  }
  return Status::OK();
}

Status Generate(const GenerateOptions& o, std::string* summary) {
  // NaN compares false with 0, so isfinite is the test that rejects it; a sigma of 0 passes.
  if (!std::isfinite(o.sigma) || o.sigma < 0) {
    return Status::InvalidArgument("--sigma must be a finite number >= 0");
  }
  // Multiplied in int64: 200 clusters x 1048576 values is 209715200, above 2^27 = 134217728, and
  // is rejected.
  if (std::int64_t{o.clusters} * o.dimension > kMaxCentreValues) {
    return Status::InvalidArgument("--clusters x --dimension must be at most " +
                                   std::to_string(kMaxCentreValues));
  }
  // queryFormat has a value because it is set only when queries are asked for.
  VectorFormat format, queryFormat = VectorFormat::kFvecs;
  SIMDEX_CLI_RETURN_IF_ERROR(WritableFormat(o.out, o.format, &format));
  if (o.queries > 0) {
    SIMDEX_CLI_RETURN_IF_ERROR(WritableFormat(o.queryOut, o.format, &queryFormat));
    // weakly_canonical resolves the part of each path that exists, so "dir/../q.npy" and "q.npy"
    // compare equal before either file is written.
    std::error_code ec;
    if (std::filesystem::weakly_canonical(o.out, ec) ==
        std::filesystem::weakly_canonical(o.queryOut, ec)) {
      return Status::InvalidArgument(o.queryOut + ": the query file must differ from " + o.out);
    }
  }
  // queries stays null when --queries is not given; its summary line depends on that.
  std::unique_ptr<VectorWriter> base, queries;
  SIMDEX_CLI_RETURN_IF_ERROR(VectorWriter::Create(o.out, format, o.dimension, &base));
  if (o.queries > 0) {
    SIMDEX_CLI_RETURN_IF_ERROR(
        VectorWriter::Create(o.queryOut, queryFormat, o.dimension, &queries));
  }
  // One stream: the queries are the points that follow the base, from the
  // same clusters.
  ClusteredGenerator generator(o.dimension, o.clusters, o.sigma, o.seed);
  std::vector<double> row(static_cast<std::size_t>(o.dimension));
  // The first count rows go to base and the rest to queries: -n 1000 --queries 10 draws 1010 rows,
  // rows 1000 to 1009 being queries. Both counts are at most INT64_MAX / 2, so the sum cannot
  // overflow.
  for (std::int64_t i = 0; i < o.count + o.queries; ++i) {
    generator.Next(row);
    // With no queries, i < count holds on every pass, so the null queries writer is never used.
    SIMDEX_CLI_RETURN_IF_ERROR((i < o.count ? base : queries)->Write(row));
  }
  // Close reports any failed write of the base before a summary is built.
  SIMDEX_CLI_RETURN_IF_ERROR(base->Close());
  // One line per file: its path, its row count, its dimension and format name, and ", float32" for
  // fvecs, whose values were rounded.
  const auto describe = [&](const std::string& path, std::int64_t n, VectorFormat f) {
    return path + ": " + std::to_string(n) + " vectors of " + std::to_string(o.dimension) +
           " values (" + VectorFormatName(f) + (f == VectorFormat::kFvecs ? ", float32" : "") +
           ")\n";
  };
  *summary = describe(o.out, o.count, format);
  if (queries) {
    SIMDEX_CLI_RETURN_IF_ERROR(queries->Close());
    *summary += describe(o.queryOut, o.queries, queryFormat);
  }
  return Status::OK();
}

// The values CLI11 fills for truth: prefix is the -o value, and a dimension of 0 means none was
// given.
struct TruthOptions {
  std::string base;
  std::string queries;
  int k = 0;
  std::string prefix;
  std::string format;
  std::string delimiter;
  int dimension = 0;
  std::int64_t idOffset = 0;
};

Status Truth(const TruthOptions& o, bool quiet, std::string* summary) {
  ReaderOptions options;
  // The queries are read first and kept whole in memory; their dimension fixes the one the base is
  // read with.
  SIMDEX_CLI_RETURN_IF_ERROR(MakeReaderOptions(o.queries, o.format, o.dimension, &options));
  options.delimiter = DelimiterOf(o.delimiter);
  std::vector<VectorRow> rows;
  SIMDEX_CLI_RETURN_IF_ERROR(ReadAllRows(o.queries, options, &rows));
  std::vector<std::vector<double>> queries;
  queries.reserve(rows.size());
  // Only the values are kept; the query rows' identifiers play no part in the result.
  for (VectorRow& r : rows) queries.push_back(std::move(r.values));
  // The base is read with the queries' dimension, in its own format.
  SIMDEX_CLI_RETURN_IF_ERROR(
      MakeReaderOptions(o.base, o.format, static_cast<int>(queries.front().size()), &options));
  // Set again because the MakeReaderOptions call above fills options anew.
  options.delimiter = DelimiterOf(o.delimiter);

  std::unique_ptr<VectorReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(VectorReader::Open(o.base, options, &reader));
  const std::size_t queryCount = queries.size();
  BruteForceKnn knn(std::move(queries), o.k);
  // ivecs stores int32, so no identifier may exceed INT32_MAX.
  constexpr std::int64_t kMaxId = std::numeric_limits<std::int32_t>::max();
  Progress progress("truth", "rows", reader->RowCount(), quiet);
  progress.ShowAfter(1);
  for (;;) {
    VectorRow row;
    bool more = false;
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) break;
    // The identifier is the row's index plus the offset: with --id-offset 1000, it is row.row +
    // 1000.
    const std::int64_t id = row.row + o.idOffset;
    // ivecs stores identifiers as int32.
    if (id > kMaxId) {
      return Status::InvalidArgument(o.base + ": row " + std::to_string(row.row) + ": identifier " +
                                     std::to_string(id) +
                                     " does not fit the int32 of an ivecs file");
    }
    knn.Add(static_cast<std::uint64_t>(id), row.values);
    progress.Update(knn.added());
  }
  progress.Finish(knn.added());
  // With fewer base vectors than k, no query could have k neighbours.
  if (knn.added() < o.k) {
    return Status::InvalidArgument(o.base + ": " + std::to_string(knn.added()) +
                                   " vectors, fewer than k = " + std::to_string(o.k));
  }
  std::vector<std::vector<std::int32_t>> ids;
  std::vector<double> distances;
  ids.reserve(queryCount);
  // The distances are flat and query-major: query q's j-th distance is at q x k + j, matching the
  // ivecs rows.
  distances.reserve(queryCount * static_cast<std::size_t>(o.k));
  // Each query's neighbours are written in the order Result gives them.
  for (const std::vector<Neighbour>& nearest : knn.Result()) {
    ids.emplace_back();
    for (const Neighbour& n : nearest) {
      // Every id was checked against kMaxId, so this cast keeps its value.
      ids.back().push_back(static_cast<std::int32_t>(n.id));
      distances.push_back(n.distance);
    }
  }
  // -o gt.ivecs and the older -o gt (a prefix) name the same two files, the
  // pair that eval --truth reads.
  const bool named = o.prefix.size() > 6 && o.prefix.compare(o.prefix.size() - 6, 6, ".ivecs") == 0;
  const std::string idsFile = named ? o.prefix : o.prefix + ".ivecs";
  // The distance file's name is derived from the identifier file's name by GroundTruth, so the
  // rule lives in one place.
  const std::string distFile = GroundTruth::DistanceFileFor(idsFile);
  SIMDEX_CLI_RETURN_IF_ERROR(WriteIvecs(idsFile, ids));
  SIMDEX_CLI_RETURN_IF_ERROR(WriteRawDoubles(distFile, distances));
  *summary = idsFile + ", " + distFile + ": " + std::to_string(queryCount) + " queries x " +
             std::to_string(o.k) + " nearest of " + std::to_string(knn.added()) + " vectors\n";
  return Status::OK();
}

// bvecs is left out because WritableFormat refuses it.
const std::vector<std::string> kWritable = {"fvecs", "npy", "csv", "bin"};

void AddGenerate(CLI::App& app, CommandContext& ctx) {
  // Shared with the callback, so the values CLI11 writes during parsing are still alive when the
  // callback runs after AddGenerate has returned.
  auto o = std::make_shared<GenerateOptions>();
  CLI::App* cmd = app.add_subcommand(
      "generate",
      "Write clustered vectors: Gaussian clusters around centres uniform in [0,1]^d, "
      "coordinates clamped to [0,1], points round-robin over the clusters");
  cmd->add_option("OUT", o->out, "Output file (format from its extension: .fvecs .npy .csv .bin)")
      ->required();
  // INT64_MAX / 2 for both --count and --queries keeps their sum within int64 in Generate's loop.
  cmd->add_option("-n,--count", o->count, "Number of vectors in OUT")
      ->required()
      ->default_str("")
      ->check(IntegerIn(1, std::numeric_limits<std::int64_t>::max() / 2));
  // A dimension of up to 1 << 20; the row buffer in Generate is allocated at this size.
  cmd->add_option("-d,--dimension", o->dimension, "Values per vector")
      ->check(IntegerIn(1, 1 << 20));
  cmd->add_option("--clusters", o->clusters, "Number of clusters")
      ->check(IntegerIn(1, std::numeric_limits<int>::max()));
  cmd->add_option("--sigma", o->sigma, "Standard deviation of each cluster")
      ->check(FiniteAbove(0, true));
  // No check: any value CLI11 converts to uint64 is accepted, and without --seed the default is
  // used.
  cmd->add_option("--seed", o->seed, "Seed of the generator: same seed, same bytes");
  CLI::Option* queryOut = cmd->add_option("--query-out", o->queryOut,
                                          "File of the queries (format from its extension)");
  cmd->add_option("--queries", o->queries,
                  "Number of query vectors drawn after OUT's, from the same clusters")
      ->default_str("")
      ->check(IntegerIn(1, std::numeric_limits<std::int64_t>::max() / 2))
      ->needs(queryOut);
  queryOut->needs(cmd->get_option("--queries"));
  // One format for both the base and the query file; when it is empty, each file's extension
  // decides.
  cmd->add_option("--vector-format", o->format,
                  "Format of the files written, instead of their extensions: fvecs, npy, csv or "
                  "bin")
      ->check(CLI::IsMember(kWritable))
      ->type_name("FORMAT");
  cmd->footer(
      "fvecs stores float32: the values are rounded to it. npy stores float64, csv the "
      "shortest decimal text of each double, bin raw little-endian float64.\n\n"
      "Examples:\n"
      "  simdex generate base.fvecs -n 10000\n"
      "  simdex generate base.npy -n 100000 -d 20 --clusters 50 --sigma 0.05 --seed 7 \\\n"
      "      --queries 100 --query-out queries.npy");
  // ctx is captured by reference, which relies on it outliving the parser. The summary is printed
  // only on success, before Finish records the status.
  cmd->callback([o, &ctx] {
    std::string summary;
    const Status s = Generate(*o, &summary);
    if (s.ok()) std::fputs(summary.c_str(), stdout);
    ctx.Finish("generate", s);
  });
}

void AddTruth(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<TruthOptions>();
  CLI::App* cmd = app.add_subcommand(
      "truth",
      "Brute-force ground truth: the k nearest base vectors of every query (Euclidean "
      "distance in double, ties broken by the smaller identifier)");
  cmd->add_option("BASE", o->base, "Vectors searched (.fvecs .bvecs .npy .csv .bin)")->required();
  cmd->add_option("QUERIES", o->queries, "Query vectors (same formats)")->required();
  // k is at most INT32_MAX, the largest count an ivecs row can state.
  cmd->add_option("-k", o->k, "Neighbours per query")
      ->required()
      ->default_str("")
      ->check(IntegerIn(1, std::numeric_limits<std::int32_t>::max()));
  // Required: there is no default place for the two result files.
  AddOutputOption(cmd, &o->prefix,
                  "Writes FILE.ivecs (per query int32 k, then k int32 identifiers) and "
                  "FILE_dist.bin (their distances, queries x k little-endian float64); a name "
                  "without .ivecs is a prefix")
      ->required()
      ->type_name("FILE.ivecs");
  // Both files are read in this one format when it is given; otherwise each file's extension
  // decides.
  AddVectorFormatOption(cmd, &o->format, "--input-format", "Format of both inputs");
  AddDelimiterOption(cmd, &o->delimiter);
  // Needed for .bin queries because raw doubles carry no dimension; the base is then read with the
  // queries' dimension.
  cmd->add_option(
         "--dimension", o->dimension,
         "Values per vector (needed when the queries are a .bin file; the base then must match)")
      ->default_str("")
      ->check(IntegerIn(1, std::numeric_limits<std::int32_t>::max()));
  // Offsets from 0 to INT32_MAX are accepted, and the loop in Truth limits offset plus row.
  cmd->add_option("--id-offset", o->idOffset, "Identifier of the base's first row (then +1 a row)")
      ->check(IntegerIn(0, std::numeric_limits<std::int32_t>::max()));
  cmd->footer(
      "Examples:\n"
      "  simdex truth data/hist45-small.fvecs data/hist45-small_query.fvecs -k 10 -o gt10.ivecs\n"
      "  simdex truth base.bin queries.bin --dimension 20 -k 100 -o truth/gt100.ivecs");
  // ctx.quiet is passed to Truth, where it turns off the progress output.
  cmd->callback([o, &ctx] {
    std::string summary;
    const Status s = Truth(*o, ctx.quiet, &summary);
    if (s.ok()) std::fputs(summary.c_str(), stdout);
    ctx.Finish("truth", s);
  });
}

}  // namespace

// The parser lists both subcommands; each callback runs only when its subcommand is chosen.
void AddDataCommands(CLI::App& app, CommandContext& ctx) {
  AddGenerate(app, ctx);
  AddTruth(app, ctx);
}

}  // namespace simdex::cli

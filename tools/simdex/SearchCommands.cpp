// simdex knn and range: searches for every vector of a query file.
#include <simdex/simdex.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdex/ApiStatus.h"
#include "tools/simdex/CommandContext.h"
#include "tools/simdex/CommonOptions.h"
#include "tools/simdex/FormReader.h"
#include "tools/simdex/IndexOpen.h"
#include "tools/simdex/OptionChecks.h"
#include "tools/simdex/Progress.h"
#include "tools/simdex/ResultWriter.h"
#include "tools/simdex/VectorReader.h"

namespace simdex::cli {
namespace {

// Filled by the CLI11 options that AddSearch binds to its fields, then read by the callback and
// RunSearch. k is used only by knn and radius only by range. An empty output or costs string means
// standard output or no costs stream. threads keeps 0 unless --threads is given, because the
// option only accepts 1 to 1024.
struct SearchOptions {
  std::string dir;
  std::string queries;
  std::string objectClass;
  std::string queryFormat;
  std::string delimiter;
  int k = 10;
  double radius = 0;
  int method = 0;
  std::optional<double> threshold;
  std::string format = "table";
  std::optional<std::int64_t> first;
  std::string output;
  std::string costs;
  // Set in the callback from the --method option's count, because method defaults to 0 and cannot
  // by itself tell "--method 0" apart from no --method at all.
  bool methodGiven = false;
  int threads = 0;  // 0: one per core
};

// The rules of --method and --threshold that the parser cannot check; empty
// when the combination makes sense.
std::string MethodRuleError(const std::string& command, const SearchOptions& o) {
  // The order of these checks sets the message. A lone "--threshold 0.1" fails here with "needs
  // --method", while "--method 0 --threshold 0.1" passes this check and fails on the next one, as
  // the test table expects.
  if (o.threshold && !o.methodGiven) {
    return "--threshold needs --method 1 to 4 (without one the search is exact)";
  }
  if (o.threshold && o.method == 0) {
    return "--threshold does not apply to method 0 (exact search)";
  }
  if (o.method != 0 && !o.threshold) {
    return "approximation method " + std::to_string(o.method) + " needs --threshold T";
  }
  // Range searches accept only methods 0 to 2, so "--method 3 --threshold 0.1" with range fails
  // here even though the parser accepts 3.
  if (command == "range" && (o.method == 3 || o.method == 4)) {
    return "method " + std::to_string(o.method) +
           " stops a k-nearest-neighbour search by its k-th distance; a range search has "
           "none (use method 1 or 2, or knn)";
  }
  // Every other format already holds the costs in its own output; csv is the only format that can
  // move them to a separate stream.
  if (!o.costs.empty() && o.format != "csv") {
    return "--costs applies to --format csv (the other formats hold the costs already)";
  }
  return std::string();
}

// A failed batch: a query's failure names the query's row of the file.
Status SearchFailure(const simdex::Result& r, const std::string& queries,
                     const std::vector<std::int64_t>& rowOf) {
  // Handles messages of the form "query N: text", where N is the position in the batch. It
  // rewrites them with the file row, for example "query 2: bad" with rowOf[2] == 7 becomes "FILE:
  // query 7: bad". Every other message, including a cancellation, goes to FromResult unchanged.
  const std::string& m = r.message();
  if (r.code() != ErrorCode::kCancelled && m.rfind("query ", 0) == 0) {
    const std::size_t colon = m.find(": ");
    std::size_t q = 0;
    // Parses the digits after the six characters "query ". A non-number, or one too large for
    // stoull (out_of_range is a std::exception), leaves the result unchanged. With no ": " in the
    // message, colon - 6 wraps around and substr takes the rest of the message, and the npos test
    // below then rejects it.
    try {
      q = static_cast<std::size_t>(std::stoull(m.substr(6, colon - 6)));
    } catch (const std::exception&) {
      return FromResult(r);
    }
    // q must index rowOf, so a batch number that is out of range also falls back to the unchanged
    // message.
    if (colon != std::string::npos && q < rowOf.size()) {
      return Status::IOError(queries + ": query " + std::to_string(rowOf[q]) + ": " +
                             m.substr(colon + 2));
    }
  }
  return FromResult(r);
}

// Runs in this order: parse the format, open the index, read all queries into one batch, open the
// outputs, run a single Knn or Range call, hand each query's hits to the writer in batch order,
// then finish and close. Any failing step returns at once.
Status RunSearch(const std::string& command, const SearchOptions& o, bool quiet) {
  OutputFormat format;
  SIMDEX_CLI_RETURN_IF_ERROR(ParseOutputFormat(o.format, &format));
  std::unique_ptr<simdex::Index> index;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenIndex(o.dir, o.objectClass, &index));
  // Methods 1 and 3 need the distance statistics, so this check runs before any query is read.
  // Without the statistics the command fails with exit code 1 and points to `simdex stats`.
  if ((o.method == 1 || o.method == 3) && !index->statistics_measured()) {
    return Status::FailedPrecondition("approximation method " + std::to_string(o.method) +
                                      " uses the distance distribution of the data, which has "
                                      "not been measured: run `simdex stats " +
                                      o.dir + "` first");
  }

  // Queries: vectors of numbers, or strings and bit codes for their classes.
  const bool vectors = index->kind() == ObjectKind::kVector;
  // rowOf[q] is the file row of the q-th query in the batch. It gives the query number that the
  // writer prints and that SearchFailure reports.
  std::vector<std::int64_t> rowOf;
  std::vector<double> values;
  std::vector<std::string> objects;
  std::optional<FormClass> formClass;
  // Only non-vector indexes set formClass. Its presence later turns on with_objects for the search
  // and the "object" column of the writer.
  if (!vectors) {
    formClass = FormClassOf(index->kind(), index->dim());
    std::vector<FormRow> forms;
    SIMDEX_CLI_RETURN_IF_ERROR(ReadAllForms(o.queries, *formClass, o.queryFormat, &forms));
    // --first only shortens the list; a value at or above the number of rows keeps every row.
    if (o.first && *o.first < static_cast<std::int64_t>(forms.size())) {
      forms.resize(static_cast<std::size_t>(*o.first));
    }
    for (const FormRow& f : forms) {
      rowOf.push_back(f.row);
      objects.push_back(f.object);
    }
  } else {
    std::vector<VectorRow> rows;
    ReaderOptions options;
    SIMDEX_CLI_RETURN_IF_ERROR(MakeReaderOptions(o.queries, o.queryFormat, index->dim(), &options));
    // The --delimiter value replaces the one that MakeReaderOptions chose.
    options.delimiter = DelimiterOf(o.delimiter);
    SIMDEX_CLI_RETURN_IF_ERROR(ReadAllRows(o.queries, options, &rows));
    if (o.first && *o.first < static_cast<std::int64_t>(rows.size())) {
      rows.resize(static_cast<std::size_t>(*o.first));
    }
    // The queries form one flat row-major array: query q fills values[q*dim, (q+1)*dim). The
    // reserve assumes each row holds dim values.
    values.reserve(rows.size() * static_cast<std::size_t>(index->dim()));
    for (const VectorRow& r : rows) {
      rowOf.push_back(r.row);
      values.insert(values.end(), r.values.begin(), r.values.end());
    }
  }

  std::unique_ptr<OutputStream> out;
  SIMDEX_CLI_RETURN_IF_ERROR(OutputStream::Open(o.output, &out));
  // The writer borrows the FILE* of both streams. Because out and costs are declared before the
  // writer, they are destroyed after it.
  std::unique_ptr<OutputStream> costs;
  if (!o.costs.empty()) SIMDEX_CLI_RETURN_IF_ERROR(OutputStream::Open(o.costs, &costs));
  SearchDescription description;
  description.command = command;
  description.index = o.dir;
  description.queriesFile = o.queries;
  // Only one of k and radius is set, so the json object carries "k" for knn and "radius" for
  // range.
  if (command == "knn") {
    description.k = o.k;
  } else {
    description.radius = o.radius;
  }
  description.method = o.method;
  description.threshold = o.threshold;
  description.objects = formClass.has_value();
  ResultWriter writer(format, description, out->get(), costs ? costs->get() : nullptr);
  const std::size_t count = rowOf.size();
  Progress progress(command, "queries", static_cast<std::int64_t>(count), quiet);
  progress.ShowAfter(1);

  simdex::SearchOptions search;
  search.method = o.method;
  search.threshold = o.threshold;
  search.threads = o.threads;
  search.with_objects = formClass.has_value();
  search.progress = [&progress](std::size_t done, std::size_t) {
    progress.Update(static_cast<std::int64_t>(done));
    return true;
  };
  // String objects are printed as they stand; bit codes go through FormText. Vector searches never
  // reach this, because their objects list stays empty.
  auto textOf = [&](const std::string& object) {
    if (!formClass || formClass->kind == FormClass::Kind::kString) return object;
    return FormText(*formClass, object);
  };
  // Result j of a batch (k-NN or range) as the writer takes it.
  auto hitOf = [&](const auto& res, std::size_t j) {
    return SearchHit{static_cast<std::uint32_t>(res.ids[j]), res.distances[j],
                     res.objects.empty() ? std::string() : textOf(res.objects[j])};
  };
  // The batch needs at least one query; none still prints the totals.
  std::vector<SearchHit> hits;
  // With count == 0 there is no search call, the loop below does not run and writer.Finish still
  // prints the totals.
  if (command == "knn") {
    KnnResults res;
    if (count > 0) {
      const simdex::Result r =
          vectors ? index->Knn(std::span<const double>(values), o.k, search, &res)
                  : index->Knn(std::span<const std::string>(objects), o.k, search, &res);
      if (!r.ok()) return SearchFailure(r, o.queries, rowOf);
    }
    // KnnResults holds k slots per query, so query q uses slots [q*k, (q+1)*k). With k = 10 and q
    // = 2 that is slots 20 to 29. The loop stops at the first negative id, which gives a query
    // fewer than k hits.
    const std::size_t k = static_cast<std::size_t>(o.k);
    for (std::size_t q = 0; q < count; ++q) {
      hits.clear();
      for (std::size_t j = q * k; j < (q + 1) * k && res.ids[j] >= 0; ++j) {
        hits.push_back(hitOf(res, j));
      }
      writer.Query(rowOf[q], hits, res.costs[q]);
    }
  } else {
    RangeResults res;
    if (count > 0) {
      const simdex::Result r =
          vectors ? index->Range(std::span<const double>(values), o.radius, search, &res)
                  : index->Range(std::span<const std::string>(objects), o.radius, search, &res);
      if (!r.ok()) return SearchFailure(r, o.queries, rowOf);
    }
    for (std::size_t q = 0; q < count; ++q) {
      hits.clear();
      // RangeResults uses offsets instead: query q's hits are [lims[q], lims[q+1]), so lims holds
      // count + 1 entries.
      for (std::size_t j = res.lims[q]; j < res.lims[q + 1]; ++j) {
        hits.push_back(hitOf(res, j));
      }
      writer.Query(rowOf[q], hits, res.costs[q]);
    }
  }
  progress.Finish(static_cast<std::int64_t>(count));
  Status s = writer.Finish();
  // A write failure names the output file when one was given; nothing is added for standard
  // output.
  if (!s.ok()) return Status::IOError(s.message() + (o.output.empty() ? "" : " to " + o.output));
  // Close can still fail after a successful Finish, so its Status is returned too.
  SIMDEX_CLI_RETURN_IF_ERROR(out->Close());
  if (costs) SIMDEX_CLI_RETURN_IF_ERROR(costs->Close());
  return Status::OK();
}

// Registers one subcommand that differs between knn and range only in -k or --radius, the help
// texts and the method list. The options are bound to a shared SearchOptions that the callback
// captures, so it outlives this function.
void AddSearch(CLI::App& app, CommandContext& ctx, const std::string& command) {
  const bool knn = command == "knn";
  auto o = std::make_shared<SearchOptions>();
  CLI::App* cmd = app.add_subcommand(
      command, knn ? "The k nearest stored objects of every query vector"
                   : "Every stored object within a radius of every query vector");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  cmd->add_option("QUERIES", o->queries, "Query vectors: .fvecs, .bvecs, .npy, .csv or .bin")
      ->required();
  if (knn) {
    // Caps k at the int32 maximum. The test expects "0" and "1e400" to be rejected with "is not an
    // integer >= 1".
    cmd->add_option("-k", o->k, "Number of neighbours")
        ->check(IntegerIn(1, std::numeric_limits<std::int32_t>::max()));
  } else {
    cmd->add_option("-r,--radius", o->radius, "Search radius")
        ->required()
        ->check(FiniteAbove(0, true));
  }
  // The option pointer is kept so that the callback can count whether --method was given.
  CLI::Option* method =
      cmd->add_option("--method", o->method,
                      knn ? "0 exact; approximate: 1 region proximity, 2 enlarged lower bound, "
                            "3 distance distribution, 4 slow-down of the k-th distance"
                          : "0 exact; approximate: 1 region proximity, 2 enlarged lower bound "
                            "(3 and 4 are stopping rules of knn)")
          ->check(IntegerIn(0, 4));
  cmd->add_option("--threshold", o->threshold,
                  "Threshold of the approximation method (needs --method 1 to 4)")
      ->check(Finite());
  AddFormatOption(cmd, &o->format, {"table", "csv", "json", "jsonl"});
  AddOutputOption(cmd, &o->output, "Write the results to FILE instead of standard output");
  cmd->add_option("--costs", o->costs,
                  "CSV: write the cost of every query (query, results, distances, page_reads, "
                  "page_writes) to FILE; the results then have no cost columns")
      ->type_name("FILE")
      ->default_str("");
  AddFirstOption(cmd, &o->first);
  AddVectorFormatOption(cmd, &o->queryFormat, "--query-format",
                        "Format of the query file (strings: text; bit codes: hex or bits)");
  AddDelimiterOption(cmd, &o->delimiter);
  // "--threads 0" is rejected as a usage error (exit 2). Without the option, threads stays 0,
  // which means one per core.
  cmd->add_option("--threads", o->threads,
                  "Queries answered at once, each thread with its own reader (default: one per "
                  "core); answers and costs do not depend on it")
      ->check(IntegerIn(1, 1024))
      ->default_str("cores");
  cmd->add_option("--class", o->objectClass,
                  "Object class of the index (default: the one recorded by create)")
      ->type_name("NAME")
      ->default_str("");
  cmd->footer(
      knn ? "Prints one block per query (rank, identifier, distance) with what the search cost\n"
            "(distances computed, page reads and writes), then the totals. Methods 1 and 3 need\n"
            "`simdex stats DIR` first.\n"
            "\n"
            "Examples:\n"
            "  simdex knn idx data/hist45-small_query.fvecs -k 10\n"
            "  simdex knn idx queries.npy -k 5 --method 2 --threshold 0.3 --format json\n"
            "  simdex knn idx queries.csv --first 10 --format csv -o answers.csv\n"
            "  simdex knn idx queries.tsv -k 3 --format jsonl | jq .cost.distances\n"
          : "Prints one block per query (identifier, distance, in tree order) with what the\n"
            "search cost (distances computed, page reads and writes), then the totals. Methods\n"
            "1 and 3 need `simdex stats DIR` first.\n"
            "\n"
            "Examples:\n"
            "  simdex range idx data/hist45-small_query.fvecs -r 0.2\n"
            "  simdex range idx queries.npy -r 0.5 --method 1 --threshold 0.01 --format csv\n");
  // ctx is captured by reference, so it must outlive the parsed app. A rule error ends as a usage
  // error before the index or any file is opened.
  cmd->callback([&ctx, o, command, method] {
    o->methodGiven = method->count() > 0;
    const std::string rule = MethodRuleError(command, *o);
    if (!rule.empty()) return ctx.UsageError(command, rule);
    ctx.Finish(command, RunSearch(command, *o, ctx.quiet));
  });
}

}  // namespace

// Both commands share one CommandContext, and each gets its own SearchOptions.
void AddSearchCommands(CLI::App& app, CommandContext& ctx) {
  AddSearch(app, ctx, "knn");
  AddSearch(app, ctx, "range");
}

}  // namespace simdex::cli

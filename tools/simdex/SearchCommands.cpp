// simdex knn and range: searches for every vector of a query file.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdex/CommandContext.h"
#include "tools/simdex/CommonOptions.h"
#include "tools/simdex/IndexSession.h"
#include "tools/simdex/OptionChecks.h"
#include "tools/simdex/Progress.h"
#include "tools/simdex/ResultWriter.h"
#include "tools/simdex/VectorReader.h"

namespace simdex::cli {
namespace {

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
  bool methodGiven = false;
};

// The rules of --method and --threshold that the parser cannot check; empty
// when the combination makes sense.
std::string MethodRuleError(const std::string& command, const SearchOptions& o) {
  if (o.threshold && !o.methodGiven) {
    return "--threshold needs --method 1 to 4 (without one the search is exact)";
  }
  if (o.threshold && o.method == 0) {
    return "--threshold does not apply to method 0 (exact search)";
  }
  if (o.method != 0 && !o.threshold) {
    return "approximation method " + std::to_string(o.method) + " needs --threshold T";
  }
  if (command == "range" && (o.method == 3 || o.method == 4)) {
    return "method " + std::to_string(o.method) +
           " stops a k-nearest-neighbour search by its k-th distance; a range search has "
           "none (use method 1 or 2, or knn)";
  }
  if (!o.costs.empty() && o.format != "csv") {
    return "--costs applies to --format csv (the other formats hold the costs already)";
  }
  return std::string();
}

Status RunSearch(const std::string& command, const SearchOptions& o, bool quiet) {
  OutputFormat format;
  SIMDEX_RETURN_IF_ERROR(ParseOutputFormat(o.format, &format));
  std::unique_ptr<IndexSession> session;
  SIMDEX_RETURN_IF_ERROR(IndexSession::Open(o.dir, o.objectClass, &session));
  SIMDEX_RETURN_IF_ERROR(session->SetApproximation(o.method, o.threshold));

  ReaderOptions options;
  SIMDEX_RETURN_IF_ERROR(
      MakeReaderOptions(o.queries, o.queryFormat, session->dimension(), &options));
  options.delimiter = DelimiterOf(o.delimiter);
  std::vector<VectorRow> rows;
  SIMDEX_RETURN_IF_ERROR(ReadAllRows(o.queries, options, &rows));
  if (o.first && *o.first < static_cast<std::int64_t>(rows.size())) {
    rows.resize(static_cast<std::size_t>(*o.first));
  }

  std::unique_ptr<OutputStream> out;
  SIMDEX_RETURN_IF_ERROR(OutputStream::Open(o.output, &out));
  std::unique_ptr<OutputStream> costs;
  if (!o.costs.empty()) SIMDEX_RETURN_IF_ERROR(OutputStream::Open(o.costs, &costs));
  SearchDescription description;
  description.command = command;
  description.index = o.dir;
  description.queriesFile = o.queries;
  if (command == "knn") {
    description.k = o.k;
  } else {
    description.radius = o.radius;
  }
  description.method = o.method;
  description.threshold = o.threshold;
  ResultWriter writer(format, description, out->get(), costs ? costs->get() : nullptr);
  std::vector<SearchHit> hits;
  Progress progress(command, "queries", static_cast<std::int64_t>(rows.size()), quiet);
  progress.ShowAfter(1);
  std::int64_t done = 0;
  for (const VectorRow& row : rows) {
    SearchCost cost;
    Status s = command == "knn" ? session->Nearest(row.values, o.k, &hits, &cost)
                                : session->Range(row.values, o.radius, &hits, &cost);
    if (!s.ok()) {
      return Status::IOError(o.queries + ": query " + std::to_string(row.row) + ": " + s.message());
    }
    writer.Query(row.row, hits, cost);
    progress.Update(++done);
  }
  progress.Finish(done);
  Status s = writer.Finish();
  if (!s.ok()) return Status::IOError(s.message() + (o.output.empty() ? "" : " to " + o.output));
  SIMDEX_RETURN_IF_ERROR(out->Close());
  if (costs) SIMDEX_RETURN_IF_ERROR(costs->Close());
  return Status::OK();
}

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
    cmd->add_option("-k", o->k, "Number of neighbours")
        ->check(IntegerIn(1, std::numeric_limits<std::int32_t>::max()));
  } else {
    cmd->add_option("-r,--radius", o->radius, "Search radius")
        ->required()
        ->check(FiniteAbove(0, true));
  }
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
  AddVectorFormatOption(cmd, &o->queryFormat, "--query-format", "Format of the query file");
  AddDelimiterOption(cmd, &o->delimiter);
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
  cmd->callback([&ctx, o, command, method] {
    o->methodGiven = method->count() > 0;
    const std::string rule = MethodRuleError(command, *o);
    if (!rule.empty()) return ctx.UsageError(command, rule);
    ctx.Finish(command, RunSearch(command, *o, ctx.quiet));
  });
}

}  // namespace

void AddSearchCommands(CLI::App& app, CommandContext& ctx) {
  AddSearch(app, ctx, "knn");
  AddSearch(app, ctx, "range");
}

}  // namespace simdex::cli

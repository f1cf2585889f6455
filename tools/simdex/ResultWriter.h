#pragma once
// The answers of knn and range: one block per query (its results, each an
// identifier and a distance, and what the search cost) and the total cost.
//
//   table  per query a line "query Q: N results; D distances, R page reads,
//          W page writes", then its results as an aligned table; at the end a
//          "total" line with the sums and the means per query.
//   csv    one table, one row per result: "query,rank,id,distance" (knn) or
//          "query,id,distance" (range), then the cost of the row's query
//          "distances,page_reads,page_writes". With a costs stream the cost
//          columns go there instead, one row per query
//          ("query,results,distances,page_reads,page_writes"), so that queries
//          without results keep their cost.
//   json   one object: "command", "index", "queries_file", "k" or "radius",
//          "method", "threshold", "queries" (per query: "query", "results"
//          [{"rank" (knn), "id", "distance"}], "cost" {"distances",
//          "page_reads", "page_writes"}) and "total" ("queries", "results"
//          and the summed cost counters).
//   jsonl  one line per query: the objects of json's "queries".
// docs/json-schema.md describes the JSON of every command. Distances are
// printed so that they read back exactly (csv, json) or with 6 significant
// digits (table). Results keep the order the search gave them.
#include <simdex/simdex.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdex/CommonOptions.h"
#include "tools/simdex/SearchHit.h"
#include "tools/simdex/Status.h"

namespace simdex::cli {

// What was searched, for headers and the json object.
struct SearchDescription {
  std::string command;  // "knn" or "range"
  std::string index;
  std::string queriesFile;
  std::optional<int> k;
  std::optional<double> radius;
  int method = 0;
  std::optional<double> threshold;
  // Results also show each stored object as text (SearchHit::text): a column
  // "object" in table and csv, a field "object" in json.
  bool objects = false;
};

class ResultWriter {
 public:
  // Writes to out and, for csv, the per-query costs to costs when it is not
  // null (both borrowed; they stay open).
  ResultWriter(OutputFormat format, SearchDescription search, std::FILE* out,
               std::FILE* costs = nullptr);
  ~ResultWriter();

  // The answer of query number `query` (0-based row of the queries file).
  void Query(std::int64_t query, const std::vector<SearchHit>& hits, const Costs& cost);
  // Writes the totals (and, for json, everything) and flushes; IOError when
  // the stream failed.
  Status Finish();

  // Shortest text that reads back as the same double.
  static std::string Exact(double value);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace simdex::cli

/*
 * Writes the answers of a knn or range search as a table, CSV, JSON or JSON Lines. Query is called
 * once per answered query: it adds hits and costs to running totals in Rep and writes at once,
 * except for JSON, which is built in memory. Finish, called once after the last query, writes the
 * table or JSON totals and the CSV header if no query wrote it, then turns any write error on
 * either stream into a Status. With a costs stream, CSV puts one cost row per query there instead
 * of repeating costs on each hit row.
 */
#include "tools/simdex/ResultWriter.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "tools/simdex/Table.h"

namespace simdex::cli {
namespace {

// Six significant digits for reading: 0.123456789 gives "0.123457".
std::string Short(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Mean to one decimal; with no queries it gives "0.0" rather than dividing by zero.
std::string Mean(std::int64_t sum, std::int64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", n > 0 ? static_cast<double>(sum) / n : 0.0);
  return text;
}

// A CSV field: in quotes, quotes doubled.
std::string CsvQuoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // a"b becomes "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

std::string ResultWriter::Exact(double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return Short(value);
  return std::string(text, end);
}

// State shared by Query and Finish: queries and results are counted, and costs are summed into
// total.
struct ResultWriter::Rep {
  OutputFormat format = OutputFormat::kTable;
  SearchDescription search;
  std::FILE* out = nullptr;
  std::int64_t queries = 0;
  std::int64_t results = 0;
  Costs total;
  // Set by the first CSV query so the header is written once; Finish reads it to write the header
  // when no query did.
  bool headerDone = false;
  std::FILE* costs = nullptr;  // csv: the per-query costs go here
  nlohmann::ordered_json json;

  bool knn() const { return search.command == "knn"; }
  // Put ignores fwrite's result; the ferror check in Finish catches those errors.
  void Put(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }
};

ResultWriter::ResultWriter(OutputFormat format, SearchDescription search, std::FILE* out,
                           std::FILE* costs)
    : rep_(std::make_unique<Rep>()) {
  rep_->format = format;
  rep_->search = std::move(search);
  rep_->out = out;
  rep_->costs = costs;
  // ordered_json keeps insertion order, so the search settings come before "queries" in the
  // output. k and radius appear only when set, and threshold is null when unset.
  if (format == OutputFormat::kJson) {
    const SearchDescription& s = rep_->search;
    nlohmann::ordered_json& j = rep_->json;
    j["command"] = s.command;
    j["index"] = s.index;
    j["queries_file"] = s.queriesFile;
    if (s.k) j["k"] = *s.k;
    if (s.radius) j["radius"] = *s.radius;
    j["method"] = s.method;
    j["threshold"] =
        s.threshold ? nlohmann::ordered_json(*s.threshold) : nlohmann::ordered_json(nullptr);
    j["queries"] = nlohmann::ordered_json::array();
  }
}

ResultWriter::~ResultWriter() = default;

void ResultWriter::Query(std::int64_t query, const std::vector<SearchHit>& hits,
                         const Costs& cost) {
  Rep& r = *rep_;
  // Counted for every format, though only the table and JSON print totals.
  ++r.queries;
  r.results += static_cast<std::int64_t>(hits.size());
  r.total += cost;
  switch (r.format) {
    case OutputFormat::kTable: {
      r.Put("query " + std::to_string(query) + ": " + std::to_string(hits.size()) +
            (hits.size() == 1 ? " result; " : " results; ") + std::to_string(cost.distances) +
            " distances, " + std::to_string(cost.page_reads) + " page reads, " +
            std::to_string(cost.page_writes) + " page writes\n");
      if (!hits.empty()) {
        // knn tables lead with a 1-based rank in hit order and range tables have none; the object
        // column appears only when objects were asked for.
        std::vector<std::string> header = r.knn()
                                              ? std::vector<std::string>{"rank", "id", "distance"}
                                              : std::vector<std::string>{"id", "distance"};
        if (r.search.objects) header.push_back("object");
        Table t(header);
        for (std::size_t i = 0; i < hits.size(); ++i) {
          std::vector<std::string> row;
          if (r.knn()) row.push_back(std::to_string(i + 1));
          row.push_back(std::to_string(hits[i].id));
          row.push_back(Short(hits[i].distance));
          if (r.search.objects) row.push_back(hits[i].text);
          t.AddRow(std::move(row));
        }
        r.Put(t.ToText());
      }
      r.Put("\n");
      break;
    }
    case OutputFormat::kCsv: {
      const std::string costCells = std::to_string(cost.distances) + "," +
                                    std::to_string(cost.page_reads) + "," + std::to_string(cost.page_writes);
      // Cost columns go on each hit row only without a costs stream; with one, the main header
      // stops at the hit fields and the costs file gets its own header.
      if (!r.headerDone) {
        r.Put(std::string(r.knn() ? "query,rank,id,distance" : "query,id,distance") +
              (r.search.objects ? ",object" : "") +
              (r.costs ? "\n" : ",distances,page_reads,page_writes\n"));
        if (r.costs) {
          std::fputs("query,results,distances,page_reads,page_writes\n", r.costs);
        }
        r.headerDone = true;
      }
      // A query with no hits writes no line here; with a costs stream it still gets its row there,
      // with 0 results.
      for (std::size_t i = 0; i < hits.size(); ++i) {
        std::string line = std::to_string(query) + ",";
        if (r.knn()) line += std::to_string(i + 1) + ",";
        line += std::to_string(hits[i].id) + "," + Exact(hits[i].distance);
        if (r.search.objects) line += "," + CsvQuoted(hits[i].text);
        line += r.costs ? "\n" : "," + costCells + "\n";
        r.Put(line);
      }
      if (r.costs) {
        const std::string row =
            std::to_string(query) + "," + std::to_string(hits.size()) + "," + costCells + "\n";
        std::fputs(row.c_str(), r.costs);
      }
      break;
    }
    case OutputFormat::kJson:
    case OutputFormat::kJsonl: {
      nlohmann::ordered_json results = nlohmann::ordered_json::array();
      for (std::size_t i = 0; i < hits.size(); ++i) {
        nlohmann::ordered_json hit;
        if (r.knn()) hit["rank"] = i + 1;
        hit["id"] = hits[i].id;
        hit["distance"] = hits[i].distance;
        if (r.search.objects) hit["object"] = hits[i].text;
        results.push_back(std::move(hit));
      }
      nlohmann::ordered_json block = {{"query", query},
                                      {"results", std::move(results)},
                                      {"cost",
                                       {{"distances", cost.distances},
                                        {"page_reads", cost.page_reads},
                                        {"page_writes", cost.page_writes}}}};
      if (r.format == OutputFormat::kJsonl) {
        // A line per query as soon as it is answered, for streaming readers.
        r.Put(block.dump() + "\n");
        std::fflush(r.out);
      } else {
        r.json["queries"].push_back(std::move(block));
      }
      break;
    }
  }
}

Status ResultWriter::Finish() {
  Rep& r = *rep_;
  switch (r.format) {
    case OutputFormat::kTable:
      r.Put("total: " + std::to_string(r.queries) + (r.queries == 1 ? " query, " : " queries, ") +
            std::to_string(r.results) + " results; " + std::to_string(r.total.distances) +
            " distances (" + Mean(r.total.distances, r.queries) + " per query), " +
            std::to_string(r.total.page_reads) + " page reads (" + Mean(r.total.page_reads, r.queries) +
            " per query; " + std::to_string(r.total.file_reads) +
            " from the file, the others from the page cache), " +
            std::to_string(r.total.page_writes) + " page writes (" +
            Mean(r.total.page_writes, r.queries) + " per query)\n");
      break;
    case OutputFormat::kCsv:
      // When no query came, the header is still written, so the CSV output is never empty.
      if (!r.headerDone) {
        r.Put(std::string(r.knn() ? "query,rank,id,distance" : "query,id,distance") +
              (r.costs ? "\n" : ",distances,page_reads,page_writes\n"));
        if (r.costs) std::fputs("query,results,distances,page_reads,page_writes\n", r.costs);
      }
      break;
    case OutputFormat::kJsonl:
      break;
    case OutputFormat::kJson:
      r.json["total"] = {{"queries", r.queries},
                         {"results", r.results},
                         {"distances", r.total.distances},
                         {"page_reads", r.total.page_reads},
                         {"page_file_reads", r.total.file_reads},
                         {"page_writes", r.total.page_writes}};
      // Non-finite numbers have no JSON form; nlohmann writes them as null.
      r.Put(r.json.dump(2) + "\n");
      break;
  }
  // The flush and ferror test also catch errors from any earlier Put, since the stream's error
  // flag stays set.
  if (std::fflush(r.out) != 0 || std::ferror(r.out)) {
    return Status::IOError("cannot write the results");
  }
  if (r.costs && (std::fflush(r.costs) != 0 || std::ferror(r.costs))) {
    return Status::IOError("cannot write the costs");
  }
  return Status::OK();
}

}  // namespace simdex::cli

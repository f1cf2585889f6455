// simdex knn and range on the real colour histograms shipped in data/,
// judged against their brute-force ground truth by distance (the data hold
// exact duplicates, so neighbours tie), and simdex info on the same index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/DataSets.h"
#include "tools/simdex/IndexTool_test.h"

namespace simdex::cli {
namespace {

// The base file holds 5000 vectors and the query file 50, each of kDim doubles, as the tests below
// assert.
const std::string kData = SIMDEX_SAMPLE_DATA_DIR;
const std::string kBase = kData + "/hist45-small.fvecs";
const std::string kQueries = kData + "/hist45-small_query.fvecs";
constexpr int kDim = 45;
constexpr int kQueryCount = 50;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The distance the vector plug-in computes; exact on these data.
double Distance(const double* a, const double* b) {
  // The tests compare with EXPECT_EQ and no tolerance, so this sum must give the same double as
  // the index's distance.
  double sum = 0;
  for (int i = 0; i < kDim; ++i) sum += std::pow(a[i] - b[i], 2.0);
  return std::sqrt(sum);
}

class SearchCommandsTest : public ::testing::Test {
 public:
  // One index is built for the whole suite and shared by every test in the fixture. truth_ is
  // flat, with 10 ascending distances per query (asserted as 50 * 10 entries).
  static void SetUpTestSuite() {
    tool_ = std::make_unique<IndexTool>();
    // sqrt(2) is the largest distance between two normalised histograms.
    index_ = tool_->MakeIndex("hist45", 1.5, kBase);
    base_ = testing::ReadDoubles(kData + "/hist45-small.bin", kDim);
    queries_ = testing::ReadDoubles(kData + "/hist45-small_query.bin", kDim);
    truth_ = testing::ReadRawDoubles(kData + "/hist45-small_gt10_dist.bin");
  }
  // Only the tool is released; the static vectors keep their data until the program exits.
  static void TearDownTestSuite() { tool_.reset(); }

 protected:
  // Parsing with allow_exceptions false turns bad output into a discarded value instead of an
  // exception. The EXPECTs report it while the caller still gets a value.
  static nlohmann::json Json(std::vector<std::string> args) {
    args.push_back("--format");
    args.push_back("json");
    ToolRun r = tool_->Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }
  // The distance from query q to stored object id.
  static double TrueDistance(int q, std::int64_t id) {
    // Rows are row-major with kDim doubles each, so query 3 starts at queries_[135].
    return Distance(&queries_[static_cast<std::size_t>(q) * kDim],
                    &base_[static_cast<std::size_t>(id) * kDim]);
  }

  static std::unique_ptr<IndexTool> tool_;
  static std::string index_;
  static std::vector<double> base_;
  static std::vector<double> queries_;
  static std::vector<double> truth_;
};

std::unique_ptr<IndexTool> SearchCommandsTest::tool_;
std::string SearchCommandsTest::index_;
std::vector<double> SearchCommandsTest::base_;
std::vector<double> SearchCommandsTest::queries_;
std::vector<double> SearchCommandsTest::truth_;

// Results are judged by distance rather than id, because duplicates make ties. For query q, rank i
// is compared with truth_[q*10 + i], and with the distance recomputed from the returned id.
TEST_F(SearchCommandsTest, NearestNeighboursMatchTheGroundTruthByDistance) {
  ASSERT_EQ(truth_.size(), static_cast<std::size_t>(kQueryCount) * 10);
  nlohmann::json j = Json({"knn", index_, kQueries, "-k", "10"});
  ASSERT_EQ(j["queries"].size(), static_cast<std::size_t>(kQueryCount));
  std::int64_t distances = 0;
  for (int q = 0; q < kQueryCount; ++q) {
    const auto& block = j["queries"][q];
    ASSERT_EQ(block["query"], q);
    const auto& results = block["results"];
    ASSERT_EQ(results.size(), 10u) << q;
    for (int i = 0; i < 10; ++i) {
      const double d = results[i]["distance"];
      EXPECT_EQ(d, truth_[static_cast<std::size_t>(q) * 10 + i]) << q << " rank " << i;
      EXPECT_EQ(d, TrueDistance(q, results[i]["id"])) << q << " rank " << i;
    }
    distances += block["cost"]["distances"].get<std::int64_t>();
    EXPECT_GT(block["cost"]["page_reads"].get<int>(), 0);
    // A search only reads the index, so no page is ever written.
    EXPECT_EQ(block["cost"]["page_writes"], 0);
  }
  EXPECT_EQ(j["total"]["distances"], distances);
  EXPECT_EQ(j["total"]["results"], kQueryCount * 10);
  // The index saves work over a scan of the 5000 objects.
  EXPECT_LT(distances, std::int64_t{kQueryCount} * 5000);
}

// With --costs the csv results have no cost columns, and a separate file holds one cost row per
// query. Each printed distance must read back through stod to the exact double.
TEST_F(SearchCommandsTest, RangeFindsExactlyTheObjectsWithinTheRadius) {
  const double radius = 0.2;
  const std::string costsFile = tool_->Path("range-costs.csv");
  ToolRun r =
      tool_->Run({"range", index_, kQueries, "-r", "0.2", "--format", "csv", "--costs", costsFile});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  ASSERT_EQ(line, "query,id,distance");
  std::vector<std::vector<std::int64_t>> found(kQueryCount);
  while (std::getline(lines, line)) {
    int q = 0;
    long long id = 0;
    char distance[64] = {};
    // %63s reads the rest of the line into the 64-byte buffer, leaving room for the terminator.
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%lld,%63s", &q, &id, distance), 3) << line;
    ASSERT_TRUE(q >= 0 && q < kQueryCount && id >= 0 && id < 5000) << line;
    EXPECT_EQ(std::stod(distance), TrueDistance(q, id)) << line;
    found[q].push_back(id);
  }
  // The costs: one row per query, empty answers included.
  std::istringstream costs(Slurp(costsFile));
  std::getline(costs, line);
  EXPECT_EQ(line, "query,results,distances,page_reads,page_writes");
  std::int64_t total = 0;
  for (int q = 0; q < kQueryCount; ++q) {
    std::vector<std::int64_t> expected;
    // The brute-force list is ascending because ids are scanned in order. found is sorted to
    // match, since a range search returns hits in tree order.
    for (std::int64_t id = 0; id < 5000; ++id) {
      if (TrueDistance(q, id) <= radius) expected.push_back(id);
    }
    std::sort(found[q].begin(), found[q].end());
    EXPECT_EQ(found[q], expected) << q;
    total += static_cast<std::int64_t>(expected.size());
    ASSERT_TRUE(std::getline(costs, line)) << q;
    // Keeps the text up to the second comma, the "query,results" prefix. For example "7,3,120,9,0"
    // gives "7,3", which checks the result count of every query, including empty ones.
    EXPECT_EQ(line.substr(0, line.find(',', line.find(',') + 1)),
              std::to_string(q) + "," + std::to_string(expected.size()));
  }
  EXPECT_FALSE(std::getline(costs, line)) << line;
  // Makes sure the radius is large enough that the comparison above is not trivially empty.
  EXPECT_GT(total, 0);
}

// Several threads answer the queries, each with its own reader of the index;
// what is written, answers and costs, is byte for byte what one thread
// writes, in query order.
TEST_F(SearchCommandsTest, ThreadsChangeNothingButTheTime) {
  for (const char* command : {"knn", "range"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> base = {command, index_, kQueries, "--format", "jsonl"};
    if (std::string(command) == "knn") {
      // knn runs with approximate method 2, so the threshold path is also checked under several
      // threads.
      base.insert(base.end(), {"-k", "10", "--method", "2", "--threshold", "0.3"});
    } else {
      base.insert(base.end(), {"-r", "0.2"});
    }
    std::vector<std::string> one = base;
    one.insert(one.end(), {"--threads", "1"});
    std::vector<std::string> three = base;
    three.insert(three.end(), {"--threads", "3"});
    ToolRun a = tool_->Run(one);
    ToolRun b = tool_->Run(three);
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    // jsonl writes one line per query, 50 lines in all.
    EXPECT_EQ(std::count(a.out.begin(), a.out.end(), '\n'), kQueryCount);
  }
  // A thread count of 0 is a usage error (exit 2) and does not mean one per core.
  EXPECT_EQ(tool_->Run({"knn", index_, kQueries, "--threads", "0"}).exitCode, 2);
}

// Three results for each of the first four queries give 12 results in every format. json goes to a
// file through --output, so standard output must stay empty.
TEST_F(SearchCommandsTest, TheThreeFormatsAgree) {
  const std::vector<std::string> search = {"knn", index_, kQueries, "-k", "3", "--first", "4"};
  const std::string output = tool_->Path("answers.json");
  std::vector<std::string> args = search;
  args.insert(args.end(), {"--format", "json", "--output", output});
  ToolRun r = tool_->Run(args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::ifstream in(output);
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_EQ(j["queries"].size(), 4u);
  EXPECT_EQ(j["k"], 3);
  EXPECT_EQ(j["method"], 0);
  // Without --threshold, json writes "threshold" as null.
  EXPECT_TRUE(j["threshold"].is_null());

  args = search;
  args.insert(args.end(), {"--format", "csv"});
  ToolRun csv = tool_->Run(args);
  ToolRun table = tool_->Run(search);
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  ASSERT_EQ(table.exitCode, 0) << table.err;
  // One table: every row its result and its query's cost.
  std::vector<std::vector<std::string>> hits;
  std::istringstream lines(csv.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    // Splitting on commas works because no cell of these rows holds a comma.
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    hits.push_back(cells);
  }
  // One header row plus 4 queries times 3 results.
  ASSERT_EQ(hits.size(), 1u + 12u) << csv.out;
  EXPECT_EQ(hits[0], (std::vector<std::string>{"query", "rank", "id", "distance", "distances",
                                               "page_reads", "page_writes"}));
  std::size_t row = 1;
  for (int q = 0; q < 4; ++q) {
    const auto& block = j["queries"][q];
    const auto& cost = block["cost"];
    const std::string distances = std::to_string(cost["distances"].get<int>());
    const std::string reads = std::to_string(cost["page_reads"].get<int>());
    for (int rank = 1; rank <= 3; ++rank, ++row) {
      const auto& hit = block["results"][rank - 1];
      ASSERT_EQ(hits[row].size(), 7u);
      EXPECT_EQ(hits[row][0], std::to_string(q));
      EXPECT_EQ(hits[row][1], std::to_string(rank));
      EXPECT_EQ(hit["rank"], rank);
      EXPECT_EQ(hits[row][2], std::to_string(hit["id"].get<int>()));
      EXPECT_EQ(std::stod(hits[row][3]), hit["distance"].get<double>());
      // The last three cells repeat the query's cost: distances, page reads and a page-write count
      // of 0.
      EXPECT_EQ(std::vector<std::string>(hits[row].begin() + 4, hits[row].end()),
                (std::vector<std::string>{distances, reads, "0"}));
    }
    // The table header line of each query must carry the same counts as the json cost.
    EXPECT_TRUE(Has(table.out, "query " + std::to_string(q) + ": 3 results; " + distances +
                                   " distances, " + reads + " page reads, 0 page writes\n"))
        << table.out;
  }
  const auto& total = j["total"];
  const std::string distances = std::to_string(total["distances"].get<int>());
  EXPECT_TRUE(Has(table.out, "total: 4 queries, 12 results; " + distances + " distances"))
      << table.out;

  // jsonl: the objects of the document's "queries", one line each.
  args = search;
  args.insert(args.end(), {"--format", "jsonl"});
  ToolRun jsonl = tool_->Run(args);
  ASSERT_EQ(jsonl.exitCode, 0) << jsonl.err;
  std::istringstream objects(jsonl.out);
  int q = 0;
  for (std::string line; std::getline(objects, line); ++q) {
    ASSERT_LT(q, 4);
    // Each jsonl line must equal the json document's object for the same query.
    EXPECT_EQ(nlohmann::json::parse(line), j["queries"][q]) << line;
  }
  EXPECT_EQ(q, 4);
}

// The index was built with 1.5 as its largest distance, and no stats were run on it in this
// fixture.
TEST_F(SearchCommandsTest, InfoNumbersAgreeWithEachOther) {
  nlohmann::json j = Json({"info", index_});
  EXPECT_EQ(j["class"], "VectorA");
  EXPECT_EQ(j["dimension"], kDim);
  EXPECT_EQ(j["max_distance"], 1.5);
  EXPECT_EQ(j["objects"], 5000);
  EXPECT_EQ(j["statistics_measured"], false);
  const auto& levels = j["levels"];
  ASSERT_EQ(levels.size(), j["height"].get<std::size_t>());
  ASSERT_GE(levels.size(), 2u);
  // levels[0] is the root: one node and no "radius" field. Level numbers fall to 0 at the leaves,
  // so entry i has level size - 1 - i.
  EXPECT_EQ(levels[0]["nodes"], 1);
  EXPECT_FALSE(levels[0].contains("radius"));
  std::int64_t nodes = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    const auto& l = levels[i];
    EXPECT_EQ(l["level"], static_cast<int>(levels.size() - 1 - i));
    nodes += l["nodes"].get<std::int64_t>();
    // Every entry above the leaves is a node of the level below.
    if (i + 1 < levels.size()) {
      EXPECT_EQ(l["entries"], levels[i + 1]["nodes"]);
    }
    EXPECT_GT(l["fill"].get<double>(), 0.0);
    EXPECT_LE(l["fill"].get<double>(), 1.0);
    if (i > 0) {
      EXPECT_LE(l["radius"]["min"].get<double>(), l["radius"]["mean"].get<double>());
      EXPECT_LE(l["radius"]["mean"].get<double>(), l["radius"]["max"].get<double>());
    }
  }
  // Leaf entries are the stored objects, all 5000 of them.
  EXPECT_EQ(levels.back()["entries"], 5000);
  const std::int64_t bytes = j["file_bytes"];
  EXPECT_EQ(bytes, static_cast<std::int64_t>(std::filesystem::file_size(index_ + "/index.M3")));
  // The index file is a whole number of 16384-byte pages.
  EXPECT_EQ(bytes % 16384, 0);
  // The header page and every node; free pages may come on top.
  EXPECT_GE(bytes / 16384, nodes + 1);

  // check must agree with info on the height and report 5000 objects.
  ToolRun check = tool_->Run({"check", index_});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  EXPECT_EQ(check.out, "ok: 5000 objects, height " + std::to_string(j["height"].get<int>()) + "\n");
}

// Exit code 1 marks failures found while running (missing files, wrong dimension, unwritable
// output). Exit code 2 marks usage errors. The hist144 query file has rows of another dimension,
// so its first row fails.
TEST_F(SearchCommandsTest, BadQueriesAndOptionsFailClearly) {
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  } kCases[] = {
      {{"knn", index_, tool_->Path("none.fvecs")}, 1, "none.fvecs"},
      {{"knn", index_, kData + "/hist144-small_query.fvecs"}, 1, "row 0"},
      {{"knn", tool_->Path("no-index"), kQueries}, 1, "no directory"},
      {{"knn", index_, kQueries, "-k", "0"}, 2, "simdex knn: -k: '0' is not an integer >= 1"},
      {{"knn", index_, kQueries, "-k", "1e400"}, 2, "is not an integer >= 1"},
      {{"knn", index_, kQueries, "--method", "5", "--threshold", "1"}, 2, "from 0 to 4"},
      {{"knn", index_, kQueries, "--method", "2"}, 2, "needs --threshold"},
      {{"knn", index_, kQueries, "--threshold", "0.1"}, 2, "--threshold needs --method"},
      {{"knn", index_, kQueries, "--method", "0", "--threshold", "0.1"}, 2, "method 0"},
      {{"range", index_, kQueries, "-r", "0.1", "--method", "3", "--threshold", "0.1"},
       2,
       "a range search has none"},
      {{"range", index_, kQueries, "-r", "0.1", "--method", "4", "--threshold", "-0.1"},
       2,
       "a range search has none"},
      {{"knn", index_, kQueries, "--first", "0"}, 2, "--first: '0' is not an integer >= 1"},
      {{"knn", index_, kQueries, "--costs", tool_->Path("c.csv")}, 2, "--costs applies to"},
      {{"knn", index_, kQueries, "--format", "xml"}, 2, "--format"},
      {{"knn", index_, kQueries, "--delimiter", "ab"}, 2, "--delimiter"},
      {{"range", index_, kQueries}, 2, "--radius"},
      {{"range", index_, kQueries, "-r", "-1"}, 2, ">= 0"},
      {{"knn", index_, kQueries, "--output", tool_->Path("no/such/dir/out")}, 1, "cannot write"},
  };
  for (const auto& c : kCases) {
    ToolRun r = tool_->Run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args[2] << " " << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    // Usage errors are one line, with no number wider than the bounds.
    if (c.exitCode == 2) {
      // Exactly one newline means the message is a single line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_LT(r.err.size(), 200u) << r.err;
    }
  }
}

}  // namespace
}  // namespace simdex::cli

namespace simdex::cli {
namespace {

// Approximate answers are never better than exact ones, rank by rank; the
// methods that read the measured distribution wait for `simdex stats`.
TEST(ApproximateSearch, MethodsNeedTheirStatisticsAndNeverBeatExactSearch) {
  // Uses its own tool and synthetic data: 400 base rows and 8 query rows of 45 values, with 7 as
  // the largest distance. This keeps the suite's index unmeasured.
  IndexTool tool;
  WriteFvecs(tool.Path("base.fvecs"), TestRows(400, 45));
  WriteRawDoubles(tool.Path("queries.bin"), TestRows(8, 45, 99));
  const std::string index = tool.MakeIndex("idx", 7, tool.Path("base.fvecs"));
  // Runs knn with k 5 in json, stores the run for its exit code and error text, and returns the
  // parsed output (discarded if it is not JSON).
  auto knn = [&](std::vector<std::string> extra, ToolRun* run) {
    std::vector<std::string> args = {"knn",      index, tool.Path("queries.bin"), "-k", "5",
                                     "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    *run = tool.Run(args);
    return nlohmann::json::parse(run->out, nullptr, false);
  };
  ToolRun run;
  const nlohmann::json exact = knn({}, &run);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const struct {
    int method;
    const char* threshold;
    bool needsStatistics;
  } kMethods[] = {{1, "0.01", true}, {2, "0.5", false}, {3, "0.05", true}, {4, "-0.001", false}};
  // The first pass runs before `stats`, the second after it, so methods 1 and 3 must fail first
  // and succeed later.
  for (bool measured : {false, true}) {
    if (measured) {
      ToolRun stats = tool.Run({"-q", "stats", index});
      ASSERT_EQ(stats.exitCode, 0) << stats.err;
    }
    for (const auto& m : kMethods) {
      SCOPED_TRACE("method " + std::to_string(m.method) + (measured ? " measured" : ""));
      const nlohmann::json j =
          knn({"--method", std::to_string(m.method), "--threshold", m.threshold}, &run);
      if (m.needsStatistics && !measured) {
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(Has(run.err, "run `simdex stats " + index + "` first")) << run.err;
        continue;
      }
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(j["method"], m.method);
      EXPECT_EQ(j["threshold"], std::stod(m.threshold));
      for (std::size_t q = 0; q < 8; ++q) {
        const auto& approximate = j["queries"][q]["results"];
        // An approximate search may stop with fewer than 5 results, so only the ranks it returned
        // are compared.
        EXPECT_LE(approximate.size(), 5u);
        for (std::size_t i = 0; i < approximate.size(); ++i) {
          // At every rank the approximate distance must be at least the exact one.
          EXPECT_GE(approximate[i]["distance"].get<double>(),
                    exact["queries"][q]["results"][i]["distance"].get<double>())
              << q << " rank " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace simdex::cli

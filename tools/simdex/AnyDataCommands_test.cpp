// simdex create --metric and the indexes it makes: classes of the vector
// family by metric, type and dimension, indexes made by their first insert,
// and the warning about distances above the maximum distance.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tools/simdex/IndexTool_test.h"

namespace simdex::cli {
namespace {

namespace fs = std::filesystem;

// Substring test over the tool's printed text.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Counts overlapping matches too, because the search restarts one character after each hit.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AnyDataCommandsTest : public ::testing::Test {
 protected:
  // Every test first registers the vector-family module, so create can find the Simdex.Vector.*
  // classes.
  void SetUp() override {
    ToolRun r = tool_.Run({"register", SIMDEX_VECTOR_FAMILY_MODULE});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Parses without exceptions: bad output yields a discarded JSON value, so a failed info shows up
  // in the comparison that follows rather than aborting the test.
  nlohmann::json Info(const std::string& dir) {
    ToolRun r = tool_.Run({"info", dir, "--format", "json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  IndexTool tool_;
};

TEST_F(AnyDataCommandsTest, CreateByMetricTypeAndDimension) {
  // In these cases exit 2 marks options rejected as written (bad metric, type or dimension word, a
  // missing or conflicting option) and exit 1 marks a request that parses but cannot be made (a
  // dimension outside 1 to 2035 for f32 or 1 to 1017 for f64, or an unknown metric inside a class
  // name).
  const struct {
    std::vector<std::string> options;
    int exitCode;
    const char* message;
  } kCases[] = {
      {{"--metric", "l2", "--dim", "128", "--type", "f32", "--max-distance", "600"},
       0,
       "class Simdex.Vector.L2.F32.128 {36E23893-8DC0-4FE0-91FA-010100000080}, 128 dimensions"},
      {{"--metric", "angular", "--dim", "3", "--type", "f64"}, 0, "maximum distance 1"},
      {{"--metric", "LINF", "--dim", "2035", "--max-distance", "2"},
       0,
       "Simdex.Vector.Linf.F32.2035"},
      {{"--class", "Simdex.Vector.Angular.F32.5"}, 0, "maximum distance 1"},
      {{"--class", "Simdex.Vector.L1.F64.7", "--max-distance", "9"}, 0, "7 dimensions"},
      {{"--metric", "l2", "--dim", "2036"}, 1, "dimension 2036 is outside 1 to 2035"},
      {{"--metric", "l2", "--dim", "1018", "--type", "f64"}, 1, "outside 1 to 1017"},
      {{"--metric", "l2", "--dim", "0"}, 2, "--dim"},
      {{"--metric", "l3"}, 2, "--metric"},
      {{"--metric", "l2", "--type", "f16"}, 2, "--type"},
      {{"--class", "VectorA", "--metric", "l2"}, 2, "excludes"},
      {{"--class", "Simdex.Vector.L3.F32.5", "--max-distance", "1"}, 1, "unknown metric 'L3'"},
      {{"--class", "Simdex.Vector.L2.F32.0", "--max-distance", "1"}, 1, "dimension 0 is outside"},
      {{"--class", "Simdex.Vector.L2.F32.3"}, 2, "--max-distance is required"},
      {{"--class", "VectorA", "--dim", "3", "--max-distance", "1"}, 1, "go with --metric"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    // Each case gets its own directory c0, c1 and so on, so c0 below is the 128-dimension L2 index
    // made by the first case.
    const std::string dir = tool_.Path("c" + std::to_string(n++));
    std::vector<std::string> args = {"create", dir};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun r = tool_.Run(args);
    // c.options[1] is the value after the first option, which names the case in a failure message.
    EXPECT_EQ(r.exitCode, c.exitCode) << c.options[1] << ": " << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.message)) << r.out << r.err;
    // A refused create must leave no index file behind.
    if (c.exitCode != 0) {
      EXPECT_FALSE(fs::exists(fs::path(dir) / "index.M3"));
    }
  }
  EXPECT_EQ(Info(tool_.Path("c0"))["dimension"], 128);
}

TEST_F(AnyDataCommandsTest, FirstInsertMakesTheIndexFromItsFile) {
  const auto rows = TestRows(300, 20);
  WriteFvecs(tool_.Path("v.fvecs"), rows);
  const std::string dir = tool_.Path("idx");
  // Only the metric is given: the rest comes from the first insert's file, so create writes no
  // index.M3 yet.
  ToolRun r = tool_.Run({"create", dir, "--metric", "l1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "first `simdex insert` makes the index")) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(dir) / "index.M3"));
  // A search before any insert has no index to open and exits with 1.
  r = tool_.Run({"knn", dir, tool_.Path("v.fvecs"), "-k", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "is not made yet")) << r.err;

  r = tool_.Run({"-q", "insert", dir, tool_.Path("v.fvecs")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err + r.out, "inserted 300 rows")) << r.out << r.err;
  const nlohmann::json info = Info(dir);
  EXPECT_EQ(info["dimension"], 20);
  EXPECT_EQ(info["objects"], 300);
  EXPECT_EQ(info["class"], "Simdex.Vector.L1.F32.20");
  // Twice the largest sampled L1 distance: no distance of these rows is above it.
  double largest = 0;
  // Takes all 90000 ordered pairs, each row with itself included, so largest is the exact largest
  // L1 distance among these rows.
  for (const auto& a : rows) {
    for (const auto& b : rows) {
      double d = 0;
      for (std::size_t i = 0; i < a.size(); ++i) d += std::fabs(a[i] - b[i]);
      largest = std::max(largest, d);
    }
  }
  const double bound = info["max_distance"];
  EXPECT_GE(bound, largest);
  // The 1.0001 factor leaves room for rounding, so a bound of exactly twice the largest distance
  // still passes.
  EXPECT_LE(bound, 2 * largest * 1.0001);

  // A second insert goes into the index made by the first; a file of another
  // dimension goes nowhere, and says so.
  r = tool_.Run({"-q", "insert", dir, tool_.Path("v.fvecs"), "--id-offset", "300"});
  // --id-offset 300 gives the second copy of the rows ids 300 to 599, so the index then holds 600
  // objects.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Rows of 21 values do not fit the 20-dimension class made by the first insert, so the insert
  // fails at row 0, nothing goes in and the count stays 600.
  WriteFvecs(tool_.Path("w.fvecs"), TestRows(5, 21));
  r = tool_.Run({"-q", "insert", dir, tool_.Path("w.fvecs"), "--id-offset", "600"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "row 0")) << r.err;
  EXPECT_TRUE(Has(r.err, "inserted 0 rows before the error")) << r.err;
  EXPECT_EQ(Info(dir)["objects"], 600);
}

TEST_F(AnyDataCommandsTest, AValueTheClassCannotStoreStopsAtItsRowKeepingTheRowsBefore) {
  // Rows go in in groups; a float32 class refuses 1e300 at row 1203 of the
  // second group: the first group and the rows of the second before it stay.
  std::string text;
  // 1e300 is far above the float32 maximum of about 3.4e38, while i * 0.001 and 0.5 fit, so row
  // 1203 is the only row refused.
  for (int i = 0; i < 1500; ++i) {
    text += (i == 1203 ? std::string("1e300") : std::to_string(i * 0.001)) + ",0.5\n";
  }
  WriteText(tool_.Path("v.csv"), text);
  const std::string dir = tool_.Path("f32");
  ASSERT_EQ(
      tool_.Run({"create", dir, "--metric", "l2", "--dim", "2", "--max-distance", "3"}).exitCode,
      0);
  ToolRun r = tool_.Run({"-q", "insert", dir, tool_.Path("v.csv")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, tool_.Path("v.csv") + ": row 1203: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "does not fit a float32")) << r.err;
  // Rows 0 to 1202 are 1203 rows, the count info reports below; check exiting with 0 shows the
  // index is left whole after the partial insert.
  EXPECT_TRUE(Has(r.err, "inserted 1203 rows (rows 0..1202) before the error")) << r.err;
  EXPECT_EQ(Info(dir)["objects"], 1203);
  EXPECT_EQ(tool_.Run({"check", dir}).exitCode, 0);
}

TEST_F(AnyDataCommandsTest, BulkLoadingStoresEachClassInItsOwnElementType) {
  // float32 and float64 members of the family both take --bulk; each row is
  // found again at distance 0.
  const auto rows = TestRows(300, 8);
  WriteFvecs(tool_.Path("v.fvecs"), rows);
  // Runs the same steps for both element types; SCOPED_TRACE names the type in any failure.
  for (const char* type : {"f32", "f64"}) {
    SCOPED_TRACE(type);
    const std::string dir = tool_.Path(std::string("bulk-") + type);
    ASSERT_EQ(tool_
                  .Run({"create", dir, "--metric", "l2", "--dim", "8", "--type", type,
                        "--max-distance", "3"})
                  .exitCode,
              0);
    ToolRun r = tool_.Run({"-q", "insert", dir, tool_.Path("v.fvecs"), "--bulk"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "bulk-loaded 300 rows")) << r.out;
    EXPECT_EQ(Info(dir)["objects"], 300);
    EXPECT_EQ(tool_.Run({"check", dir}).exitCode, 0);
    // Rows 7 and 250 are already stored, so each query's nearest neighbour should be that row
    // itself; with no --id-offset the expected ids are the row numbers.
    WriteFvecs(tool_.Path("q.fvecs"), {rows[7], rows[250]});
    r = tool_.Run({"knn", dir, tool_.Path("q.fvecs"), "-k", "1", "--format", "json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const nlohmann::json answer = nlohmann::json::parse(r.out);
    EXPECT_EQ(answer["queries"][0]["results"][0]["id"], 7) << r.out;
    EXPECT_EQ(answer["queries"][0]["results"][0]["distance"], 0.0) << r.out;
    EXPECT_EQ(answer["queries"][1]["results"][0]["id"], 250) << r.out;
  }
}

TEST_F(AnyDataCommandsTest, DistancesAboveTheMaximumAreReportedOnceWithTheFix) {
  // Enough rows for leaves below the root, where distances are measured.
  WriteFvecs(tool_.Path("v.fvecs"), TestRows(2000, 8));
  const std::string dir = tool_.Path("idx");
  ASSERT_EQ(
      tool_.Run({"create", dir, "--metric", "l2", "--dim", "8", "--max-distance", "0.01"}).exitCode,
      0);
  ToolRun r = tool_.Run({"-q", "insert", dir, tool_.Path("v.fvecs")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Counted, not just looked for: one warning per command however many distances exceed 0.01.
  EXPECT_EQ(Count(r.err, "above the index's maximum distance 0.01"), 1) << r.err;
  EXPECT_TRUE(Has(r.err, "recreate the index with a larger --max-distance")) << r.err;
  // stats measures distances again and must also warn only once.
  r = tool_.Run({"-q", "stats", dir});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Count(r.err, "above the index's maximum distance"), 1) << r.err;

  // Within the bound: no warning.
  const std::string quiet = tool_.Path("quiet");
  // No --max-distance is given: the angular classes take a maximum of 1, as the create cases above
  // print.
  ASSERT_EQ(tool_.Run({"create", quiet, "--metric", "angular", "--dim", "8"}).exitCode, 0);
  r = tool_.Run({"-q", "insert", quiet, tool_.Path("v.fvecs")});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "warning")) << r.err;
}

}  // namespace
}  // namespace simdex::cli

namespace simdex::cli {
namespace {

// Needs the string module as well as the vector family registered in SetUp.
TEST_F(AnyDataCommandsTest, StringsOnePerLineAndResultsShowThem) {
  ASSERT_EQ(tool_.Run({"register", SIMDEX_STRING_MODULE}).exitCode, 0);
  WriteText(tool_.Path("words.txt"),
            "receive\nrelieve\nbelieve\nsieve\nrecipe\nr\xc3\xa9\x63\x65ive\nretrieve\n\nzebra\n");
  WriteText(tool_.Path("q.txt"), "recieve\n");
  const std::string dir = tool_.Path("words");
  // --max-length 8 limits rows to 8 bytes and sets the maximum edit distance to 8, as the message
  // below confirms.
  ToolRun r = tool_.Run({"create", dir, "--metric", "edit", "--max-length", "8"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "UTF-8 strings of at most 8 bytes, maximum distance 8")) << r.out;
  r = tool_.Run({"-q", "insert", dir, tool_.Path("words.txt")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Asks for every stored string within edit distance 2 of the one query.
  r = tool_.Run({"range", dir, tool_.Path("q.txt"), "-r", "2", "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> found;
  const nlohmann::json answer = nlohmann::json::parse(r.out);
  // Collects the strings in a set, so the order of the results does not matter.
  for (const auto& hit : answer["queries"][0]["results"]) {
    found.insert(hit["object"].get<std::string>());
  }
  // Code points, not bytes: "récive" is two edits away, as "receive" is.
  EXPECT_EQ(found, (std::set<std::string>{"receive", "relieve", "believe", "retrieve", "recipe"}))
      << r.out << r.err;

  // A string longer than the bound stops the insertion at its row, saying
  // how many rows went in.
  WriteText(tool_.Path("long.txt"), "ok\nfine\nmuch too long\nnever\n");
  // "much too long" is row 2 and 13 bytes, so ok and fine go in before it stops the insert.
  r = tool_.Run({"-q", "insert", dir, tool_.Path("long.txt")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "long.txt: row 2: a string of 13 bytes")) << r.err;
  EXPECT_TRUE(Has(r.err, "inserted 2 rows (rows 0..1) before the error")) << r.err;
  // A lone 0xE9 byte before the newline is not a valid UTF-8 sequence.
  WriteText(tool_.Path("latin1.txt"), "caf\xe9\n");
  r = tool_.Run({"-q", "insert", dir, tool_.Path("latin1.txt")});
  EXPECT_TRUE(Has(r.err, "row 0: not UTF-8")) << r.err;
}

TEST_F(AnyDataCommandsTest, BitCodesFromHexOrPackedBytes) {
  ASSERT_EQ(tool_.Run({"register", SIMDEX_BITS_MODULE}).exitCode, 0);
  const std::string dir = tool_.Path("codes");
  // Codes are 64 bits: 16 hex digits per text row or 8 packed bytes per code, as the bad cases
  // below require.
  ASSERT_EQ(tool_.Run({"create", dir, "--metric", "hamming", "--dim", "64"}).exitCode, 0);
  WriteText(tool_.Path("c.hex"), "00000000000000ff\nffffffffffffffff\n0f0000000000000f\n");
  ToolRun r = tool_.Run({"-q", "insert", dir, tool_.Path("c.hex")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The same code packed: 8 bytes.
  WriteText(tool_.Path("q.bits"), std::string("\x00\x00\x00\x00\x00\x00\x00\xff", 8));
  // Hamming distances from the query 00000000000000ff: row 0 is the same code (0); row 2 differs
  // in 4 bits of its first byte and 4 of its last (8); row 1 differs in the query's 56 zero bits
  // (56).
  r = tool_.Run({"knn", dir, tool_.Path("q.bits"), "-k", "3", "--format", "csv"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.out,
                  "0,1,0,0,\"00000000000000ff\",3,1,0\n0,2,2,8,\"0f0000000000000f\",3,1,0\n"
                  "0,3,1,56,\"ffffffffffffffff\",3,1,0\n"))
      << r.out;

  const struct {
    const char* file;
    const char* content;
    const char* message;
  } kBad[] = {
      {"short.hex", "00000000000000ff\n0000ff\n", "row 1: 6 hex digits; codes of 64 bits take 16"},
      {"digit.hex", "00000000000000fg\n", "row 0: 'g' is not a hex digit"},
      {"odd.bits", "123456789", "9 bytes are no whole number of 64-bit codes"},
  };
  // Each bad file ends with exit 1; short.hex's valid first row goes in before row 1 stops it.
  for (const auto& bad : kBad) {
    WriteText(tool_.Path(bad.file), bad.content);
    r = tool_.Run({"-q", "insert", dir, tool_.Path(bad.file)});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, bad.message)) << r.err;
  }
  EXPECT_EQ(Info(dir)["objects"], 4);  // the first row of short.hex went in, and says so
  // 100 is not a multiple of 8, so create refuses it.
  r = tool_.Run({"create", tool_.Path("x"), "--metric", "hamming", "--dim", "100"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Has(r.err, "a multiple of 8 from 64 to 4096")) << r.err;
}

}  // namespace
}  // namespace simdex::cli

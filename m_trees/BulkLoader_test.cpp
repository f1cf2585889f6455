// Bulk loading against the tree's own invariants (the checker), exact
// covering radii, fill, brute-force searches, and every other operation
// afterwards (reopening, insertion, the statistics pass).
#include "m_trees/BulkLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "m_trees/SearchTestSupport_test.h"
#include "m_trees/TreeChecker.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

using namespace mtree_testing;
using simdex::testing::ClusteredVectors;
using simdex::testing::ReadDoubles;
using simdex::testing::SampleDataDir;
using simdex::testing::UniformVectors;

// Row i starts at element i * dim of the flat array; with dim 45, row 2 is elements 90 through
// 134.
std::vector<double> Row(const std::vector<double>& rows, int dim, std::size_t i) {
  const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(dim));
  return std::vector<double>(begin, begin + dim);
}

// The compressed forms of rows (little-endian doubles, as the vector plug-in
// writes them).
std::vector<std::byte> Forms(const std::vector<double>& rows) {
  // Eight bytes per double, so the form of row r occupies bytes r * dim * 8 up to (r + 1) * dim *
  // 8, back to back as BulkLoader::Load expects.
  std::vector<std::byte> bytes(rows.size() * 8);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EncodeDouble(reinterpret_cast<unsigned char*>(bytes.data()) + 8 * i, rows[i]);
  }
  return bytes;
}

// Identifiers are the row positions 0 to n - 1, the same ones the Stored list uses, so search
// answers can be compared with brute force. A local report is passed when the caller gives none,
// so BulkLoader::Load always receives one.
Status Load(TestIndex& index, const std::vector<double>& rows, int dim,
            const BulkLoadOptions& options = {}, BulkLoadReport* report = nullptr) {
  // Integer division: any trailing values short of a full row are not loaded.
  const std::size_t n = rows.size() / static_cast<std::size_t>(dim);
  std::vector<std::uint32_t> oids(n);
  for (std::size_t i = 0; i < n; ++i) oids[i] = static_cast<std::uint32_t>(i);
  const std::vector<std::byte> forms = Forms(rows);
  BulkLoadReport mine;
  return BulkLoader::Load(index.tree(), forms, oids, options, report ? report : &mine);
}

// What a walk of the whole tree finds.
struct Shape {
  // Counts the leaf level, so it is one more than BulkLoadReport::height; ShapeOf sets it from the
  // root's Level() + 1.
  int height = 0;  // levels, the leaves included
  std::int64_t objects = 0;
  std::vector<int> leafEntries;
  std::vector<int> nodeEntries;  // internal nodes above the lowest level but the root
  std::int64_t lowestNodes = 0;  // internal nodes just above the leaves
  int inexactRadii = 0;          // routing entries whose radius is not the farthest object
};

// Walks node; appends the objects below it to *below.
void Walk(MetricTree& tree, MTnode& node, bool isRoot, Shape* shape,
          std::vector<std::vector<double>>* below) {
  // Each leaf object's record is decoded as (size - 4) / 8 doubles read from the front. A 364-byte
  // record gives 45 values, and its last 4 bytes are not decoded.
  if (node.IsLeaf()) {
    shape->leafEntries.push_back(node.NumEntries());
    for (int i = 0; i < node.NumEntries(); ++i) {
      const MTobjectHandle& h = node.Entry(i).Ball().Object();
      std::vector<std::byte> record(static_cast<std::size_t>(h.RecordSize()));
      h.WriteRecord(record);
      std::vector<double> v((record.size() - 4) / 8);
      for (std::size_t j = 0; j < v.size(); ++j) {
        v[j] = DecodeDouble(reinterpret_cast<const unsigned char*>(record.data()) + 8 * j);
      }
      below->push_back(std::move(v));
      ++shape->objects;
    }
    return;
  }
  // Level-1 nodes are only counted and never checked for fullness, because they trade leaves. A
  // root at level 1 is counted here too. nodeEntries collects only non-root nodes higher up, where
  // only one root-to-leaf path may be partial.
  if (node.Level() == 1) {
    ++shape->lowestNodes;
  } else if (!isRoot) {
    shape->nodeEntries.push_back(node.NumEntries());
  }
  // Each child's objects are gathered separately, so the farthest one from that child's routing
  // object can be compared with the stored covering radius, and then appended to the parent's
  // list.
  for (int i = 0; i < node.NumEntries(); ++i) {
    std::unique_ptr<MTnode> child;
    // ASSERT inside this void function returns from Walk alone on a failed load; the remaining
    // checks in the test still run.
    ASSERT_TRUE(tree.LoadChild(node, i, &child).ok());
    std::vector<std::vector<double>> mine;
    Walk(tree, *child, false, shape, &mine);
    const MTball& ball = node.Entry(i).Ball();
    const std::vector<double> routing = [&] {
      std::vector<std::byte> record(static_cast<std::size_t>(ball.Object().RecordSize()));
      ball.Object().WriteRecord(record);
      std::vector<double> v((record.size() - 4) / 8);
      for (std::size_t j = 0; j < v.size(); ++j) {
        v[j] = DecodeDouble(reinterpret_cast<const unsigned char*>(record.data()) + 8 * j);
      }
      return v;
    }();
    // Starts at 0, so a child with no objects below it passes only when its radius is 0.
    double farthest = 0;
    for (const auto& v : mine) {
      farthest = std::max(farthest, Euclid(routing.data(), v.data(), static_cast<int>(v.size())));
    }
    // Compared with !=, so any difference at all, even a rounding one, counts as inexact; the test
    // expects none.
    if (farthest != ball.coverRadius) ++shape->inexactRadii;
    below->insert(below->end(), mine.begin(), mine.end());
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Without a root, an
// all-zero Shape comes back.
Shape ShapeOf(MetricTree& tree) {
  Shape shape;
  std::unique_ptr<MTnode> root;
  EXPECT_TRUE(tree.LoadRoot(&root).ok());
  if (!root) return shape;
  shape.height = root->Level() + 1;
  std::vector<std::vector<double>> all;
  Walk(tree, *root, true, &shape, &all);
  return shape;
}

// Range searches at a few radii and k-NN searches against brute force.
void CheckSearches(MetricTree& tree, const std::vector<Stored>& data,
                   const std::vector<std::vector<double>>& queries) {
  // For each k, the k-NN distances must equal brute force. A range search at the k-th distance
  // must then return exactly the brute-force pairs, ties on the boundary included.
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    const std::vector<double>& q = queries[i];
    for (int k : {1, 10, 25}) {
      std::vector<Found> found;
      ASSERT_TRUE(NearestSearch(tree, q, k, &found).ok());
      EXPECT_EQ(Distances(found), BruteNearest(data, q, k)) << "k " << k;
      // An empty tree finds nothing, so the range check is skipped.
      if (!found.empty()) {
        std::vector<Found> inRange;
        ASSERT_TRUE(RangeSearch(tree, q, found.back().distance, &inRange).ok());
        EXPECT_EQ(Pairs(inRange), BruteRange(data, q, found.back().distance)) << "k " << k;
      }
    }
  }
}

struct BulkCase {
  const char* name;
  const VectorClass* cls;
  int count;     // objects loaded (-1: the histogram sample of the class)
  bool uniform;  // uniform instead of clustered rows
  int height;    // levels of the built tree
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

// Heights count levels with the leaves: 37 rows fit the root leaf at the default fill, and 38 need
// two leaves under a root.
const BulkCase kBulkCases[] = {
    {"Empty", &kVectorAClass, 0, true, 1},
    {"OneObject", &kVectorAClass, 1, true, 1},
    {"OneFullLeaf", &kVectorAClass, 37, true, 1},
    {"OneMoreThanALeaf", &kVectorAClass, 38, true, 2},
    {"VectorAClustered", &kVectorAClass, 1400, false, 3},
    {"VectorAUniform", &kVectorAClass, 600, true, 2},
    {"VectorBClustered", &kVectorBClass, 700, false, 3},
    {"VectorAHistograms", &kVectorAClass, -1, false, 3},
    {"VectorBHistograms", &kVectorBClass, -1, false, 4},
    // More than 400 leaves: cut first, then gathered a node's leaves at a
    // time, where the trees above are planned bottom-up whole.
    {"VectorAClusteredPastOneWindow", &kVectorAClass, 15000, false, 3},
};

class BulkLoad : public ::testing::TestWithParam<BulkCase> {};

TEST_P(BulkLoad, BuildsAFullSoundTreeThatEveryOperationUses) {
  const BulkCase& c = GetParam();
  const int dim = c.cls->dim;
  constexpr int kQueries = 6;
  constexpr int kLater = 150;
  std::vector<double> rows;
  std::vector<double> extra;
  double maxDistance = std::sqrt(double(dim)) + 1;
  if (c.count < 0) {
    rows = ReadDoubles(SampleDataDir() + "/hist" + std::to_string(dim) + "-small.bin", dim);
    extra = ReadDoubles(SampleDataDir() + "/hist" + std::to_string(dim) + "-small_query.bin", dim);
    maxDistance = 2.0;
  } else {
    // Extra rows beyond the loaded ones: the first kQueries serve as queries and the next kLater
    // as later insertions. With count 600, 756 rows are generated and 156 stay in extra.
    const int total = c.count + kQueries + kLater;
    extra = c.uniform ? UniformVectors(total, dim, 21) : ClusteredVectors(total, dim, 10, 0.1, 22);
    rows.assign(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(c.count) * dim);
    extra.erase(extra.begin(), extra.begin() + static_cast<std::ptrdiff_t>(c.count) * dim);
  }
  const std::size_t n = rows.size() / static_cast<std::size_t>(dim);
  TestIndex index(*c.cls, maxDistance);
  std::vector<Stored> stored;
  for (std::size_t i = 0; i < n; ++i)
    stored.push_back({static_cast<std::uint32_t>(i), Row(rows, dim, i)});
  std::vector<std::vector<double>> queries;
  for (std::size_t i = 0; i < kQueries; ++i) queries.push_back(Row(extra, dim, i));
  // A stored row is also used as a query, so a search meets an exact match at distance 0.
  if (n > 0) queries.push_back(stored[n / 2].object);

  BulkLoadReport report;
  index.ResetCounters();
  std::int64_t progressed = 0;
  BulkLoadOptions options;
  // Progress must rise strictly on every call and end at n, as checked after the load.
  options.progress = [&progressed](std::int64_t placed) {
    EXPECT_GT(placed, progressed);
    progressed = placed;
  };
  ASSERT_TRUE(Load(index, rows, dim, options, &report).ok());
  // The counters were reset just before the build, so every distance the loader reports must
  // appear in the index's own count.
  EXPECT_EQ(report.distances, index.Distances()) << "every distance is counted";
  EXPECT_EQ(progressed, static_cast<std::int64_t>(n));

  auto checkAll = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
    CheckSearches(index.tree(), stored, queries);
  };
  const Shape shape = ShapeOf(index.tree());
  EXPECT_EQ(shape.height, c.height);
  EXPECT_EQ(shape.objects, static_cast<std::int64_t>(n));
  EXPECT_EQ(shape.inexactRadii, 0);
  // Every internal node is full but those on one root-to-leaf path; the
  // leaves trade rows, and the nodes just above them trade leaves, but each
  // level has no more nodes than a full packing needs, so the mean fill is
  // the one asked for.
  const int full = report.leafEntries;
  // At the default fill of 0.9, a 45-number leaf takes 37 entries (out of 40 that fit, as
  // FillSetsTheEntriesPerNode shows); the other class takes 13.
  EXPECT_EQ(full, dim == 45 ? 37 : 13);
  // The least leaf count that holds n rows, at least one: for 1400 rows, ceil(1400 / 37) = 38. The
  // build may not use more.
  const std::int64_t packedLeaves =
      std::max<std::int64_t>(1, (static_cast<std::int64_t>(n) + full - 1) / full);
  EXPECT_LE(static_cast<std::int64_t>(shape.leafEntries.size()), packedLeaves);
  if (shape.height > 1) {
    // The same bound one level up, dividing by full: 38 leaves allow at most ceil(38 / 37) = 2
    // lowest nodes.
    EXPECT_LE(shape.lowestNodes, (packedLeaves + full - 1) / full);
  }
  // Skipped when there are no objects: the walk still meets the empty root leaf there.
  if (n > 0) {
    EXPECT_EQ(report.leaves, static_cast<std::int64_t>(shape.leafEntries.size()));
  }
  // Only the partial path may leave nodes below full. Since the root and the level-1 nodes are
  // excluded, a height-4 tree may have one such node and lower trees none.
  EXPECT_LE(std::count_if(shape.nodeEntries.begin(), shape.nodeEntries.end(),
                          [full](int e) { return e != full; }),
            shape.height > 3 ? shape.height - 3 : 0);
  checkAll("as built");
  // The same checks run again on the tree read back from its pages.
  index.Reopen();
  checkAll("reopened");

  // Insertions go on where the build stopped.
  const std::size_t later = c.count < 0 ? 40 : static_cast<std::size_t>(kLater);
  for (std::size_t i = 0; i < later; ++i) {
    const std::uint32_t oid = static_cast<std::uint32_t>(n + i);
    auto row = Row(extra, dim, (kQueries + i) % (extra.size() / static_cast<std::size_t>(dim)));
    index.Insert(row, oid);
    stored.push_back({oid, row});
  }
  checkAll("after insertions");

  // Statistics run with this tree active. The object total is checked only when the root is not a
  // leaf.
  index.tree().MakeActive();
  ASSERT_TRUE(index.tree().GenerateStatistics().ok());
  if (index.Height() > 1) {
    EXPECT_EQ(index.tree().parameters().totalObjects, static_cast<std::int32_t>(stored.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Data, BulkLoad, ::testing::ValuesIn(kBulkCases),
                         [](const auto& c) { return std::string(c.param.name); });

// The point of a bulk build beside its fill: exact 10-NN queries on the
// histogram samples compute fewer distances than on the tree that one
// insertion per object builds (a guard against shapes that only pack).
TEST(BulkLoadDetails, NearestSearchesCostLessThanOnTheInsertionBuiltTree) {
  // The bulk tree's summed 10-NN distance count must be at most this share of the insertion-built
  // tree's: half for class A, 0.7 for class B.
  const struct {
    const VectorClass* cls;
    double mostOfInsertionCost;
  } kCases[] = {{&kVectorAClass, 0.5}, {&kVectorBClass, 0.7}};
  for (const auto& c : kCases) {
    const int dim = c.cls->dim;
    SCOPED_TRACE(dim);
    const std::string base = SampleDataDir() + "/hist" + std::to_string(dim) + "-small";
    const std::vector<double> rows = ReadDoubles(base + ".bin", dim);
    const std::vector<double> queries = ReadDoubles(base + "_query.bin", dim);
    const std::size_t n = rows.size() / static_cast<std::size_t>(dim);
    TestIndex inserted(*c.cls, 2.0);
    for (std::size_t i = 0; i < n; ++i)
      inserted.Insert(Row(rows, dim, i), static_cast<std::uint32_t>(i));
    TestIndex bulk(*c.cls, 2.0);
    ASSERT_TRUE(Load(bulk, rows, dim).ok());
    // Counters are reset before each query, so only search distances are summed, never the
    // build's.
    std::int64_t cost[2] = {0, 0};
    TestIndex* trees[2] = {&inserted, &bulk};
    for (int t = 0; t < 2; ++t) {
      for (std::size_t q = 0; q < queries.size() / static_cast<std::size_t>(dim); ++q) {
        trees[t]->ResetCounters();
        std::vector<Found> found;
        ASSERT_TRUE(NearestSearch(trees[t]->tree(), Row(queries, dim, q), 10, &found).ok());
        cost[t] += trees[t]->Distances();
      }
    }
    EXPECT_LE(static_cast<double>(cost[1]), c.mostOfInsertionCost * static_cast<double>(cost[0]))
        << "bulk " << cost[1] << ", insertion " << cost[0];
  }
}

// Builds the same rows twice, first through the byte-form distance and then through plug-in
// objects. It requires equal distance counts and, after a reopen, index files equal byte for byte.
void ExpectByteFormAndPluginObjectsBuildTheSameFile(const std::vector<double>& rows) {
  std::vector<std::string> files;
  std::vector<std::int64_t> counts;
  for (bool byteDistance : {true, false}) {
    TestIndex index(kVectorAClass, 8.0);
    BulkLoadOptions options;
    options.byteDistance = byteDistance;
    BulkLoadReport report;
    ASSERT_TRUE(Load(index, rows, 45, options, &report).ok());
    // Only the plug-in-object build has a known answer; with byteDistance true the report depends
    // on the plug-in.
    if (!byteDistance) {
      EXPECT_FALSE(report.byteDistance);
    }
    counts.push_back(report.distances);
    index.Reopen();
    files.push_back(testing_support::TempDir::Read(index.indexFile()));
  }
  EXPECT_EQ(counts[0], counts[1]);
  EXPECT_TRUE(files[0] == files[1]) << "the two builds differ";
}

TEST(BulkLoadDetails, ByteFormAndPluginObjectsBuildTheSameFileAtTheSameCount) {
  // One level above the leaves (cut and gathered), and two (planned
  // bottom-up).
  for (const int count : {900, 2000}) {
    SCOPED_TRACE(count);
    ExpectByteFormAndPluginObjectsBuildTheSameFile(ClusteredVectors(count, 45, 10, 0.1, 31));
  }
}

// 16384 / 400 gives at most 40 entries. The fill picks the least count that reaches that share,
// and never fewer than 2, as 0.01 shows.
TEST(BulkLoadDetails, FillSetsTheEntriesPerNode) {
  // 400-byte records of the 45-number objects in 16384-byte pages: at most 40.
  const struct {
    double fill;
    int entries;
  } kCases[] = {{0.9, 37}, {0.95, 39}, {1.0, 40}, {0.5, 21}, {0.01, 2}};
  for (const auto& c : kCases) {
    EXPECT_EQ(BulkLoader::EntriesForFill(c.fill, 400, 16384), c.entries) << c.fill;
  }
  TestIndex index(kVectorAClass, 8.0);
  BulkLoadOptions options;
  options.fill = 1.0;
  BulkLoadReport report;
  // At fill 1.0, 1600 rows make 1600 / 40 = 40 full leaves, which one 40-entry root holds: height
  // 1.
  ASSERT_TRUE(Load(index, ClusteredVectors(1600, 45, 10, 0.1, 41), 45, options, &report).ok());
  EXPECT_EQ(report.leaves, 40);
  EXPECT_EQ(report.height, 1);
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
}

// All 500 rows are identical, so every distance is 0. A range search of radius 0 must still return
// every copy.
TEST(BulkLoadDetails, CopiesOfOneObjectMakeASoundTree) {
  std::vector<double> rows;
  const std::vector<double> one = Point(45, {0.5, 0.25});
  for (int i = 0; i < 500; ++i) rows.insert(rows.end(), one.begin(), one.end());
  TestIndex index(kVectorAClass, 8.0);
  ASSERT_TRUE(Load(index, rows, 45).ok());
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  std::vector<Found> found;
  ASSERT_TRUE(RangeSearch(index.tree(), one, 0, &found).ok());
  EXPECT_EQ(found.size(), 500u);
}

// All ten identifiers are 7; duplicates are not refused, since the later load succeeds.
TEST(BulkLoadDetails, RefusesWhatItCannotBuild) {
  TestIndex index(kVectorAClass, 8.0);
  const std::vector<double> rows = UniformVectors(10, 45, 51);
  const std::vector<std::byte> forms = Forms(rows);
  const std::vector<std::uint32_t> oids(10, 7);
  BulkLoadReport report;
  auto load = [&](std::span<const std::byte> f, std::span<const std::uint32_t> o, double fill) {
    BulkLoadOptions options;
    options.fill = fill;
    return BulkLoader::Load(index.tree(), f, o, options, &report);
  };
  // Forms one byte short of ten whole forms, then nine identifiers for ten forms: both are
  // InvalidArgument.
  EXPECT_TRUE(load(std::span(forms).first(forms.size() - 1), oids, 0.9).IsInvalidArgument());
  EXPECT_TRUE(load(forms, std::span(oids).first(9), 0.9).IsInvalidArgument());
  // Fill must lie in (0, 1]: 0, 1.5 and NaN are each refused.
  EXPECT_TRUE(load(forms, oids, 0).IsInvalidArgument());
  EXPECT_TRUE(load(forms, oids, 1.5).IsInvalidArgument());
  EXPECT_TRUE(load(forms, oids, std::nan("")).IsInvalidArgument());
  // Nothing was written: the index is still empty and takes a build.
  ASSERT_TRUE(load(forms, oids, 0.9).ok());
  // The tree is no longer empty after the successful build, so a second one is FailedPrecondition.
  const Status again = load(forms, oids, 0.9);
  EXPECT_EQ(again.code(), Status::Code::kFailedPrecondition) << again.ToString();

  // A default-constructed tree was never opened, which is also FailedPrecondition.
  MetricTree closed;
  EXPECT_EQ(BulkLoader::Load(closed, forms, oids, {}, &report).code(),
            Status::Code::kFailedPrecondition);
}

}  // namespace
}  // namespace simdex

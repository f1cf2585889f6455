// The optimizer on trees built by insertion and by bulk loading: a sound
// tree afterwards (the checker), searches that still match brute force,
// exact radii, entries never farther from their routing object, and a file
// cut to its live pages.
#include "m_trees/TreeOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "gist/PageFile.h"
#include "m_trees/BulkLoader.h"
#include "m_trees/SearchTestSupport_test.h"
#include "m_trees/TreeChecker.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

using namespace mtree_testing;
using simdex::testing::ClusteredVectors;

// Copies row i out of a flat row-major array; with dim 45 and i 3 it takes elements 135 through
// 179.
std::vector<double> Row(const std::vector<double>& rows, int dim, std::size_t i) {
  const auto begin = rows.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(dim));
  return std::vector<double>(begin, begin + dim);
}

// Serializes the handle into a buffer of its record size and reads one double per 8 bytes, leaving
// the trailing 4 bytes out of the count: a 364-byte record gives (364 - 4) / 8 = 45 values.
std::vector<double> Decode(const MTobjectHandle& h) {
  std::vector<std::byte> record(static_cast<std::size_t>(h.RecordSize()));
  h.WriteRecord(record);
  std::vector<double> v((record.size() - 4) / 8);
  for (std::size_t j = 0; j < v.size(); ++j) {
    v[j] = DecodeDouble(reinterpret_cast<const unsigned char*>(record.data()) + 8 * j);
  }
  return v;
}

// Sum of the leaf entries' parent distances, routing entries whose radius is
// not the farthest object below, and the objects below node.
struct Walked {
  double leafDistances = 0;
  int inexactRadii = 0;
  // Each call of Walk adds one, so this is the number of nodes in the tree.
  std::int64_t pages = 0;
};

// Depth first: leaf entries add their decoded objects to `below`, and each routing entry collects
// its own subtree into a fresh list. The entry's radius is checked against that list, and the list
// is then passed up so that every ancestor also checks against all objects beneath it.
void Walk(MetricTree& tree, const MTnode& node, Walked* w,
          std::vector<std::vector<double>>* below) {
  ++w->pages;
  for (int i = 0; i < node.NumEntries(); ++i) {
    const MTball& ball = node.Entry(i).Ball();
    if (node.IsLeaf()) {
      // Only positive parent distances are summed, so entries at distance zero add nothing.
      if (ball.parentDist > 0) w->leafDistances += ball.parentDist;
      below->push_back(Decode(ball.Object()));
      continue;
    }
    std::unique_ptr<MTnode> child;
    // ASSERT in a void function returns from this call only; the walk of the other entries goes
    // on.
    ASSERT_TRUE(tree.LoadChild(node, i, &child).ok());
    std::vector<std::vector<double>> mine;
    Walk(tree, *child, w, &mine);
    const std::vector<double> o = Decode(ball.Object());
    double farthest = 0;
    for (const auto& v : mine)
      farthest = std::max(farthest, Euclid(o.data(), v.data(), static_cast<int>(v.size())));
    // The comparison is exact, so a radius that differs from the recomputed farthest distance by
    // any rounding counts as inexact.
    if (farthest != ball.coverRadius) ++w->inexactRadii;
    below->insert(below->end(), mine.begin(), mine.end());
  }
}

Walked WalkAll(MetricTree& tree) {
  Walked w;
  std::unique_ptr<MTnode> root;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void return and this function
  // returns a value.
  EXPECT_TRUE(tree.LoadRoot(&root).ok());
  std::vector<std::vector<double>> all;
  Walk(tree, *root, &w, &all);
  return w;
}

// For k of 1 and 10, the nearest search must match brute force. A range search whose radius is the
// k-th distance found must then return the same pairs as a brute-force range scan.
void CheckSearches(MetricTree& tree, const std::vector<Stored>& data,
                   const std::vector<std::vector<double>>& queries) {
  for (std::size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE("query " + std::to_string(i));
    for (int k : {1, 10}) {
      std::vector<Found> found;
      ASSERT_TRUE(NearestSearch(tree, queries[i], k, &found).ok());
      EXPECT_EQ(Distances(found), BruteNearest(data, queries[i], k));
      std::vector<Found> inRange;
      ASSERT_TRUE(RangeSearch(tree, queries[i], found.back().distance, &inRange).ok());
      EXPECT_EQ(Pairs(inRange), BruteRange(data, queries[i], found.back().distance));
    }
  }
}

// Integer division, so a trailing partial page is not counted.
std::int64_t FilePages(const TestIndex& index) {
  return static_cast<std::int64_t>(std::filesystem::file_size(index.indexFile())) /
         PageFile::kPageSize;
}

struct OptimizeCase {
  const char* name;
  const VectorClass* cls;
  int count;
  bool bulk;
};
void PrintTo(const OptimizeCase& c, std::ostream* os) { *os << c.name; }

const OptimizeCase kCases[] = {
    {"VectorAInserted", &kVectorAClass, 1500, false},
    {"VectorBInserted", &kVectorBClass, 600, false},
    {"VectorABulkLoaded", &kVectorAClass, 1500, true},
    {"RootLeaf", &kVectorAClass, 30, false},
};

class Optimize : public ::testing::TestWithParam<OptimizeCase> {};

TEST_P(Optimize, LeavesATighterSoundTree) {
  const OptimizeCase& c = GetParam();
  const int dim = c.cls->dim;
  // Five rows beyond count are drawn; they are never stored before the reopen and serve as
  // queries.
  const std::vector<double> rows = ClusteredVectors(c.count + 5, dim, 10, 0.1, 61);
  TestIndex index(*c.cls, std::sqrt(double(dim)) + 1);
  std::vector<Stored> stored;
  for (int i = 0; i < c.count; ++i) {
    stored.push_back({static_cast<std::uint32_t>(i), Row(rows, dim, static_cast<std::size_t>(i))});
  }
  if (c.bulk) {
    // Only the first count rows are encoded, 8 bytes per coordinate, in the same row-major order
    // as rows.
    std::vector<std::byte> forms(static_cast<std::size_t>(c.count) * dim * 8);
    for (std::size_t i = 0; i < forms.size() / 8; ++i) {
      EncodeDouble(reinterpret_cast<unsigned char*>(forms.data()) + 8 * i, rows[i]);
    }
    std::vector<std::uint32_t> oids;
    for (int i = 0; i < c.count; ++i) oids.push_back(static_cast<std::uint32_t>(i));
    BulkLoadReport built;
    ASSERT_TRUE(BulkLoader::Load(index.tree(), forms, oids, {}, &built).ok());
  } else {
    for (const Stored& s : stored) index.Insert(s.object, s.oid);
  }
  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 5; ++i)
    queries.push_back(Row(rows, dim, static_cast<std::size_t>(c.count + i)));

  const Walked before = WalkAll(index.tree());
  OptimizeReport report;
  ASSERT_TRUE(TreeOptimizer::Optimize(index.tree(), &report).ok());
  const Walked after = WalkAll(index.tree());
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  EXPECT_EQ(after.inexactRadii, 0);
  EXPECT_LE(after.leafDistances, before.leafDistances);
  // Only inserted trees larger than 100 objects are required to improve. Bulk-loaded and small
  // trees must just keep the leaf distance sum from growing.
  if (!c.bulk && c.count > 100) {
    EXPECT_GT(report.moved, 0);
    EXPECT_GT(report.radiiTightened, 0);
    EXPECT_LT(after.leafDistances, before.leafDistances);
  }
  // The file holds exactly one page more than the tree has nodes: everything past the live nodes
  // was cut.
  EXPECT_EQ(FilePages(index), after.pages + 1);
  EXPECT_EQ(report.pagesAfter, after.pages + 1);
  CheckSearches(index.tree(), stored, queries);

  // Radii were exact: a second pass lowers only those its own moves lower.
  ASSERT_TRUE(TreeOptimizer::Optimize(index.tree(), &report).ok());
  // The first pass left every radius exact, so without new moves no radius can shrink.
  if (report.moved == 0) {
    EXPECT_EQ(report.radiiTightened, 0);
  }
  // The first pass already compacted the file, so nothing lies past the live pages to move down.
  EXPECT_EQ(report.pagesMoved, 0);
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  // The index goes on: reopened, inserted into, searched.
  index.Reopen();
  for (int i = 0; i < 40; ++i) {
    const auto row = Row(rows, dim, static_cast<std::size_t>(c.count + i % 5));
    index.Insert(row, static_cast<std::uint32_t>(c.count + i));
    stored.push_back({static_cast<std::uint32_t>(c.count + i), row});
  }
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  CheckSearches(index.tree(), stored, queries);
}

INSTANTIATE_TEST_SUITE_P(Trees, Optimize, ::testing::ValuesIn(kCases),
                         [](const auto& c) { return std::string(c.param.name); });

// Unused pages in the middle and at the end, some on the free list: the live
// nodes move down into the holes and the file ends after the last of them;
// later allocations append again.
TEST(OptimizeCompaction, MovesNodesIntoHolesAndCutsTheFile) {
  const std::vector<double> rows = ClusteredVectors(900, 45, 10, 0.1, 71);
  TestIndex index(kVectorAClass, 8.0);
  std::vector<Stored> stored;
  for (int i = 0; i < 400; ++i) {
    stored.push_back({static_cast<std::uint32_t>(i), Row(rows, 45, static_cast<std::size_t>(i))});
    index.Insert(stored.back().object, stored.back().oid);
    // Unused pages between the tree's, two of them freed.
    if (i % 50 == 0) {
      std::int32_t page = 0;
      ASSERT_TRUE(index.tree().Store()->AllocatePage(&page).ok());
      if (i % 100 == 0) {
        ASSERT_TRUE(index.tree().Store()->FreePage(page).ok());
      }
    }
  }
  std::int32_t page = 0;
  // Three more unused pages go at the end of the file.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(index.tree().Store()->AllocatePage(&page).ok());
  const std::int64_t pagesBefore = FilePages(index);
  OptimizeReport report;
  ASSERT_TRUE(TreeOptimizer::Optimize(index.tree(), &report).ok());
  const Walked after = WalkAll(index.tree());
  EXPECT_EQ(report.pagesBefore, pagesBefore);
  EXPECT_EQ(FilePages(index), after.pages + 1);
  EXPECT_LT(FilePages(index), pagesBefore);
  EXPECT_GT(report.pagesMoved, 0);
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  ASSERT_TRUE(index.tree().Store()->AllocatePage(&page).ok());
  // The next allocation lands on the first page past the cut file, not on a former free-list page.
  EXPECT_EQ(page, after.pages + 1) << "the free list was emptied, allocation appends";

  for (int i = 400; i < 900; ++i) {
    stored.push_back({static_cast<std::uint32_t>(i), Row(rows, 45, static_cast<std::size_t>(i))});
    index.Insert(stored.back().object, stored.back().oid);
  }
  EXPECT_EQ(TreeChecker::Check(index.tree()), std::vector<std::string>());
  // Row 3 was stored before the optimization and row 700 after it.
  CheckSearches(index.tree(), stored, {Row(rows, 45, 3), Row(rows, 45, 700)});
}

TEST(OptimizeCompaction, ClosedTreeIsRefused) {
  // A default-constructed tree was never opened, so Optimize refuses it with kFailedPrecondition.
  MetricTree closed;
  OptimizeReport report;
  EXPECT_EQ(TreeOptimizer::Optimize(closed, &report).code(), Status::Code::kFailedPrecondition);
}

}  // namespace
}  // namespace simdex

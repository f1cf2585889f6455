/*
 * Tests TreeChecker by damaging copies of a freshly built 600-object index and matching the
 * problem lines. Each damage is a short edit to the root or its first leaf, stored back through
 * the tree, and expects one characteristic phrase. The fixture builds, once, an index whose file
 * ends in three freed pages. Each test copies it, breaks the free list or the statistics file, and
 * then checks Check's report, Repair's report, a clean Check afterwards and the order in which the
 * store hands out pages.
 */
#include "m_trees/TreeChecker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "Proximity/TempDir_test.h"
#include "gist/PageFile.h"
#include "m_trees/MTreeTestSupport_test.h"
#include "platform/Coding.h"

namespace simdex {
namespace {

using namespace mtree_testing;
using testing_support::TempDir;

// Joins the lines with newlines so a phrase can be searched across all problems. An empty list
// gives "".
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(TreeChecker, FindsEveryKindOfDamage) {
  struct Case {
    const char* what;
    // Changes the root (page 1) or its first leaf.
    std::function<void(MTnode& root, MTnode& leaf)> damage;
    const char* report;
  } cases[] = {
      {"sound", [](MTnode&, MTnode&) {}, nullptr},
      {"order", [](MTnode&, MTnode& leaf) { leaf.Entry(1).Ball().parentDist = 1e6; },
       "comes after"},
      {"stored distance",
       [](MTnode&, MTnode& leaf) { leaf.Entry(leaf.NumEntries() - 1).Ball().parentDist += 0.5; },
       "but the distance to the routing object is"},
      {"no routing entry",
       [](MTnode&, MTnode& leaf) {
         // 1e-300 is not exactly 0, so no routing entry is found, yet it is Near the measured 0
         // (limit 1e-9), so no distance mismatch is reported alongside.
         for (int i = 0; i < leaf.NumEntries(); ++i) {
           if (leaf.Entry(i).Ball().parentDist == 0) leaf.Entry(i).Ball().parentDist = 1e-300;
         }
       },
       "no entry at distance 0"},
      {"covering radius", [](MTnode& root, MTnode&) { root.Entry(0).Ball().coverRadius = 0.01; },
       "outside its covering radius"},
      {"invalidated radius", [](MTnode& root, MTnode&) { root.Entry(0).Ball().coverRadius = -1.0; },
       "covering radius -1"},
      {"split mark", [](MTnode& root, MTnode&) { root.Entry(0).Ball().childSplit = 1; },
       "split mark left over"},
      {"measured root entry", [](MTnode& root, MTnode&) { root.Entry(0).Ball().parentDist = 0; },
       "measured parentDist"},
      {"page outside the file", [](MTnode& root, MTnode&) { root.Entry(0).SetPointer(99999); },
       "outside the file"},
      {"page twice",
       [](MTnode& root, MTnode&) { root.Entry(1).SetPointer(root.Entry(0).Pointer()); },
       "referenced a second time"},
      {"level", [](MTnode&, MTnode& leaf) { leaf.SetLevel(3); }, "has level 3 at depth 1"},
  };
  // Built once. Each case below damages its own copy, so damage never accumulates across cases.
  TempDir built;
  {
    MetricTree tree;
    ASSERT_TRUE(tree.Create(built.Path(""), 10.0, kVectorA).ok());
    for (std::uint32_t i = 0; i < 600; ++i) {
      auto e = LeafEntry(Point(45, {std::fmod(i * 0.37, 1.0), std::fmod(i * 0.11, 0.5)}), i);
      ASSERT_TRUE(tree.Insert(*e).ok());
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::filesystem::copy(built.Path(""), dir.Path(""));
    MetricTree tree;
    ASSERT_TRUE(tree.Open(dir.Path(""), kVectorA).ok());
    std::unique_ptr<MTnode> root;
    ASSERT_TRUE(tree.LoadRoot(&root).ok());
    // At level 1 the root's children are leaves, so child 0 is the first leaf every damage
    // targets.
    ASSERT_EQ(root->Level(), 1);
    std::unique_ptr<MTnode> leaf;
    ASSERT_TRUE(tree.LoadChild(*root, 0, &leaf).ok());
    c.damage(*root, *leaf);
    // Both nodes are stored, whichever one the damage changed.
    ASSERT_TRUE(tree.StoreNode(*leaf).ok());
    ASSERT_TRUE(tree.StoreNode(*root).ok());
    // Read after the damage is stored, so only Check's own reads could change it.
    const std::int32_t reads = tree.parameters().pageReads;

    const std::vector<std::string> problems = TreeChecker::Check(tree);
    if (c.report == nullptr) {
      EXPECT_EQ(problems, std::vector<std::string>{});
    } else {
      EXPECT_NE(Joined(problems).find(c.report), std::string::npos) << Joined(problems);
    }
    EXPECT_EQ(tree.parameters().pageReads, reads);  // the checker leaves the counters alone
  }
}

// An index of 600 objects whose file ends in three unused pages, all on
// the free list; each test opens a copy of it.
class FreeListTest : public ::testing::Test {
 protected:
  // The three pages are allocated while the list is empty, so they extend the file, and the store
  // is expected to return them in order. Freeing them afterwards puts them all on the list.
  static void SetUpTestSuite() {
    built_ = std::make_unique<TempDir>();
    MetricTree tree;
    ASSERT_TRUE(tree.Create(built_->Path(""), 10.0, kVectorA).ok());
    for (std::uint32_t i = 0; i < 600; ++i) {
      auto e = LeafEntry(Point(45, {std::fmod(i * 0.37, 1.0), std::fmod(i * 0.11, 0.5)}), i);
      ASSERT_TRUE(tree.Insert(*e).ok());
    }
    std::int64_t pages = 0;
    ASSERT_TRUE(tree.Store()->PageCount(&pages).ok());
    // The page count right after the insertions is the first page past the tree's nodes.
    firstUnused_ = static_cast<std::int32_t>(pages);
    for (int i = 0; i < 3; ++i) {
      std::int32_t page = 0;
      ASSERT_TRUE(tree.Store()->AllocatePage(&page).ok());
      ASSERT_EQ(page, firstUnused_ + i);
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(tree.Store()->FreePage(firstUnused_ + i).ok());
  }
  static void TearDownTestSuite() { built_.reset(); }

  // A copy of the index, open.
  struct Copy {
    TempDir dir;
    MetricTree tree;
  };
  static std::unique_ptr<Copy> Open() {
    auto copy = std::make_unique<Copy>();
    std::filesystem::copy(built_->Path(""), copy->dir.Path(""));
    EXPECT_TRUE(copy->tree.Open(copy->dir.Path(""), kVectorA).ok());
    copy->tree.SetStatisticsProgress([](std::int64_t, std::int64_t) {});
    return copy;
  }

  // Sets the free-list link of page (the head when page is 0).
  static void Link(MetricTree& tree, std::int32_t page, std::int32_t next) {
    std::vector<std::byte> bytes(PageFile::kPageSize);
    ASSERT_TRUE(tree.Store()->ReadPage(page, bytes).ok());
    EncodeInt32(reinterpret_cast<unsigned char*>(bytes.data()) + PageFile::kFreeListHeadOffset,
                next);
    ASSERT_TRUE(tree.Store()->WritePage(page, bytes).ok());
  }

  // The next n pages the store hands out.
  static std::vector<std::int32_t> Allocations(MetricTree& tree, int n) {
    std::vector<std::int32_t> pages;
    for (int i = 0; i < n; ++i) {
      std::int32_t page = 0;
      EXPECT_TRUE(tree.Store()->AllocatePage(&page).ok());
      pages.push_back(page);
    }
    return pages;
  }

  static std::int32_t FirstLeaf(MetricTree& tree) {
    std::unique_ptr<MTnode> root;
    EXPECT_TRUE(tree.LoadRoot(&root).ok());
    return root ? root->Entry(0).Pointer() : 0;
  }

  static std::unique_ptr<TempDir> built_;
  static std::int32_t firstUnused_;
};

std::unique_ptr<TempDir> FreeListTest::built_;
std::int32_t FreeListTest::firstUnused_ = 0;

TEST_F(FreeListTest, CheckFindsABadListAndRepairRebuildsItFromTheUnusedPages) {
  // The list built by the fixture runs c, a+1, a, then 0.
  const std::int32_t a = firstUnused_;
  const std::int32_t c = firstUnused_ + 2;
  struct Case {
    const char* what;
    std::function<std::string(MetricTree&)> damage;  // returns the problem expected
  } cases[] = {
      {"sound", [](MetricTree&) { return std::string(); }},
      {"head outside the file",
       [](MetricTree& t) {
         Link(t, 0, 99999);
         return std::string("the header names page 99999 outside the file");
       }},
      {"negative head",
       [](MetricTree& t) {
         Link(t, 0, -7);
         return std::string("names page -7 (not a page)");
       }},
      {"head at the root",
       [](MetricTree& t) {
         Link(t, 0, 1);
         return std::string("names page 1 (the root)");
       }},
      {"loop",
       [&](MetricTree& t) {
         // Pointing a back to c turns the chain into c, a+1, a, c, which is caught when c is named
         // again.
         Link(t, a, c);
         return "names page " + std::to_string(c) + " again (a loop)";
       }},
      {"node of the tree in the chain",
       [&](MetricTree& t) {
         const std::int32_t leaf = FirstLeaf(t);
         // The chain then reaches the leaf after a, a page the walk also reached.
         Link(t, a, leaf);
         return "page " + std::to_string(leaf) + " is a node of the tree";
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto copy = Open();
    MetricTree& tree = copy->tree;
    const std::string expected = k.damage(tree);
    const std::string problems = Joined(TreeChecker::Check(tree));
    if (expected.empty()) {
      EXPECT_EQ(problems, "");
    } else {
      EXPECT_NE(problems.find(expected), std::string::npos) << problems;
    }
    std::vector<std::string> repaired;
    Status s = TreeChecker::Repair(tree, &repaired);
    ASSERT_TRUE(s.ok()) << s.ToString();
    // The three unused pages are all that is rebuilt. An undamaged list needs no repair and gives
    // no lines.
    EXPECT_EQ(repaired, expected.empty()
                            ? std::vector<std::string>{}
                            : std::vector<std::string>{
                                  "rebuilt the free list from the 3 pages the tree does not use"});
    EXPECT_EQ(Joined(TreeChecker::Check(tree)), "");
    // The unused pages come back (a rebuilt list lowest first), then the
    // file grows; the tree keeps its own pages.
    EXPECT_EQ(Allocations(tree, 4), expected.empty()
                                        ? (std::vector<std::int32_t>{c, a + 1, a, c + 1})
                                        : (std::vector<std::int32_t>{a, a + 1, c, c + 1}));
    // Allocated pages that no node uses and that are off the list are not reported.
    EXPECT_EQ(Joined(TreeChecker::Check(tree)), "");
  }
}

// When the tree itself is damaged it cannot tell which pages are unused:
// the repair empties the free list (no page is handed out twice) and says so.
TEST_F(FreeListTest, RepairEmptiesTheListOfADamagedTree) {
  auto copy = Open();
  MetricTree& tree = copy->tree;
  // A bad head and a split mark together leave the tree unsound, so the repair cannot trust the
  // walk's page set.
  Link(tree, 0, 99999);
  std::unique_ptr<MTnode> root;
  ASSERT_TRUE(tree.LoadRoot(&root).ok());
  std::unique_ptr<MTnode> leaf;
  ASSERT_TRUE(tree.LoadChild(*root, 0, &leaf).ok());
  leaf->Entry(0).Ball().childSplit = 1;
  ASSERT_TRUE(tree.StoreNode(*leaf).ok());
  std::int64_t pages = 0;
  ASSERT_TRUE(tree.Store()->PageCount(&pages).ok());

  std::vector<std::string> repaired;
  ASSERT_TRUE(TreeChecker::Repair(tree, &repaired).ok());
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_NE(repaired[0].find("emptied the free list; the tree is damaged"), std::string::npos)
      << repaired[0];
  const std::string problems = Joined(TreeChecker::Check(tree));
  EXPECT_EQ(problems.find("free list"), std::string::npos) << problems;
  EXPECT_NE(problems.find("split mark left over"), std::string::npos) << problems;
  // The emptied list leaves the three unused pages stranded, so the next allocation extends the
  // file at its old length.
  EXPECT_EQ(Allocations(tree, 1), std::vector<std::int32_t>{static_cast<std::int32_t>(pages)});
}

// TreeStats.dat counts the objects of the last statistics pass; insertions
// since add to the tree, nothing takes away from it.
TEST_F(FreeListTest, ObjectCountOfTheStatisticsAgainstTheLeaves) {
  struct Case {
    const char* treeStats;
    bool problem;
  } cases[] = {
      {"1 4.5 3\n0 1.5 200\n0 2.5 200\n0 3.5 200\n", false},  // as the tree
      {"1 4.5 2\n0 1.5 200\n0 2.5 100\n", false},             // before insertions
      {"1 4.5 2\n0 1.5 500\n0 2.5 500\n", true},              // more than the tree
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.treeStats);
    auto copy = Open();
    copy->dir.Write(MetricTree::kTreeStatsFile, k.treeStats);
    const std::string problems = Joined(TreeChecker::Check(copy->tree));
    if (!k.problem) {
      EXPECT_EQ(problems, "");
      continue;
    }
    EXPECT_NE(problems.find("TreeStats.dat counts 1000 objects but the tree holds 600"),
              std::string::npos)
        << problems;
    std::vector<std::string> repaired;
    ASSERT_TRUE(TreeChecker::Repair(copy->tree, &repaired).ok());
    EXPECT_EQ(repaired, std::vector<std::string>{"rebuilt the statistics files from the tree"});
    EXPECT_EQ(Joined(TreeChecker::Check(copy->tree)), "");
    // The regenerated file counts exactly the leaves.
    EXPECT_EQ(MetricTree::ReadTreeStats(copy->dir.Path("")).objects, 600);
  }
}

TEST(TreeChecker, ReportsAClosedIndex) {
  MetricTree tree;
  EXPECT_EQ(TreeChecker::Check(tree), std::vector<std::string>{"the index is not open"});
}

}  // namespace
}  // namespace simdex

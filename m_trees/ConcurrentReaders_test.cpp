// Several readers of one index: threads each with their own tree, sharing
// the process's page cache, give exactly the answers and costs of one
// reader alone; so does a reader with the cache turned off, and one that
// measures entries one at a time or through plug-in objects; and a damaged
// page is damage whether it comes from the cache or the file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "gist/PageCache.h"
#include "gist/PageFile.h"
#include "m_trees/SearchTestSupport_test.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

using namespace mtree_testing;

constexpr int kDim = 45;
constexpr int kCount = 1500;
constexpr int kQueries = 24;

struct Answer {
  std::vector<std::pair<std::uint32_t, double>> nearest;
  std::vector<std::pair<std::uint32_t, double>> range;
  std::int32_t distances = 0;
  std::int32_t reads = 0;
  bool operator==(const Answer&) const = default;
};

std::vector<double> Row(const std::vector<double>& rows, int i) {
  return std::vector<double>(rows.begin() + static_cast<std::ptrdiff_t>(i) * kDim,
                             rows.begin() + static_cast<std::ptrdiff_t>(i + 1) * kDim);
}

// kNN (in result order) and range answers of query q with their costs.
Answer Ask(MetricTree& tree, const std::vector<double>& q) {
  Answer a;
  tree.parameters().computedDistances = 0;
  tree.parameters().pageReads = 0;
  std::vector<Found> found;
  EXPECT_TRUE(NearestSearch(tree, q, 10, &found).ok());
  for (const Found& f : found) a.nearest.emplace_back(f.oid, f.distance);
  EXPECT_TRUE(RangeSearch(tree, q, 0.35, &found).ok());
  for (const Found& f : found) a.range.emplace_back(f.oid, f.distance);
  a.distances = tree.parameters().computedDistances;
  a.reads = tree.parameters().pageReads;
  return a;
}

class ConcurrentReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    rows_ = testing::ClusteredVectors(kCount + kQueries, kDim, 10, 0.1, 5);
    for (int i = 0; i < kCount; ++i) index_.Insert(Row(rows_, i), static_cast<std::uint32_t>(i));
    for (int q = 0; q < kQueries; ++q) alone_.push_back(Ask(index_.tree(), Row(rows_, kCount + q)));
  }

  std::unique_ptr<MetricTree> OpenReader() {
    auto tree = std::make_unique<MetricTree>();
    EXPECT_TRUE(tree->Open(index_.directory(), kVectorAClass.clsid).ok());
    return tree;
  }

  std::vector<double> rows_;
  TestIndex index_{kVectorAClass, std::sqrt(double(kDim)) + 1};
  std::vector<Answer> alone_;
};

TEST_F(ConcurrentReaders, ThreadsGiveTheAnswersAndCostsOfOneReader) {
  constexpr int kThreads = 3;
  std::vector<std::vector<Answer>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<MetricTree> tree = OpenReader();
      got[t].resize(kQueries);
      // Each thread asks every query, starting at its own place.
      for (int i = 0; i < kQueries; ++i) {
        const int q = (i + 7 * t) % kQueries;
        got[t][q] = Ask(*tree, Row(rows_, kCount + q));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int q = 0; q < kQueries; ++q) {
      EXPECT_EQ(got[t][q], alone_[q]) << "thread " << t << " query " << q;
    }
  }
}

TEST_F(ConcurrentReaders, ReaderWithoutCacheAgrees) {
  const std::size_t before = PageCache::DefaultCapacityBytes();
  index_.Reopen();  // drops the cache the building tree held
  PageCache::SetDefaultCapacityBytes(0);
  std::unique_ptr<MetricTree> tree = OpenReader();
  PageCache::SetDefaultCapacityBytes(before);
  ASSERT_EQ(static_cast<PageFile*>(tree->Store())->Cache(), nullptr);
  for (int q = 0; q < kQueries; ++q) EXPECT_EQ(Ask(*tree, Row(rows_, kCount + q)), alone_[q]);
}

// The k-NN scan measures the entries it meets next several at a time but
// counts each distance when it uses one: measured one at a time, or through
// plug-in objects, the answers and costs are the same.
TEST_F(ConcurrentReaders, MeasuringAheadCostsWhatOneAtATimeCosts) {
  MetricTree& tree = index_.tree();
  const MTbyteDistance kept = tree.parameters().byteDistance;
  ASSERT_NE(kept.batch, nullptr);
  tree.parameters().byteDistance.batch = nullptr;
  for (int q = 0; q < kQueries; ++q) {
    EXPECT_EQ(Ask(tree, Row(rows_, kCount + q)), alone_[q]) << "one at a time, query " << q;
  }
  tree.parameters().byteDistance = MTbyteDistance();
  for (int q = 0; q < kQueries; ++q) {
    EXPECT_EQ(Ask(tree, Row(rows_, kCount + q)), alone_[q]) << "objects, query " << q;
  }
  tree.parameters().byteDistance = kept;
}

TEST_F(ConcurrentReaders, DamagedPageInTheCacheIsCorruption) {
  MetricTree& tree = index_.tree();
  auto* file = static_cast<PageFile*>(tree.Store());
  ASSERT_NE(file->Cache(), nullptr);
  // Page 2 is a node of this tree; an entry count beyond what a page holds
  // is written through the page file, so the cache holds the damage too.
  std::vector<std::byte> page(PageFile::kPageSize);
  ASSERT_TRUE(file->ReadPage(2, page).ok());
  EncodeInt32(reinterpret_cast<unsigned char*>(page.data()) + 4, 100000);
  ASSERT_TRUE(file->WritePage(2, page).ok());
  ASSERT_NE(file->Cache()->Find(2), nullptr);
  std::vector<Found> found;
  const Status s = RangeSearch(tree, Row(rows_, kCount), 100.0, &found);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
}

}  // namespace
}  // namespace simdex

// Crashes, I/O errors, damaged pages and concurrent users of one index:
// after any of them the index holds whole insertions only and says so when
// a page is damaged.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "Proximity/TempDir_test.h"
#include "gist/ChecksummedFile.h"
#include "gist/JournaledFile.h"
#include "gist/PageFile.h"
#include "m_trees/MTreeTestSupport_test.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/RangeQuery.h"
#include "m_trees/TreeChecker.h"
#include "platform/MemoryFileSystem.h"
#include "platform/WholeFile.h"
#include "tests/support/DataSets.h"

namespace simdex {
namespace {

using namespace mtree_testing;
using testing_support::TempDir;

constexpr int kDim = 45;

std::vector<double> Row(const std::vector<double>& data, int i) {
  return {data.begin() + i * kDim, data.begin() + (i + 1) * kDim};
}

Status InsertRow(MetricTree& tree, const std::vector<double>& data, int i) {
  auto e = LeafEntry(Row(data, i), static_cast<std::uint32_t>(i));
  return tree.Insert(*e);
}

void CollectOids(MetricTree& tree, MTnode& node, std::multiset<std::uint32_t>* oids) {
  for (int i = 0; i < node.NumEntries(); ++i) {
    if (node.IsLeaf()) {
      oids->insert(node.Entry(i).Ball().Object().Oid());
      continue;
    }
    std::unique_ptr<MTnode> child;
    Status s = tree.LoadChild(node, i, &child);
    ASSERT_TRUE(s.ok()) << s.ToString();
    CollectOids(tree, *child, oids);
  }
}

std::multiset<std::uint32_t> Oids(MetricTree& tree) {
  std::multiset<std::uint32_t> oids;
  std::unique_ptr<MTnode> root;
  Status s = tree.LoadRoot(&root);
  EXPECT_TRUE(s.ok()) << s.ToString();
  if (root) CollectOids(tree, *root, &oids);
  return oids;
}

std::multiset<std::uint32_t> FirstRows(int n) {
  std::multiset<std::uint32_t> oids;
  for (int i = 0; i < n; ++i) oids.insert(static_cast<std::uint32_t>(i));
  return oids;
}

int Height(MetricTree& tree) {
  std::unique_ptr<MTnode> root;
  EXPECT_TRUE(tree.LoadRoot(&root).ok());
  return root ? root->Level() + 1 : 0;
}

// An index whose page file, checksums and journal live in memory (the
// statistics files in a temporary directory).
class MemoryIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testing::ClusteredVectors(2000, kDim);
    fs_ = std::make_shared<MemoryFileSystem>();
    MetricTree tree;
    tree.SetFileSystem(fs_);
    ASSERT_TRUE(tree.Create(dir_.Path(""), std::sqrt(kDim), kVectorA).ok());
  }
  std::string Dir() const { return dir_.Path(""); }
  std::string IndexFile() const { return MetricTree::FileIn(Dir(), MetricTree::kIndexFile); }
  std::unique_ptr<MetricTree> OpenOn(std::shared_ptr<MemoryFileSystem> fs,
                                     SyncMode sync = SyncMode::kFull) {
    auto tree = std::make_unique<MetricTree>();
    tree->SetFileSystem(std::move(fs));
    tree->SetSyncMode(sync);
    Status s = tree->Open(Dir(), kVectorA);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return tree;
  }

  TempDir dir_;
  std::vector<double> data_;
  std::shared_ptr<MemoryFileSystem> fs_;
};

// Stops the file system after each write k of a run of insertions that ends
// in a split up to the root, in turn for every k; then the process "dies"
// (the files stay as written) or the power fails (unsynced writes are lost).
// Reopened, the index must pass the checker and hold exactly the insertions
// reported done, or those and the interrupted one.
TEST_F(MemoryIndex, EveryCrashPointOfSplitsUpToTheRootRecovers) {
  // Where the root splits for the second time (height 2 to 3).
  int rootSplit = -1;
  {
    auto tree = OpenOn(fs_);
    for (int i = 0; i < static_cast<int>(data_.size()) && rootSplit < 0; ++i) {
      ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
      if (Height(*tree) == 3) rootSplit = i;
    }
  }
  ASSERT_GE(rootSplit, 10);
  // The run: the five insertions before the root split and the split.
  const int base = rootSplit - 5;
  fs_ = std::make_shared<MemoryFileSystem>();
  {
    MetricTree tree;
    tree.SetFileSystem(fs_);
    tree.SetSyncMode(SyncMode::kFull);
    ASSERT_TRUE(tree.Create(Dir(), std::sqrt(kDim), kVectorA).ok());
    for (int i = 0; i < base; ++i) ASSERT_TRUE(InsertRow(tree, data_, i).ok());
    ASSERT_EQ(Height(tree), 2);
  }
  std::shared_ptr<MemoryFileSystem> before = fs_->Copy();
  const int last = rootSplit + 1;  // rows base..rootSplit are the run

  for (bool powerLoss : {false, true}) {
    int tried = 0;
    for (std::int64_t k = 0;; ++k) {
      std::shared_ptr<MemoryFileSystem> fs = before->Copy();
      int done = base;
      bool finished = true;
      {
        auto tree = OpenOn(fs);
        fs->StopAfterWrites(k);
        for (int i = base; i < last; ++i) {
          if (!InsertRow(*tree, data_, i).ok()) {
            finished = false;
            break;
          }
          done = i + 1;
        }
      }
      if (finished) break;
      ++tried;
      if (powerLoss) {
        fs->PowerLoss();
      } else {
        fs->StopAfterWrites(-1);
      }
      auto tree = OpenOn(fs);
      EXPECT_EQ(TreeChecker::Check(*tree), std::vector<std::string>{}) << "write " << k;
      const std::multiset<std::uint32_t> oids = Oids(*tree);
      EXPECT_TRUE(oids == FirstRows(done) || oids == FirstRows(done + 1))
          << "write " << k << (powerLoss ? " power loss" : " kill") << ": " << oids.size()
          << " objects after " << done << " insertions reported done";
      // The index takes insertions again.
      EXPECT_TRUE(InsertRow(*tree, data_, last).ok()) << "write " << k;
      if (HasFailure()) break;
    }
    // Every write of six insertions and two splits, one of the root.
    EXPECT_GT(tried, 30) << (powerLoss ? "power loss" : "kill");
    RecordProperty(powerLoss ? "power_loss_points" : "kill_points", tried);
  }
}

}  // namespace
}  // namespace simdex

namespace simdex {
namespace {

// A disk that fills up in the middle of an insertion: the insertion fails,
// the process goes on, and the next insertions find a sound index.
TEST_F(MemoryIndex, FailedWritesLeaveNoTraceAndTheIndexGoesOn) {
  auto tree = OpenOn(fs_);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
  std::multiset<std::uint32_t> expected = FirstRows(600);
  int next = 600;
  for (std::int64_t k : {0, 1, 2, 3, 5, 8}) {
    // Each k in a run of insertions with splits.
    fs_->StopAfterWrites(k);
    Status s;
    while ((s = InsertRow(*tree, data_, next)).ok()) expected.insert(next++);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    // A failure after the journal was emptied says that the change is in.
    if (s.message().find("the change was made") != std::string::npos) expected.insert(next);
    ++next;  // the failed row is not retried
    fs_->StopAfterWrites(-1);
    ASSERT_TRUE(InsertRow(*tree, data_, next).ok()) << k;
    expected.insert(next++);
    EXPECT_EQ(TreeChecker::Check(*tree), std::vector<std::string>{}) << k;
    const std::multiset<std::uint32_t> oids = Oids(*tree);
    std::vector<std::uint32_t> extra, missing;
    std::set_difference(oids.begin(), oids.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), oids.begin(), oids.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << "write " << k << ": " << extra.size() << " objects too many (first "
        << (extra.empty() ? -1 : int(extra[0])) << "), " << missing.size() << " missing (first "
        << (missing.empty() ? -1 : int(missing[0])) << "); " << s.ToString();
  }
}

TEST_F(MemoryIndex, PartialPageAtTheEndIsCutOnOpen) {
  {
    auto tree = OpenOn(fs_);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
  }
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs_->Open(IndexFile(), FileMode::kReadWrite, &file).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  std::vector<std::byte> torn(1000, std::byte{7});
  ASSERT_TRUE(file->WriteAt(size, torn).ok());
  auto tree = OpenOn(fs_);
  std::uint64_t after = 0;
  ASSERT_TRUE(file->Size(&after).ok());
  EXPECT_EQ(after, size);
  // The next page appended is whole.
  for (int i = 300; i < 500; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
  EXPECT_EQ(TreeChecker::Check(*tree), std::vector<std::string>{});
  EXPECT_EQ(Oids(*tree), FirstRows(500));
}

// A byte changed in a node page is Corruption for every operation that
// reads it, never a silent answer.
TEST_F(MemoryIndex, DamagedPageIsCorruptionForSearchesAndInsertions) {
  {
    auto tree = OpenOn(fs_);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
    ASSERT_EQ(Height(*tree), 1);
  }
  std::unique_ptr<File> file;
  ASSERT_TRUE(fs_->Open(IndexFile(), FileMode::kReadWrite, &file).ok());
  // An object coordinate in the middle of the root leaf: still a valid page.
  const std::byte flipped{0x10};
  std::byte b{};
  std::size_t got = 0;
  const std::uint64_t at = PageFile::kPageSize + 5000;
  ASSERT_TRUE(file->ReadAt(at, std::span(&b, 1), &got).ok());
  b ^= flipped;
  ASSERT_TRUE(file->WriteAt(at, std::span(&b, 1)).ok());

  auto tree = OpenOn(fs_);
  ActiveBlock block;
  tree->MakeActive();
  NearestQuery nearest(10, std::make_unique<ObjectPredicate>(*Handle(Row(data_, 0), 0)));
  GiSTlist<std::unique_ptr<MTentry>> results;
  Status s = tree->SearchNearest(nearest, &results);
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.message().find("checksum"), std::string::npos) << s.ToString();
  RangeQuery range(0.0, std::make_unique<ObjectPredicate>(*Handle(Row(data_, 0), 0)), 1.0);
  EXPECT_TRUE(tree->SearchRange(range, &results).IsCorruption());
  EXPECT_TRUE(InsertRow(*tree, data_, 20).IsCorruption());
  EXPECT_FALSE(TreeChecker::Check(*tree).empty());
}

// An index written before checksums existed opens and searches as before;
// its first insertion gives every page a checksum.
TEST_F(MemoryIndex, IndexWithoutChecksumsGetsThemOnTheNextWrite) {
  {
    auto tree = OpenOn(fs_);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
  }
  const std::string sidecar = ChecksummedFile::SidecarName(IndexFile());
  ASSERT_TRUE(fs_->Remove(sidecar).ok());
  auto tree = OpenOn(fs_);
  EXPECT_EQ(TreeChecker::Check(*tree), std::vector<std::string>{});
  ASSERT_TRUE(InsertRow(*tree, data_, 300).ok());
  std::unique_ptr<File> raw;
  ASSERT_TRUE(fs_->Open(IndexFile(), FileMode::kReadWrite, &raw).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(raw->Size(&size).ok());
  ChecksummedFile checked(std::move(raw), fs_, IndexFile(), PageFile::kPageSize);
  std::vector<std::int64_t> bad;
  std::int64_t unchecked = -1;
  ASSERT_TRUE(checked.VerifyAll(&bad, &unchecked).ok());
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(unchecked, 0);
  EXPECT_EQ(fs_->Contents(sidecar).size(),
            ChecksummedFile::kHeaderSize + 4 * size / PageFile::kPageSize);
  std::uint64_t generation = 0;
  ASSERT_TRUE(MetricTree::IndexGeneration(*fs_, Dir(), &generation).ok());
  EXPECT_EQ(generation, 1u);
}

}  // namespace
}  // namespace simdex

namespace simdex {
namespace {

// Indexes on the real disk shared by trees on several threads: the locks
// are the same open-file-description locks that order processes.
class SharedIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = testing::ClusteredVectors(1200, kDim);
    MetricTree tree;
    ASSERT_TRUE(tree.Create(dir_.Path(""), std::sqrt(kDim), kVectorA).ok());
  }
  std::unique_ptr<MetricTree> Open(double wait) {
    auto tree = std::make_unique<MetricTree>();
    tree->SetLockWait(wait);
    Status s = tree->Open(dir_.Path(""), kVectorA);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return tree;
  }
  TempDir dir_;
  std::vector<double> data_;
};

TEST_F(SharedIndex, SecondWriterIsRefusedAtOnceOrWaits) {
  auto writer = Open(0);
  auto other = Open(0);
  ASSERT_TRUE(writer->BeginBatch().ok());
  ASSERT_TRUE(InsertRow(*writer, data_, 0).ok());
  Status s = InsertRow(*other, data_, 1);
  EXPECT_EQ(s.code(), Status::Code::kFailedPrecondition);
  EXPECT_EQ(s.message(),
            "index " + dir_.Path("") + " is being written by process " + std::to_string(getpid()));
  other->MakeActive();
  NearestQuery query(1, std::make_unique<ObjectPredicate>(*Handle(Row(data_, 0), 0)));
  GiSTlist<std::unique_ptr<MTentry>> results;
  EXPECT_EQ(other->SearchNearest(query, &results).code(), Status::Code::kFailedPrecondition);

  other->SetLockWait(-1);
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(writer->CommitBatch().ok());
  });
  EXPECT_TRUE(InsertRow(*other, data_, 1).ok());
  commit.join();
  EXPECT_EQ(Oids(*other), FirstRows(2));
}

TEST_F(SharedIndex, ConcurrentWritersLoseNoRow) {
  constexpr int kRows = 300;
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([this, w] {
      auto tree = Open(-1);
      for (int i = w * kRows; i < (w + 1) * kRows; ++i) {
        Status s = InsertRow(*tree, data_, i);
        ASSERT_TRUE(s.ok()) << s.ToString();
      }
    });
  }
  for (std::thread& t : writers) t.join();
  auto tree = Open(0);
  EXPECT_EQ(TreeChecker::Check(*tree), std::vector<std::string>{});
  EXPECT_EQ(Oids(*tree), FirstRows(2 * kRows));
}

// The pages a process keeps from one operation to the next never hide a
// change by another process: a reader and a writer that worked before a
// child process inserted see the child's rows at their next operation.
TEST_F(SharedIndex, KeptPagesGiveWayToAnotherProcessChange) {
  constexpr int kHalf = 600;
  auto writer = Open(-1);
  ASSERT_TRUE(writer->BeginBatch().ok());
  for (int i = 0; i < kHalf; ++i) ASSERT_TRUE(InsertRow(*writer, data_, i).ok());
  ASSERT_TRUE(writer->CommitBatch().ok());
  auto reader = Open(-1);
  auto nearest = [&](MetricTree& tree, int row) {
    tree.MakeActive();
    NearestQuery query(1, std::make_unique<ObjectPredicate>(*Handle(Row(data_, row), 0)));
    GiSTlist<std::unique_ptr<MTentry>> results;
    Status s = tree.SearchNearest(query, &results);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::vector<std::uint32_t> ids;
    while (!results.IsEmpty()) ids.push_back(results.PopFront()->Ball().Object().Oid());
    return ids;
  };
  // Both trees now hold pages of the first half in the shared cache.
  for (int row = kHalf; row < 2 * kHalf; row += 60) {
    EXPECT_NE(nearest(*reader, row), std::vector<std::uint32_t>{static_cast<std::uint32_t>(row)});
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    {
      MetricTree other;
      other.SetLockWait(-1);
      if (!other.Open(dir_.Path(""), kVectorA).ok() || !other.BeginBatch().ok()) {
        code = 1;
      } else {
        for (int i = kHalf; i < 2 * kHalf && code == 0; ++i) {
          if (!InsertRow(other, data_, i).ok()) code = 2;
        }
        if (code == 0 && !other.CommitBatch().ok()) code = 3;
      }
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (int row = kHalf; row < 2 * kHalf; row += 60) {
    EXPECT_EQ(nearest(*reader, row), std::vector<std::uint32_t>{static_cast<std::uint32_t>(row)});
  }
  // The writer's next change starts from the file too: nothing is lost.
  ASSERT_TRUE(InsertRow(*writer, data_, 0).ok());
  std::multiset<std::uint32_t> expected = FirstRows(2 * kHalf);
  expected.insert(0);
  EXPECT_EQ(Oids(*writer), expected);
  EXPECT_EQ(TreeChecker::Check(*writer), std::vector<std::string>{});
}

// Every answer of a reader beside a writer is the exact answer for the
// rows committed at some moment during the search.
TEST_F(SharedIndex, ReaderBesideAWriterGetsExactAnswers) {
  constexpr int kRows = 1000;
  constexpr int kK = 5;
  std::atomic<int> committed{0};
  std::thread writer([&] {
    auto tree = Open(-1);
    for (int i = 0; i < kRows; ++i) {
      ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
      committed = i + 1;
    }
  });
  auto reader = Open(-1);
  const std::vector<double> q = Row(data_, kRows + 1);
  auto distance = [&](int i) {
    double sum = 0;
    for (int d = 0; d < kDim; ++d)
      sum += (data_[i * kDim + d] - q[d]) * (data_[i * kDim + d] - q[d]);
    return sum;
  };
  // Brute force over the first m rows.
  auto exact = [&](int m) {
    std::vector<std::pair<double, std::uint32_t>> all;
    for (int i = 0; i < m; ++i) all.emplace_back(distance(i), static_cast<std::uint32_t>(i));
    std::sort(all.begin(), all.end());
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < std::min(m, kK); ++i) ids.push_back(all[i].second);
    return ids;
  };
  int searches = 0;
  int wrong = 0;
  while (committed < kRows) {
    const int before = committed;
    reader->MakeActive();
    NearestQuery query(kK, std::make_unique<ObjectPredicate>(*Handle(q, 0)));
    GiSTlist<std::unique_ptr<MTentry>> results;
    Status s = reader->SearchNearest(query, &results);
    const int after = committed;
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::vector<std::uint32_t> ids;
    while (!results.IsEmpty()) ids.push_back(results.PopFront()->Ball().Object().Oid());
    // The writer counts a row once its insertion has returned, so a search
    // may already see the one row committed but not yet counted.
    bool matches = false;
    for (int m = before; m <= std::min(after + 1, kRows) && !matches; ++m) {
      matches = ids == exact(m);
    }
    if (!matches) ++wrong;
    ++searches;
  }
  writer.join();
  EXPECT_EQ(wrong, 0) << "of " << searches << " searches";
  EXPECT_GT(searches, 0);
}

}  // namespace
}  // namespace simdex

namespace simdex {
namespace {

TEST_F(SharedIndex, DamagedDistributionKeepsExactSearchAndNamesTheFix) {
  {
    auto tree = Open(0);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(InsertRow(*tree, data_, i).ok());
  }
  // The first point of the distribution made absurd.
  std::string text = TempDir::Read(dir_.Path("Distribution.dat"));
  const std::size_t first = text.find('\n') + 1;
  text.replace(first, text.find('\n', first) - first, "0 1e308");
  dir_.Write("Distribution.dat", text);
  {
    MetricTree strict;
    EXPECT_TRUE(strict.Open(dir_.Path(""), kVectorA).IsCorruption());
  }
  MetricTree tree;
  tree.SetStatisticsOptional(true);
  ASSERT_TRUE(tree.Open(dir_.Path(""), kVectorA).ok());
  auto search = [&] {
    tree.MakeActive();
    NearestQuery query(3, std::make_unique<ObjectPredicate>(*Handle(Row(data_, 7), 0)));
    GiSTlist<std::unique_ptr<MTentry>> results;
    Status s = tree.SearchNearest(query, &results);
    return s.ok() && results.IsEmpty() ? Status::Corruption("no results") : s;
  };
  EXPECT_TRUE(search().ok());
  tree.SetApproximationMethod(1);
  tree.SetApproximationThresholds({0.5});
  Status s = search();
  EXPECT_EQ(s.code(), Status::Code::kFailedPrecondition);
  EXPECT_NE(s.message().find("run `simdex stats"), std::string::npos) << s.ToString();
  // The statistics pass rewrites the files, and method 1 works again.
  ::testing::internal::CaptureStderr();
  s = tree.GenerateStatistics();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_TRUE(search().ok());
}

}  // namespace
}  // namespace simdex

namespace simdex {
namespace {

// The statistics pass stopped after each of its writes in turn, then the
// process dies or the power fails: every statistics file is whole (its old
// or its new contents), the index still opens, and the pass can run again.
TEST_F(MemoryIndex, StatisticsFilesAreReplacedWholeAtEveryStop) {
  // Every file synced, so that a power loss has a state to go back to.
  fs_ = std::make_shared<MemoryFileSystem>();
  {
    MetricTree tree;
    tree.SetFileSystem(fs_);
    tree.SetSyncMode(SyncMode::kFull);
    ASSERT_TRUE(tree.Create(Dir(), std::sqrt(kDim), kVectorA).ok());
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(InsertRow(tree, data_, i).ok());
  }
  const char* names[] = {MetricTree::kDensityFile, MetricTree::kDistributionFile,
                         MetricTree::kTFile, MetricTree::kTreeStatsFile};
  auto contents = [&](MemoryFileSystem& fs) {
    std::vector<MemoryFileSystem::Bytes> all;
    for (const char* name : names) all.push_back(fs.Contents(MetricTree::FileIn(Dir(), name)));
    return all;
  };
  auto pass = [&](MemoryFileSystem& fs, const std::shared_ptr<MemoryFileSystem>& shared,
                  std::int64_t stop) {
    MetricTree tree;
    tree.SetFileSystem(shared);
    tree.SetSyncMode(SyncMode::kFull);
    tree.SetStatisticsOptional(true);
    Status s = tree.Open(Dir(), kVectorA);
    if (!s.ok()) return s;
    tree.SetStatisticsProgress([](std::int64_t, std::int64_t) {});
    fs.StopAfterWrites(stop);
    return tree.GenerateStatistics();
  };
  // T.dat damaged, so that the pass rewrites all four files.
  ASSERT_TRUE(
      WholeFile::Replace(*fs_, MetricTree::FileIn(Dir(), MetricTree::kTFile), "0 x", true).ok());
  const auto before = contents(*fs_);
  std::shared_ptr<MemoryFileSystem> done = fs_->Copy();
  ASSERT_TRUE(pass(*done, done, -1).ok());
  const auto after = contents(*done);
  for (std::size_t f = 0; f < before.size(); ++f) ASSERT_NE(before[f], after[f]) << names[f];

  for (bool powerLoss : {false, true}) {
    int stops = 0;
    for (std::int64_t k = 0;; ++k) {
      SCOPED_TRACE("stop after " + std::to_string(k) + (powerLoss ? " writes, power loss" : ""));
      std::shared_ptr<MemoryFileSystem> fs = fs_->Copy();
      const Status s = pass(*fs, fs, k);
      if (s.ok()) {
        EXPECT_EQ(contents(*fs), after);
        break;
      }
      ++stops;
      EXPECT_TRUE(s.IsIOError()) << s.ToString();
      if (powerLoss) fs->PowerLoss();
      fs->StopAfterWrites(-1);
      const auto now = contents(*fs);
      for (std::size_t f = 0; f < now.size(); ++f) {
        EXPECT_TRUE(now[f] == before[f] || now[f] == after[f]) << names[f];
      }
      MetricTree reopened;
      reopened.SetFileSystem(fs);
      reopened.SetStatisticsOptional(true);
      ASSERT_TRUE(reopened.Open(Dir(), kVectorA).ok());
      reopened.CloseIndex();
      ASSERT_TRUE(pass(*fs, fs, -1).ok());
      EXPECT_EQ(contents(*fs), after);
      if (HasFailure()) break;
    }
    // Two writes (the temporary file, the rename) for each of four files.
    EXPECT_EQ(stops, 8);
  }
}

}  // namespace
}  // namespace simdex

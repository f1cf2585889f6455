#include "gist/PageCache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gist/PageFile.h"
#include "platform/CostCounters.h"
#include "platform/FaultyFile.h"
#include "platform/PosixFile.h"

namespace simdex {
namespace {

constexpr std::size_t kPage = PageFile::kPageSize;

PageCache::ImageRef Image(unsigned char fill) {
  return std::make_shared<const PageCache::Image>(kPage, std::byte{fill});
}

TEST(PageCache, NeverHoldsMoreThanItsCapacityAndForgetsOnRequest) {
  PageCache cache(8);
  for (int page = 0; page < 100; ++page) {
    cache.Put(page, Image(static_cast<unsigned char>(page)));
    EXPECT_LE(cache.Size(), 8u);
  }
  // Recently used pages stay: the clock passes over referenced ones.
  PageCache::ImageRef kept = cache.Find(99);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ((*kept)[0], std::byte{99});
  cache.Erase(99);
  EXPECT_EQ(cache.Find(99), nullptr);
  // The image a reader holds outlives its eviction.
  EXPECT_EQ((*kept)[kPage - 1], std::byte{99});

  PageCache off(0);
  off.Put(1, Image(1));
  EXPECT_EQ(off.Find(1), nullptr);
  EXPECT_EQ(off.Size(), 0u);
}

TEST(PageCache, RevalidateClearsOnAnotherStampOrAnUnknownOne) {
  PageCache cache(4);
  cache.Revalidate(7);
  cache.Put(1, Image(1));
  cache.Revalidate(7);
  EXPECT_NE(cache.Find(1), nullptr);
  cache.Revalidate(8);
  EXPECT_EQ(cache.Find(1), nullptr);
  cache.Put(1, Image(1));
  cache.Acknowledge(9);
  cache.Revalidate(9);
  EXPECT_NE(cache.Find(1), nullptr);
  cache.Revalidate(0);
  EXPECT_EQ(cache.Find(1), nullptr);
}

class CachedPageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/simdex-pagecache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    SetActiveCounters(&counters_);
  }
  void TearDown() override {
    SetActiveCounters(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string Name() const { return dir_ + "/index"; }
  std::vector<std::byte> Page(unsigned char fill) const {
    return std::vector<std::byte>(kPage, std::byte{fill});
  }

  std::string dir_;
  CostCounters counters_;
};

// Readers of one file in one process share the cache; every read still
// counts as a page read, and only reads that reach the file as physical.
TEST_F(CachedPageFile, OpensOfOneFileShareTheCacheAndCountEveryRead) {
  PageFile writer;
  ASSERT_TRUE(writer.CreateNew(Name()).ok());
  std::int32_t page = 0;
  ASSERT_TRUE(writer.AllocatePage(&page).ok());
  ASSERT_TRUE(writer.WritePage(page, Page(0x5A)).ok());
  ASSERT_NE(writer.Cache(), nullptr);

  PageFile reader;
  ASSERT_TRUE(reader.OpenExisting(Name()).ok());
  EXPECT_EQ(reader.Cache(), writer.Cache());
  counters_ = CostCounters();
  std::vector<std::byte> buffer(kPage);
  ASSERT_TRUE(reader.ReadPage(page, buffer).ok());
  std::span<const std::byte> view;
  PageHold hold;
  ASSERT_TRUE(reader.ReadPageView(page, buffer, &view, &hold).ok());
  EXPECT_EQ(buffer, Page(0x5A));
  EXPECT_EQ(view[0], std::byte{0x5A});
  EXPECT_EQ(counters_.pageReads, 2);
  EXPECT_EQ(counters_.physicalReads, 0);
}

// A write that fails leaves the file's content unknown: the next read of
// that page goes to the file, never to the image cached before.
TEST_F(CachedPageFile, AFailedWriteDropsThePageFromTheCache) {
  auto plan = std::make_shared<FaultyFile::Plan>();
  plan->shareIdentity = true;
  PageFile file(FaultyFile::Wrap(PosixFile::Opener(), plan));
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::int32_t page = 0;
  ASSERT_TRUE(file.AllocatePage(&page).ok());
  ASSERT_TRUE(file.WritePage(page, Page(1)).ok());
  plan->write.okCalls = 0;
  plan->write.effect = FaultyFile::Effect::kShorten;
  plan->write.bytes = 100;  // a torn write: the file holds 100 new bytes
  EXPECT_FALSE(file.WritePage(page, Page(2)).ok());
  plan->write.okCalls = -1;
  counters_ = CostCounters();
  std::vector<std::byte> buffer(kPage);
  ASSERT_TRUE(file.ReadPage(page, buffer).ok());
  EXPECT_EQ(counters_.physicalReads, 1);
  EXPECT_EQ(buffer[0], std::byte{2});
  EXPECT_EQ(buffer[100], std::byte{1});
}

// Another process's write changes the file's stamp: the next operation
// (Revalidate) reads the new content.
TEST_F(CachedPageFile, ChangesByOthersAreSeenAfterRevalidate) {
  PageFile file;
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::int32_t page = 0;
  ASSERT_TRUE(file.AllocatePage(&page).ok());
  ASSERT_TRUE(file.WritePage(page, Page(1)).ok());
  {
    const int fd = ::open(Name().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<std::byte> other = Page(9);
    ASSERT_EQ(::pwrite(fd, other.data(), kPage, static_cast<off_t>(kPage) * page),
              static_cast<ssize_t>(kPage));
    // A modification time of its own, whatever the clock's granularity.
    struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  std::vector<std::byte> buffer(kPage);
  ASSERT_TRUE(file.ReadPage(page, buffer).ok());
  EXPECT_EQ(buffer[0], std::byte{1});  // cached, not yet revalidated
  file.Revalidate();
  ASSERT_TRUE(file.ReadPage(page, buffer).ok());
  EXPECT_EQ(buffer[0], std::byte{9});
}

}  // namespace
}  // namespace simdex

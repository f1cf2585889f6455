/*
 * Runs each PageFile behaviour against a POSIX file in a fresh temporary directory and against an
 * in-memory directory. The tests read and create files around the PageFile through the same
 * opener, and they check the page read and write counters with ExpectCounts, which resets them
 * after each check. A second fixture wraps the memory opener in FaultyFile with a shared plan that
 * makes reads or writes fail or come up short. A standalone test writes pages past 2 GiB on disk.
 * Together they pin down the header layout, the last-in-first-out free list, the error codes and
 * the exact transfer counts the header file documents.
 */
#include "gist/PageFile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/Coding.h"
#include "platform/CostCounters.h"
#include "platform/FaultyFile.h"
#include "platform/MemoryFile.h"
#include "platform/PosixFile.h"

namespace simdex {
namespace {

constexpr std::size_t kPage = PageFile::kPageSize;
// sizeof kMagic is 15, so copies and comparisons made with it include the zero byte that ends the
// magic.
const char kMagic[] = "GiST data file";

// The memcpy is skipped for an empty string, which yields an empty vector, as in the "empty" open
// case.
std::vector<std::byte> Bytes(const std::string& s) {
  std::vector<std::byte> bytes(s.size());
  if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
  return bytes;
}

// Used with offset 15 plus a page start to read the free-list head of the header or of a freed
// page.
std::int32_t Int32At(const std::vector<std::byte>& bytes, std::size_t offset) {
  return DecodeInt32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

// Runs each test on the real file system (true) and in memory (false), with
// fresh active counters.
class PageFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The POSIX run gets its own mkdtemp directory; the memory run gets a new Directory on each
    // SetUp, so a TearDown and SetUp pair always starts with no file.
    if (GetParam()) {
      char pattern[] = "/tmp/simdex-pagefile-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      dir_ = pattern;
      opener_ = PosixFile::Opener();
    } else {
      opener_ = MemoryFile::Opener(std::make_shared<MemoryFile::Directory>());
    }
    // Every PageFile call in a test counts into counters_ until TearDown.
    SetActiveCounters(&counters_);
  }
  void TearDown() override {
    SetActiveCounters(nullptr);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The memory directory takes the bare name; the POSIX run puts the file inside its temporary
  // directory.
  std::string Name() const { return dir_.empty() ? "index" : dir_ + "/index"; }

  // The whole file as it is on disk, read around the page file.
  std::vector<std::byte> FileBytes() const {
    std::unique_ptr<File> file;
    // A second File from the same opener sees the same bytes: the same path on disk, or the same
    // shared Directory in memory.
    EXPECT_TRUE(opener_(Name(), FileMode::kReadWrite, &file).ok());
    std::uint64_t size = 0;
    EXPECT_TRUE(file->Size(&size).ok());
    std::vector<std::byte> bytes(size);
    std::size_t got = 0;
    EXPECT_TRUE(file->ReadAt(0, bytes, &got).ok());
    return bytes;
  }
  void MakeFile(const std::vector<std::byte>& bytes) const {
    std::unique_ptr<File> file;
    // The create is exclusive, so MakeFile must run before anything else creates the file.
    ASSERT_TRUE(opener_(Name(), FileMode::kCreateExclusive, &file).ok());
    ASSERT_TRUE(file->WriteAt(0, bytes).ok());
  }
  void ExpectCounts(std::int32_t reads, std::int32_t writes) {
    EXPECT_EQ(counters_.pageReads, reads);
    EXPECT_EQ(counters_.pageWrites, writes);
    // Resets the counters, so each check covers only the calls made since the previous one.
    counters_ = CostCounters();
  }

  std::string dir_;
  FileOpener opener_;
  CostCounters counters_;
};

TEST_P(PageFileTest, CreateWritesOneHeaderPageUncounted) {
  PageFile file(opener_);
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  EXPECT_TRUE(file.IsFileOpen());
  // The header write of CreateNew is not a counted page write.
  ExpectCounts(0, 0);
  file.CloseFile();
  EXPECT_FALSE(file.IsFileOpen());

  std::vector<std::byte> expected(kPage);
  std::memcpy(expected.data(), kMagic, sizeof kMagic);  // with its zero byte
  EXPECT_EQ(FileBytes(), expected);
}

TEST_P(PageFileTest, CreateLeavesAnExistingFileUntouched) {
  MakeFile(Bytes("precious"));
  PageFile file(opener_);
  // AlreadyExists comes from the first open attempt, so the eight bytes "precious" are never
  // overwritten.
  EXPECT_EQ(file.CreateNew(Name()).code(), Status::Code::kAlreadyExists);
  EXPECT_FALSE(file.IsFileOpen());
  EXPECT_EQ(FileBytes(), Bytes("precious"));
}

TEST_P(PageFileTest, OpenChecksOnlyTheMagic) {
  struct Case {
    const char* what;
    bool exists;
    std::string content;
    Status::Code code;
  };
  const std::string magic(kMagic, sizeof kMagic);
  const Case cases[] = {
      {"missing", false, "", Status::Code::kNotFound},
      {"empty", true, "", Status::Code::kCorruption},
      {"short", true, magic.substr(0, 14), Status::Code::kCorruption},
      {"wrong magic", true, "GiST data filE" + std::string(1, '\0'), Status::Code::kCorruption},
      {"no zero byte", true, "GiST data file!", Status::Code::kCorruption},
      {"magic alone", true, magic, Status::Code::kOk},
      {"magic and anything", true, magic + "whatever follows", Status::Code::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown then SetUp gives each case a fresh directory with no file in it.
    TearDown();
    SetUp();
    if (c.exists) MakeFile(Bytes(c.content));
    PageFile file(opener_);
    EXPECT_EQ(file.OpenExisting(Name()).code(), c.code);
    EXPECT_EQ(file.IsFileOpen() != 0, c.code == Status::Code::kOk);
    // The header read of OpenExisting is not counted, whether or not it succeeds.
    ExpectCounts(0, 0);
  }
}

TEST_P(PageFileTest, AllocationAppendsThenReusesFreedPagesLastInFirstOut) {
  PageFile file(opener_);
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::int32_t page = 0;
  // With the list empty, each allocation appends the page after the last: a one-page file yields
  // 1, then 2, then 3.
  for (std::int32_t expected : {1, 2, 3}) {
    ASSERT_TRUE(file.AllocatePage(&page).ok());
    EXPECT_EQ(page, expected);
    ExpectCounts(1, 0);  // the header read; the appended zero page is not counted
  }
  EXPECT_EQ(FileBytes().size(), 4 * kPage);

  ASSERT_TRUE(file.FreePage(2).ok());
  // Freeing costs one header read and two writes: the header and the freed page.
  ExpectCounts(1, 2);
  ASSERT_TRUE(file.FreePage(3).ok());
  ExpectCounts(1, 2);
  std::vector<std::byte> bytes = FileBytes();
  EXPECT_EQ(Int32At(bytes, 15), 3);  // the header names the last page freed
  for (std::size_t freed : {2, 3}) {
    EXPECT_EQ(std::memcmp(bytes.data() + freed * kPage, kMagic, sizeof kMagic), 0);
  }
  // After freeing 2 then 3, the list runs header to 3 to 2 to 0.
  EXPECT_EQ(Int32At(bytes, 3 * kPage + 15), 2);  // which names the one freed before
  EXPECT_EQ(Int32At(bytes, 2 * kPage + 15), 0);  // which ends the list

  // Pages come back last freed first, each for two reads (header and freed page) and one header
  // write.
  for (std::int32_t expected : {3, 2}) {
    ASSERT_TRUE(file.AllocatePage(&page).ok());
    EXPECT_EQ(page, expected);
    ExpectCounts(2, 1);
  }
  // With the list empty again, the file of 4 pages grows by page 4.
  ASSERT_TRUE(file.AllocatePage(&page).ok());
  EXPECT_EQ(page, 4);
  ExpectCounts(1, 0);
}

TEST_P(PageFileTest, ShortReadIsCountedAndReportedAsTruncation) {
  // Magic, then bytes of 7, 1.5 pages long, so page 1 is only half there.
  std::vector<std::byte> content(kPage + kPage / 2, std::byte{7});
  std::memcpy(content.data(), kMagic, sizeof kMagic);
  MakeFile(content);
  PageFile file(opener_);
  ASSERT_TRUE(file.OpenExisting(Name()).ok());

  std::vector<std::byte> buffer(kPage, std::byte{0xAB});
  // 8192 bytes arrive and the short read is Corruption, still counted as one read.
  EXPECT_TRUE(file.ReadPage(1, buffer).IsCorruption());
  ExpectCounts(1, 0);
  EXPECT_EQ(buffer[kPage / 2 - 1], std::byte{7});
  EXPECT_EQ(buffer[kPage / 2], std::byte{0xAB});  // the rest is left as it was

  std::fill(buffer.begin(), buffer.end(), std::byte{0xAB});
  // Page 9 lies wholly past the end: nothing is read and the buffer keeps its 0xAB bytes.
  EXPECT_TRUE(file.ReadPage(9, buffer).IsCorruption());
  ExpectCounts(1, 0);
  EXPECT_EQ(buffer, std::vector<std::byte>(kPage, std::byte{0xAB}));

  // A length that is not a whole number of pages cannot be appended to.
  std::int32_t page = -1;
  // The header reads fine, but the list is empty and the length of 1.5 pages blocks the append;
  // page is reset to 0.
  EXPECT_TRUE(file.AllocatePage(&page).IsCorruption());
  EXPECT_EQ(page, 0);
}

TEST_P(PageFileTest, CountsClearsItsFreeListAndShrinks) {
  PageFile file(opener_);
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::int32_t page = 0;
  // Pages 1 to 5 are appended, so with the header the file holds 6 pages.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file.AllocatePage(&page).ok());
  ASSERT_TRUE(file.FreePage(4).ok());
  ASSERT_TRUE(file.FreePage(2).ok());
  std::int64_t pages = 0;
  ASSERT_TRUE(file.PageCount(&pages).ok());
  EXPECT_EQ(pages, 6);
  counters_ = CostCounters();
  ASSERT_TRUE(file.ClearFreeList().ok());
  // The list held 2 and 4, so clearing it costs a read and a write.
  ExpectCounts(1, 1);
  EXPECT_EQ(Int32At(FileBytes(), 15), 0);
  ASSERT_TRUE(file.ClearFreeList().ok());
  // Already empty: a read and no write.
  ExpectCounts(1, 0);
  // The range for 6 pages is 2 to 6, so 1 and 7 are refused.
  EXPECT_TRUE(file.Truncate(1).IsInvalidArgument());
  EXPECT_TRUE(file.Truncate(7).IsInvalidArgument());
  ASSERT_TRUE(file.Truncate(3).ok());
  EXPECT_EQ(FileBytes().size(), 3 * kPage);
  // With the list cleared and 3 pages left, the next allocation appends page 3.
  ASSERT_TRUE(file.AllocatePage(&page).ok());
  EXPECT_EQ(page, 3);
  file.CloseFile();
  EXPECT_EQ(file.PageCount(&pages).code(), Status::Code::kFailedPrecondition);
  EXPECT_EQ(file.Truncate(2).code(), Status::Code::kFailedPrecondition);
}

TEST_P(PageFileTest, BadArgumentsAreRefused) {
  PageFile file(opener_);
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::vector<std::byte> buffer(kPage);
  // Reads and writes count every call made while open, refused or not.
  EXPECT_TRUE(file.ReadPage(-1, buffer).IsInvalidArgument());
  EXPECT_TRUE(file.WritePage(std::numeric_limits<std::int32_t>::min(), buffer).IsInvalidArgument());
  EXPECT_TRUE(file.ReadPage(0, std::span(buffer).first(100)).IsInvalidArgument());
  // Two refused reads and one refused write on an open file are all counted.
  ExpectCounts(2, 1);
  // Frees are checked before any transfer.
  EXPECT_TRUE(file.FreePage(0).IsInvalidArgument());
  // The new file holds only the header, so page 1 lies beyond its end.
  EXPECT_TRUE(file.FreePage(1).IsInvalidArgument());  // beyond the end
  ExpectCounts(0, 0);
  EXPECT_EQ(FileBytes().size(), kPage);
}

TEST_P(PageFileTest, ClosedFileDoesNothing) {
  PageFile file(opener_);
  // Round 0 runs on a store never opened, round 1 on one that was created and then closed.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::byte> buffer(kPage);
    std::int32_t page = -1;
    EXPECT_EQ(file.ReadPage(0, buffer).code(), Status::Code::kFailedPrecondition);
    EXPECT_EQ(file.WritePage(0, buffer).code(), Status::Code::kFailedPrecondition);
    EXPECT_EQ(file.AllocatePage(&page).code(), Status::Code::kFailedPrecondition);
    EXPECT_EQ(page, 0);
    EXPECT_EQ(file.FreePage(1).code(), Status::Code::kFailedPrecondition);
    ExpectCounts(0, 0);
    // Second round: closed again after having been open.
    if (round == 0) {
      ASSERT_TRUE(file.CreateNew(Name()).ok());
    }
    file.CloseFile();
  }
  // Only the header written by CreateNew in round 0 reached the file.
  EXPECT_EQ(FileBytes().size(), kPage);
}

TEST_P(PageFileTest, NoActiveCountersCountNothing) {
  // With no active counters, counters_ stays zero even though transfers happen.
  SetActiveCounters(nullptr);
  PageFile file(opener_);
  ASSERT_TRUE(file.CreateNew(Name()).ok());
  std::int32_t page = 0;
  ASSERT_TRUE(file.AllocatePage(&page).ok());
  std::vector<std::byte> buffer(kPage, std::byte{5});
  ASSERT_TRUE(file.WritePage(page, buffer).ok());
  std::vector<std::byte> back(kPage);
  ASSERT_TRUE(file.ReadPage(page, back).ok());
  EXPECT_EQ(back, buffer);
  ExpectCounts(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PageFileTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // Names each instantiation by its file kind instead of the bool
                           // parameter.
                           return p.param ? "Posix" : "Memory";
                         });

// Damaged I/O and damaged files, in memory.
class PageFileFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { SetActiveCounters(&counters_); }
  void TearDown() override { SetActiveCounters(nullptr); }

  std::shared_ptr<MemoryFile::Directory> dir_ = std::make_shared<MemoryFile::Directory>();
  std::shared_ptr<FaultyFile::Plan> plan_ = std::make_shared<FaultyFile::Plan>();
  // dir_ and plan_ are declared above file_, so they exist when it is built; tests change plan_
  // later to inject faults into the same wrapped files.
  PageFile file_{FaultyFile::Wrap(MemoryFile::Opener(dir_), plan_)};
  CostCounters counters_;
};

TEST_F(PageFileFaultTest, FailedHeaderWriteLeavesTheFileClosed) {
  // The shortened header write makes CreateNew return IOError before file_ is set.
  plan_->write = {0, FaultyFile::Effect::kShorten, 100};
  EXPECT_TRUE(file_.CreateNew("index").IsIOError());
  EXPECT_FALSE(file_.IsFileOpen());
}

TEST_F(PageFileFaultTest, WriteFailuresAreReportedAndStillCounted) {
  ASSERT_TRUE(file_.CreateNew("index").ok());
  std::int32_t page = 0;
  ASSERT_TRUE(file_.AllocatePage(&page).ok());
  // From here on every write fails.
  plan_->write = {0, FaultyFile::Effect::kFail, 0};  // the disk is full from now on
  std::vector<std::byte> buffer(kPage);
  EXPECT_TRUE(file_.WritePage(page, buffer).IsIOError());
  EXPECT_EQ(counters_.pageWrites, 1);
  // The list is empty, so AllocatePage tries to append, and that write fails after the header
  // read.
  EXPECT_TRUE(file_.AllocatePage(&page).IsIOError());
  EXPECT_EQ(page, 0);
  // Page 1 exists, so FreePage passes its checks and fails on the header write.
  EXPECT_TRUE(file_.FreePage(1).IsIOError());
}

TEST_F(PageFileFaultTest, ReadFailuresAreReported) {
  ASSERT_TRUE(file_.CreateNew("index").ok());
  std::vector<std::byte> buffer(kPage);
  plan_->read = {0, FaultyFile::Effect::kFail, 0};
  EXPECT_TRUE(file_.ReadPage(0, buffer).IsIOError());
  plan_->read = {0, FaultyFile::Effect::kShorten, 10};
  // A shortened read comes back short, and ReadFromFile reports that as Corruption, not IOError.
  EXPECT_TRUE(file_.ReadPage(0, buffer).IsCorruption());
  std::int32_t page = -1;
  // The header read inside AllocatePage is shortened too, so allocation stops with Corruption and
  // page stays 0.
  EXPECT_TRUE(file_.AllocatePage(&page).IsCorruption());
  EXPECT_EQ(page, 0);
  // Two direct reads plus the header read of AllocatePage, each counted although each failed.
  EXPECT_EQ(counters_.pageReads, 3);
}

// Offsets are 64-bit: pages past 2 GiB (the old limit was page 131071) are
// written, read and appended like any other; the file is sparse.
TEST(PageFileLimit, PagesPastTwoGibibytes) {
  char pattern[] = "/tmp/simdex-pagefile-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  CostCounters counters;
  SetActiveCounters(&counters);
  {
    PageFile file;
    ASSERT_TRUE(file.CreateNew(dir + "/index").ok());
    std::vector<std::byte> page(kPage);
    std::vector<std::byte> back(kPage);
    // Page 131071 is the last whose start fits under 2^31 bytes; 131072 starts exactly at 2^31,
    // and 1000000 far beyond.
    for (std::int32_t n : {131071, 131072, 1000000}) {
      SCOPED_TRACE(n);
      EncodeInt32(reinterpret_cast<unsigned char*>(page.data()) + 100, n);
      ASSERT_TRUE(file.WritePage(n, page).ok());
      ASSERT_TRUE(file.ReadPage(n, back).ok());
      EXPECT_EQ(Int32At(back, 100), n);
    }
    std::int32_t next = 0;
    ASSERT_TRUE(file.AllocatePage(&next).ok());
    // The file now ends after page 1000000, so the append gives 1000001 and a length of 1000002
    // pages.
    EXPECT_EQ(next, 1000001);
    EXPECT_EQ(std::filesystem::file_size(dir + "/index"), 1000002ull * kPage);
    // Freed and taken again through the list, past the old limit too.
    ASSERT_TRUE(file.FreePage(131072).ok());
    ASSERT_TRUE(file.AllocatePage(&next).ok());
    EXPECT_EQ(next, 131072);
  }
  SetActiveCounters(nullptr);
  std::filesystem::remove_all(dir);
}

TEST_F(PageFileFaultTest, DamagedFreeListHeadIsCorruption) {
  ASSERT_TRUE(file_.CreateNew("index").ok());
  for (std::int32_t head : {-5, std::numeric_limits<std::int32_t>::min(), 7}) {
    SCOPED_TRACE(head);
    // The head is written straight into the memory bytes, behind the PageFile's back.
    EncodeInt32(reinterpret_cast<unsigned char*>(dir_->at("index")->data()) + 15, head);
    std::int32_t page = -1;
    // -5 and the int32 minimum fail the range check; 7 passes it but lies beyond the one-page
    // file, so the read of page 7 comes back short and is Corruption.
    EXPECT_TRUE(file_.AllocatePage(&page).IsCorruption());  // 7: beyond the end
    EXPECT_EQ(page, 0);
  }
  // No case got as far as writing the header.
  EXPECT_EQ(counters_.pageWrites, 0);
}

}  // namespace
}  // namespace simdex

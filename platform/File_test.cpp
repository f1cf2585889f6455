/*
 * Runs each File case against both a real temporary directory and a memory directory through one
 * shared opener, then checks that FaultyFile lets a planned number of calls through and faults
 * every later one. The fixture's Name prefixes the temporary directory only for the real kind,
 * since the memory directory takes bare names.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/FaultyFile.h"
#include "platform/MemoryFile.h"
#include "platform/PosixFile.h"

namespace simdex {
namespace {

// Copies the characters of s without the terminating zero, so a written span is exactly strlen(s)
// bytes long.
std::vector<std::byte> Text(const char* s) {
  std::vector<std::byte> bytes(std::strlen(s));
  std::memcpy(bytes.data(), s, bytes.size());
  return bytes;
}

// One kind of file system: a real temporary directory or a memory directory.
class FileKindTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // mkdtemp replaces the six X's in place, so the pattern must be a writable array; a null
      // result stops the test before dir_ is set.
      char pattern[] = "/tmp/simdex-file-XXXXXX";
      ASSERT_NE(::mkdtemp(pattern), nullptr);
      dir_ = pattern;
      opener_ = PosixFile::Opener();
    } else {
      opener_ = MemoryFile::Opener(std::make_shared<MemoryFile::Directory>());
    }
  }
  void TearDown() override {
    // dir_ stays empty for the memory kind, so only a real directory is removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Name(const char* base) const { return dir_.empty() ? base : dir_ + "/" + base; }

  std::string dir_;
  FileOpener opener_;
};

TEST_P(FileKindTest, WritesReadsBackAndStopsAtEnd) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(opener_(Name("f"), FileMode::kCreateExclusive, &file).ok());
  ASSERT_TRUE(file->WriteAt(3, Text("abcdef")).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  // Writing 6 bytes at offset 3 grows the file to 3 + 6 = 9 bytes.
  EXPECT_EQ(size, 9u);

  // A read across the end returns what there is and leaves the rest alone.
  std::vector<std::byte> out(8, std::byte{'x'});
  std::size_t got = 0;
  ASSERT_TRUE(file->ReadAt(5, out, &got).ok());
  // Reading 8 bytes from offset 5 of a 9-byte file yields 9 - 5 = 4 bytes, "cdef", and the last
  // four 'x' stay as they were.
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), out.size()), "cdefxxxx");
  // An offset past the end is not an error; it simply reads 0 bytes.
  ASSERT_TRUE(file->ReadAt(100, out, &got).ok());
  EXPECT_EQ(got, 0u);
  // The gap before the first write reads as zeros.
  ASSERT_TRUE(file->ReadAt(0, std::span(out).first(3), &got).ok());
  EXPECT_EQ(out[0], std::byte{0});
  EXPECT_TRUE(file->Sync().ok());
}

// A rollback sets the file back to its old length, which may be longer than
// the file is now: truncating both cuts and extends with zeros.
TEST_P(FileKindTest, TruncateCutsOrExtendsWithZeros) {
  std::unique_ptr<File> file;
  ASSERT_TRUE(opener_(Name("f"), FileMode::kCreateExclusive, &file).ok());
  ASSERT_TRUE(file->WriteAt(0, Text("abcdef")).ok());
  ASSERT_TRUE(file->Truncate(2).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 2u);
  // What was cut reads as zeros once the file grows again.
  ASSERT_TRUE(file->WriteAt(4, Text("z")).ok());
  std::vector<std::byte> out(5);
  std::size_t got = 0;
  ASSERT_TRUE(file->ReadAt(0, out, &got).ok());
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), out.size()),
            std::string("ab\0\0z", 5));
}

TEST_P(FileKindTest, OpenModesRespectExistence) {
  std::unique_ptr<File> file;
  EXPECT_TRUE(opener_(Name("f"), FileMode::kReadWrite, &file).IsNotFound());
  EXPECT_EQ(file, nullptr);
  ASSERT_TRUE(opener_(Name("f"), FileMode::kCreateExclusive, &file).ok());
  ASSERT_TRUE(file->WriteAt(0, Text("keep")).ok());
  file.reset();
  EXPECT_EQ(opener_(Name("f"), FileMode::kCreateExclusive, &file).code(),
            Status::Code::kAlreadyExists);
  ASSERT_TRUE(opener_(Name("f"), FileMode::kReadWrite, &file).ok());
  std::uint64_t size = 0;
  ASSERT_TRUE(file->Size(&size).ok());
  EXPECT_EQ(size, 4u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileKindTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Posix" : "Memory";
                         });

TEST(FaultyFileTest, FaultsStrikeAfterTheAllowedCallsAndStay) {
  auto dir = std::make_shared<MemoryFile::Directory>();
  auto plan = std::make_shared<FaultyFile::Plan>();
  FileOpener opener = FaultyFile::Wrap(MemoryFile::Opener(dir), plan);
  std::unique_ptr<File> file;
  ASSERT_TRUE(opener("f", FileMode::kCreateExclusive, &file).ok());

  // One write goes through untouched; every later write stores only 2 bytes and then fails.
  plan->write = {1, FaultyFile::Effect::kShorten, 2};
  EXPECT_TRUE(file->WriteAt(0, Text("abcd")).ok());
  EXPECT_TRUE(file->WriteAt(4, Text("efgh")).IsIOError());  // stores "ef", then fails
  EXPECT_TRUE(file->WriteAt(8, Text("ijkl")).IsIOError());  // "ij"
  // The 4 bytes of the first write plus 2 from each shortened write at offsets 4 and 8 end the
  // file at 8 + 2 = 10.
  EXPECT_EQ(dir->at("f")->size(), 10u);

  std::vector<std::byte> out(6);
  std::size_t got = 0;
  // okCalls 0 makes the very next read faulty: 3 of the 6 requested bytes arrive with an ok
  // status.
  plan->read = {0, FaultyFile::Effect::kShorten, 3};
  ASSERT_TRUE(file->ReadAt(0, out, &got).ok());
  EXPECT_EQ(got, 3u);
  plan->read = {0, FaultyFile::Effect::kFail, 0};
  EXPECT_TRUE(file->ReadAt(0, out, &got).IsIOError());
  // A failing read transfers nothing, so got is 0.
  EXPECT_EQ(got, 0u);
  // -1 plans no fault, so the full 6 bytes come back.
  plan->read.okCalls = -1;
  ASSERT_TRUE(file->ReadAt(0, out, &got).ok());
  EXPECT_EQ(got, 6u);
}

}  // namespace
}  // namespace simdex

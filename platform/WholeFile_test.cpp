#include "platform/WholeFile.h"

#include <gtest/gtest.h>

#include "platform/MemoryFileSystem.h"

namespace simdex {
namespace {

// A replacement stopped after each of its writes in turn, then the process
// dies there or the power fails: the file reads as the old or the new
// contents, never as a mix or empty, and a failure is reported.
TEST(WholeFile, ReplaceLeavesTheOldOrTheNewFileAtEveryStop) {
  const std::string oldText = "0 10 1000\n0 0.1\n10 0.1\n";
  const std::string newText = "0 12 1000\n0 0.2\n";
  for (bool powerLoss : {false, true}) {
    int stops = 0;
    for (std::int64_t k = 0;; ++k) {
      SCOPED_TRACE("stop after " + std::to_string(k) + (powerLoss ? " writes, power loss" : ""));
      auto fs = std::make_shared<MemoryFileSystem>();
      ASSERT_TRUE(WholeFile::Replace(*fs, "d/T.dat", oldText, true).ok());
      // A leftover of an earlier crash is replaced too.
      ASSERT_TRUE(WholeFile::Replace(*fs, "d/T.dat.tmp", "junk", true).ok());
      fs->StopAfterWrites(k);
      const Status s = WholeFile::Replace(*fs, "d/T.dat", newText, true);
      if (powerLoss) fs->PowerLoss();
      fs->StopAfterWrites(-1);
      std::string now;
      ASSERT_TRUE(WholeFile::Read(*fs, "d/T.dat", &now).ok());
      if (s.ok()) {
        EXPECT_EQ(now, newText);
        EXPECT_FALSE(fs->Exists("d/T.dat.tmp"));
        break;
      }
      ++stops;
      EXPECT_EQ(s.code(), Status::Code::kIOError);
      EXPECT_NE(s.message().find("cannot write d/T.dat"), std::string::npos) << s.ToString();
      EXPECT_TRUE(now == oldText || now == newText) << now;
      // The next replacement goes through whatever was left.
      ASSERT_TRUE(WholeFile::Replace(*fs, "d/T.dat", newText, true).ok());
      ASSERT_TRUE(WholeFile::Read(*fs, "d/T.dat", &now).ok());
      EXPECT_EQ(now, newText);
    }
    // Remove, write, rename: three writes that can stop it.
    EXPECT_EQ(stops, 3);
  }
}

TEST(WholeFile, ReadsWholeFilesAndNamesMissingOnes) {
  auto fs = std::make_shared<MemoryFileSystem>();
  std::string text = "stale";
  EXPECT_TRUE(WholeFile::Read(*fs, "none", &text).IsNotFound());
  EXPECT_EQ(text, "");
  ASSERT_TRUE(WholeFile::Replace(*fs, "empty", "", false).ok());
  ASSERT_TRUE(WholeFile::Read(*fs, "empty", &text).ok());
  EXPECT_EQ(text, "");
  const std::string big(40000, 'x');
  ASSERT_TRUE(WholeFile::Replace(*fs, "big", big, false).ok());
  ASSERT_TRUE(WholeFile::Read(*fs, "big", &text).ok());
  EXPECT_EQ(text, big);
}

}  // namespace
}  // namespace simdex

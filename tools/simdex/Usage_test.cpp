// The command's own surface: help, unknown commands and options.
#include <gtest/gtest.h>

#include "tools/simdex/ToolRunner_test.h"

namespace simdex::cli {
namespace {

// Exit code 2 marks bad usage: both no arguments at all and an unknown command get it, while
// --help succeeds with 0.
TEST(Usage, HelpListsCommandsAndBadUsageExitsWithTwo) {
  ToolRun help = RunTool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("simdex"), std::string::npos);
  EXPECT_EQ(RunTool({}).exitCode, 2);
  EXPECT_EQ(RunTool({"no-such-command"}).exitCode, 2);
}

TEST(Usage, HelpCommandVersionAndOneLineErrors) {
  ToolRun help = RunTool({"help", "knn"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("--query-format"), std::string::npos) << help.out;
  // `help knn` and `knn --help` must print the same text.
  EXPECT_EQ(help.out, RunTool({"knn", "--help"}).out);
  EXPECT_NE(RunTool({"help"}).out.find("eval"), std::string::npos);
  ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // rfind from position 0 checks that the output starts with "simdex 1.".
  EXPECT_EQ(version.out.rfind("simdex 1.", 0), 0u) << version.out;
  ToolRun unknown = RunTool({"help", "nothing"});
  EXPECT_EQ(unknown.exitCode, 2);
  // The error is one line naming the subcommand and pointing at `simdex help`.
  EXPECT_EQ(unknown.err, "simdex help: no command 'nothing' (see `simdex help`)\n");
}

}  // namespace
}  // namespace simdex::cli

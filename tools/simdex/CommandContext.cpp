/*
 * Ends a subcommand: a failure or usage error is printed on standard error and recorded in
 * exitCode, and a later call overwrites it.
 */
#include "tools/simdex/CommandContext.h"

#include <cstdio>

namespace simdex::cli {

void CommandContext::Finish(const std::string& command, const Status& s) {
  if (s.ok()) return;
  std::fprintf(stderr, "simdex %s: %s\n", command.c_str(), s.ToString().c_str());
  exitCode = 1;
}

void CommandContext::UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "simdex %s: %s (see `simdex help %s`)\n", command.c_str(), message.c_str(),
               command.c_str());
  exitCode = 2;
}

}  // namespace simdex::cli

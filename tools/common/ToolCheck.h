#pragma once
// An invariant of the tools' own code (never the user's input): when it does
// not hold the program stops, naming it. Kept in release builds.
#include <cstdio>
#include <cstdlib>

#define SIMDEX_TOOL_CHECK(cond, text)                                                             \
  do {                                                                                            \
    if (!(cond)) {                                                                                \
      std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, __FILE__, __LINE__); \
      std::fflush(stderr);                                                                        \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)

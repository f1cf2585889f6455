#pragma once
// One result of a search and what a search cost, as the commands print them.
#include <cstdint>
#include <string>

namespace simdex::cli {

struct SearchHit {
  std::uint32_t id;
  double distance;
  // The stored object as text, for classes whose objects read as text
  // (strings, bit codes in hex); empty otherwise.
  std::string text;
};

// Counters of one operation.
struct SearchCost {
  std::int64_t distances = 0;
  std::int64_t reads = 0;
  std::int64_t writes = 0;
  // The reads that went to the file (the others came from the page cache).
  std::int64_t fileReads = 0;
};

}  // namespace simdex::cli

#pragma once
// One result of a search, as the commands print them.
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

}  // namespace simdex::cli

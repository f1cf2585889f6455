// The registry file from any bytes: parsing never crashes, and what parses
// writes back to a text that parses to the same text again.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/RegistryKey.h"

using namespace simdex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RegistryKey root;
  if (!RegistryKey::Parse(text, "fuzz", &root).ok()) return 0;
  const std::string written = root.Serialize();
  RegistryKey again;
  if (!RegistryKey::Parse(written, "fuzz", &again).ok()) std::abort();
  if (again.Serialize() != written) std::abort();
  return 0;
}

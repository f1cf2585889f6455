/*
 * Computes CRC32C over a byte span, either with the SSE4.2 instruction when the processor has it
 * or with slicing-by-eight tables built on first use. Crc32c inverts the incoming value before the
 * pass and the result after it, so passing one call's result as the next call's crc continues the
 * same checksum.
 */
#include "platform/Crc32c.h"

#include <array>
#include <cstring>

namespace simdex {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // Castagnoli, reflected

// Eight tables of 256 entries for eight bytes per step (slicing by eight).
struct Tables {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  Tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Bitwise reflected CRC of the single byte i.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Table s advances table s-1's entry by one more zero byte, so a byte can be looked up by
      // how far it sits from the end of an 8-byte step.
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const Tables& Table() {
  static const Tables tables;
  return tables;
}

std::uint32_t Portable(const unsigned char* p, std::size_t n, std::uint32_t c) {
  const auto& t = Table().t;
  while (n >= 8) {
    // The running CRC folds into the first four bytes, read little-endian; the last four bytes go
    // straight to their tables.
    std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                            std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
        t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t Hardware(const unsigned char* p, std::size_t n,
                                                         std::uint32_t c) {
  std::uint64_t c64 = c;
  while (n >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86 is little-endian, as the checksum wants
    c64 = __builtin_ia32_crc32di(c64, word);
    p += 8;
    n -= 8;
  }
  c = static_cast<std::uint32_t>(c64);
  while (n-- > 0) c = __builtin_ia32_crc32qi(c, *p++);
  return c;
}

bool HasHardware() {
  // The CPU check runs once; later calls reuse its answer.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::span<const std::byte> data, std::uint32_t crc) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Starting from 0 makes the register all ones, the standard CRC32C initial value.
  std::uint32_t c = ~crc;
#if defined(__x86_64__)
  if (HasHardware()) return ~Hardware(p, data.size(), c);
#endif
  return ~Portable(p, data.size(), c);
}

}  // namespace simdex

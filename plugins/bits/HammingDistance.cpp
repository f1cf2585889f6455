/*
 * Counts the differing bits of two equal-length byte codes and builds the ByteClass that makes
 * this count the family's distance. The batch form applies the same count to candidates laid out
 * at a fixed stride, so it returns exactly what single calls would.
 */
#include "plugins/bits/HammingDistance.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "plugins/bits/BitClasses.h"

namespace simdex::bits {

double HammingDistance(const void* context, const unsigned char* a, const unsigned char* b) {
  const int bytes = static_cast<const ByteClass*>(context)->size;
  int differing = 0;
  int i = 0;
  // memcpy loads 8-byte words without needing the buffers to be aligned. The tail loop takes any
  // bytes left over; with 72 bits that is 9 bytes, so one word and then one byte.
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    differing += std::popcount(x ^ y);
  }
  for (; i < bytes; ++i) differing += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return differing;
}

void HammingBatch(const void* context, const unsigned char* a, const unsigned char* b,
                  std::size_t stride, std::size_t count, double* out) {
  // Candidate c starts c × stride bytes after b; out needs room for count results.
  for (std::size_t c = 0; c < count; ++c) out[c] = HammingDistance(context, a, b + c * stride);
}

ByteClass MakeByteClass(int bitCount) {
  ByteClass c;
  c.size = bitCount / 8;
  c.count = bitCount;
  c.distance = &HammingDistance;
  c.batch = &HammingBatch;
  c.classInterface = kClassInterface;
  return c;
}

}  // namespace simdex::bits

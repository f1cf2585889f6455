#pragma once
// The Hamming distance of the bit-code family (BitClasses.h) on compressed
// forms, and its ByteClass.
#include "plugins/kit/ByteObject.h"

namespace simdex::bits {

// The number of bits in which the two codes differ (an integer, so the
// order of the count does not matter).
double HammingDistance(const void* context, const unsigned char* a, const unsigned char* b);
void HammingBatch(const void* context, const unsigned char* a, const unsigned char* b,
                  std::size_t stride, std::size_t count, double* out);

// The class of B bits: size B / 8, count B.
ByteClass MakeByteClass(int bitCount);

}  // namespace simdex::bits

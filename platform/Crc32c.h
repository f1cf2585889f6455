#pragma once
// CRC32C (Castagnoli polynomial, reflected, as iSCSI and ext4 use it) of a
// byte range. Uses the processor's CRC instruction when it has one.
#include <cstddef>
#include <cstdint>
#include <span>

namespace simdex {

// The checksum of data continuing from crc (0 for a fresh start):
// Crc32c(b, Crc32c(a)) == Crc32c(a followed by b).
std::uint32_t Crc32c(std::span<const std::byte> data, std::uint32_t crc = 0);

}  // namespace simdex

/*
 * Writes and reads little-endian integers and doubles one byte at a time, so the byte order in the
 * files does not depend on the host's.
 */
#pragma once
// Little-endian numbers in the bytes of the files the command reads and
// writes (.fvecs, .ivecs, .npy, raw doubles).
#include <bit>
#include <cstdint>

namespace simdex::cli {

inline void EncodeFixed16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

inline std::uint16_t DecodeFixed16(const unsigned char* p) {
  // The bytes are promoted to int before the shift, so p[1] << 8 keeps its bits, and the cast to
  // 16 bits drops nothing.
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline void EncodeFixed32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint32_t DecodeFixed32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void EncodeFixed64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline std::uint64_t DecodeFixed64(const unsigned char* p) {
  std::uint64_t v = 0;
  // Starts at the last byte and shifts it upward, so p[7] ends up as the top byte: bytes 01 00 00
  // 00 00 00 00 00 decode to 1.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void EncodeInt32(unsigned char* p, std::int32_t v) {
  EncodeFixed32(p, static_cast<std::uint32_t>(v));
}

inline std::int32_t DecodeInt32(const unsigned char* p) {
  return static_cast<std::int32_t>(DecodeFixed32(p));
}

inline void EncodeDouble(unsigned char* p, double v) {
  // bit_cast keeps the double's bit pattern unchanged, so DecodeDouble returns the same bits that
  // were stored.
  EncodeFixed64(p, std::bit_cast<std::uint64_t>(v));
}

inline double DecodeDouble(const unsigned char* p) {
  return std::bit_cast<double>(DecodeFixed64(p));
}

}  // namespace simdex::cli

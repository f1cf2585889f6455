#pragma once
// The bit-code class family: codes of B bits (B a multiple of 8 from 64 to
// 4096) under the Hamming distance (the number of differing bits), one class
// per B, served by the module SimdexBits.
//
// Class identifier: member 1 << 40 | B of the family base
// {40C98680-8F17-4325-B063-000000000000}; B = 256 is
// {40C98680-8F17-4325-B063-010000000100}. ProgID "Simdex.Bits.Hamming.<B>".
//
// Compressed form: the B / 8 bytes of the code, first byte first. Distances
// never exceed B, the maximum distance of every index of the class.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ClassFamily.h"
#include "platform/Guid.h"

#define SIMDEX_CLSID_BITS_FAMILY_TEXT "{40C98680-8F17-4325-B063-000000000000}"
#define SIMDEX_IID_IBITSOBJECT_TEXT "{875EE29B-C6E4-462F-B0D4-F3FA1A89426C}"
#define SIMDEX_LIBID_BITSLIB_TEXT "{06D5A4E7-0530-4E21-B372-43F76469867C}"

namespace simdex::bits {

inline constexpr CLSID kFamilyBase = GuidLiteral(SIMDEX_CLSID_BITS_FAMILY_TEXT);
inline constexpr IID kClassInterface = GuidLiteral(SIMDEX_IID_IBITSOBJECT_TEXT);
inline constexpr const char* kFamilyProgId = "Simdex.Bits";
inline constexpr int kMinBits = 64;
inline constexpr int kMaxBits = 4096;

inline std::string Decimal(long long n) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", n);
  return text;
}

// Empty when B is served, else why not.
inline std::string CheckBits(long long b) {
  if (b < kMinBits || b > kMaxBits || b % 8 != 0) {
    return "codes of " + Decimal(b) + " bits: the bit count must be a multiple of 8 from " +
           Decimal(kMinBits) + " to " + Decimal(kMaxBits);
  }
  return "";
}

inline std::uint64_t MemberOf(int b) {
  return (std::uint64_t{1} << 40) | static_cast<std::uint32_t>(b);
}

inline std::optional<int> FromMember(std::uint64_t member) {
  if ((member >> 32) != (std::uint64_t{1} << 8)) return std::nullopt;
  const auto b = static_cast<long long>(member & 0xffffffffu);
  if (!CheckBits(b).empty()) return std::nullopt;
  return static_cast<int>(b);
}

inline CLSID ClassId(int b) { return ClassFamilyId(kFamilyBase, MemberOf(b)); }

inline std::optional<int> FromClassId(const CLSID& clsid) {
  if (ClassFamilyBase(clsid) != kFamilyBase) return std::nullopt;
  return FromMember(ClassFamilyMember(clsid));
}

inline std::string MemberName(int b) { return "Hamming." + Decimal(b); }
inline std::string ProgId(int b) { return std::string(kFamilyProgId) + "." + MemberName(b); }

inline bool ParseMemberName(std::string_view name, int* b, std::string* why) {
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) {
    *why = "expected METRIC.BITS, e.g. Hamming.256";
    return false;
  }
  std::string metric(name.substr(0, dot));
  for (char& c : metric)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (metric != "hamming") {
    *why = "unknown metric '" + std::string(name.substr(0, dot)) + "' (bit codes know Hamming)";
    return false;
  }
  const std::string_view digits = name.substr(dot + 1);
  long long value = 0;
  bool ok = !digits.empty() && digits.size() <= 9;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok) {
    *why = "the bit count '" + std::string(digits) + "' is not a whole number";
    return false;
  }
  *why = CheckBits(value);
  if (!why->empty()) return false;
  *b = static_cast<int>(value);
  return true;
}

}  // namespace simdex::bits

#pragma once
// The string class family: UTF-8 strings of at most L bytes under the
// Levenshtein distance over code points (insertions, deletions and
// substitutions of one code point cost 1), one class per bound L, served by
// the module SimdexString.
//
// Class identifier: member 1 << 40 | L of the family base
// {E64FF118-185C-4AD0-99CF-000000000000}; L = 64 is
// {E64FF118-185C-4AD0-99CF-010000000040}. ProgID "Simdex.String.Edit.<L>".
// L runs from 1 to 1024 (the distance works in fixed buffers of L code
// points, without allocating).
//
// Compressed form, L + 2 bytes: the string's byte length n (16 bits,
// little-endian), its n bytes, then L - n zero bytes. Distances never
// exceed L, the maximum distance of every index of the class.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ClassFamily.h"
#include "platform/Guid.h"

#define SIMDEX_CLSID_STRING_FAMILY_TEXT "{E64FF118-185C-4AD0-99CF-000000000000}"
#define SIMDEX_IID_ISTRINGOBJECT_TEXT "{DC27795F-32ED-48E4-A73C-6043A3EDD99C}"
#define SIMDEX_LIBID_STRINGLIB_TEXT "{20EE7108-8C92-4EF0-81E9-27B422AF3EF9}"

namespace simdex::text {

inline constexpr CLSID kFamilyBase = GuidLiteral(SIMDEX_CLSID_STRING_FAMILY_TEXT);
inline constexpr IID kClassInterface = GuidLiteral(SIMDEX_IID_ISTRINGOBJECT_TEXT);
inline constexpr const char* kFamilyProgId = "Simdex.String";
inline constexpr int kMaxLength = 1024;
inline constexpr int kLengthPrefix = 2;

inline std::string Decimal(long long n) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", n);
  return text;
}

// Empty when L is a bound the family serves, else why not.
inline std::string CheckMaxLength(long long length) {
  if (length < 1 || length > kMaxLength) {
    return "maximum length " + Decimal(length) + " is outside 1 to " + Decimal(kMaxLength) +
           " bytes";
  }
  return "";
}

inline std::uint64_t MemberOf(int maxLength) {
  return (std::uint64_t{1} << 40) | static_cast<std::uint32_t>(maxLength);
}

// The bound L of a member, when served.
inline std::optional<int> FromMember(std::uint64_t member) {
  if ((member >> 32) != (std::uint64_t{1} << 8)) return std::nullopt;
  const auto length = static_cast<long long>(member & 0xffffffffu);
  if (!CheckMaxLength(length).empty()) return std::nullopt;
  return static_cast<int>(length);
}

inline CLSID ClassId(int maxLength) { return ClassFamilyId(kFamilyBase, MemberOf(maxLength)); }

inline std::optional<int> FromClassId(const CLSID& clsid) {
  if (ClassFamilyBase(clsid) != kFamilyBase) return std::nullopt;
  return FromMember(ClassFamilyMember(clsid));
}

inline std::string MemberName(int maxLength) { return "Edit." + Decimal(maxLength); }
inline std::string ProgId(int maxLength) {
  return std::string(kFamilyProgId) + "." + MemberName(maxLength);
}

// "Edit.<L>" (metric in any case).
inline bool ParseMemberName(std::string_view name, int* maxLength, std::string* why) {
  const std::size_t dot = name.find('.');
  std::string metric(name.substr(0, dot));
  for (char& c : metric)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (dot == std::string_view::npos) {
    *why = "expected METRIC.MAXLENGTH, e.g. Edit.64";
    return false;
  }
  if (metric != "edit") {
    *why = "unknown metric '" + std::string(name.substr(0, dot)) + "' (strings know Edit)";
    return false;
  }
  const std::string_view digits = name.substr(dot + 1);
  long long length = 0;
  bool ok = !digits.empty() && digits.size() <= 9;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) length = length * 10 + (c - '0');
  }
  if (!ok) {
    *why = "the maximum length '" + std::string(digits) + "' is not a whole number";
    return false;
  }
  *why = CheckMaxLength(length);
  if (!why->empty()) return false;
  *maxLength = static_cast<int>(length);
  return true;
}

// Where the first malformed UTF-8 sequence of s starts, or npos.
inline std::size_t InvalidUtf8At(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return i;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return i;  // cut short
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return i;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return std::string_view::npos;
}

}  // namespace simdex::text

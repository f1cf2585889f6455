#pragma once
// The vector class family: vectors of D float32 or float64 values under the
// L2, L1, L-infinity or angular distance, one class per (metric, element
// type, dimension), all served by the module SimdexVector.
//
// Class identifier: member (metric, type, D) of the family base
// {36E23893-8DC0-4FE0-91FA-000000000000} (platform/ClassFamily.h), the
// member number being metric << 40 | type << 32 | D, so the last twelve hex
// digits read MMTTDDDDDDDD: L2 float32 128-d is
// {36E23893-8DC0-4FE0-91FA-010100000080}. These identifiers never change.
// ProgID: "Simdex.Vector.<metric>.<type>.<D>", e.g. "Simdex.Vector.L2.F32.128"
// (metric and type are matched without regard to case).
//
// Compressed form: the D values in index order, little-endian IEEE float32
// (4 bytes each) or float64 (8 bytes each), nothing else.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ClassFamily.h"
#include "platform/Guid.h"
#include "plugins/kit/PageLimits.h"

#define SIMDEX_CLSID_VECTOR_FAMILY_TEXT "{36E23893-8DC0-4FE0-91FA-000000000000}"
#define SIMDEX_IID_IVECTOROBJECT_TEXT "{E3AE7482-9FC9-4F06-AD8D-5A718E77C88B}"
#define SIMDEX_LIBID_VECTORLIB_TEXT "{4BED3144-E006-4A3A-8E5C-72003587DFB0}"

namespace simdex::vector {

inline constexpr CLSID kFamilyBase = GuidLiteral(SIMDEX_CLSID_VECTOR_FAMILY_TEXT);
inline constexpr IID kClassInterface = GuidLiteral(SIMDEX_IID_IVECTOROBJECT_TEXT);
inline constexpr const char* kFamilyProgId = "Simdex.Vector";

enum class Metric : std::uint8_t { kL2 = 1, kL1 = 2, kLinf = 3, kAngular = 4 };
enum class ElementType : std::uint8_t { kF32 = 1, kF64 = 2 };

struct VectorClass {
  Metric metric = Metric::kL2;
  ElementType type = ElementType::kF64;
  int dimension = 0;
};

inline int ElementBytes(ElementType t) { return t == ElementType::kF32 ? 4 : 8; }

// The largest dimension whose vectors fit two to an index page.
inline int MaxDimension(ElementType t) { return kMaxCompressedSize / ElementBytes(t); }

inline const char* MetricName(Metric m) {
  switch (m) {
    case Metric::kL2:
      return "L2";
    case Metric::kL1:
      return "L1";
    case Metric::kLinf:
      return "Linf";
    case Metric::kAngular:
      return "Angular";
  }
  return "?";
}

inline const char* TypeName(ElementType t) { return t == ElementType::kF32 ? "F32" : "F64"; }

namespace detail {
// Decimal text of n (std::to_string would export a symbol from the module).
inline std::string Decimal(long long n) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", n);
  return text;
}
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace detail

// "l2", "L1", "linf", "angular" (any case).
inline std::optional<Metric> ParseMetric(std::string_view text) {
  const std::string t = detail::Lower(text);
  if (t == "l2") return Metric::kL2;
  if (t == "l1") return Metric::kL1;
  if (t == "linf") return Metric::kLinf;
  if (t == "angular") return Metric::kAngular;
  return std::nullopt;
}

inline std::optional<ElementType> ParseType(std::string_view text) {
  const std::string t = detail::Lower(text);
  if (t == "f32") return ElementType::kF32;
  if (t == "f64") return ElementType::kF64;
  return std::nullopt;
}

// Empty when c is a class of the family, else why not.
inline std::string CheckClass(const VectorClass& c) {
  if (c.dimension < 1 || c.dimension > MaxDimension(c.type)) {
    return "dimension " + detail::Decimal(c.dimension) + " is outside 1 to " +
           detail::Decimal(MaxDimension(c.type)) + ", the largest whose " +
           (c.type == ElementType::kF32 ? "float32" : "float64") +
           " vectors fit two to a 16384-byte index page";
  }
  return "";
}

inline std::uint64_t MemberOf(const VectorClass& c) {
  return (std::uint64_t{static_cast<std::uint8_t>(c.metric)} << 40) |
         (std::uint64_t{static_cast<std::uint8_t>(c.type)} << 32) |
         static_cast<std::uint32_t>(c.dimension);
}

inline std::optional<VectorClass> FromMember(std::uint64_t member) {
  const auto metric = static_cast<std::uint8_t>(member >> 40);
  const auto type = static_cast<std::uint8_t>(member >> 32);
  const auto dimension = static_cast<std::uint32_t>(member);
  if (metric < 1 || metric > 4 || type < 1 || type > 2 || dimension > 1u << 30) return std::nullopt;
  VectorClass c{static_cast<Metric>(metric), static_cast<ElementType>(type),
                static_cast<int>(dimension)};
  if (!CheckClass(c).empty()) return std::nullopt;
  return c;
}

inline CLSID ClassId(const VectorClass& c) { return ClassFamilyId(kFamilyBase, MemberOf(c)); }

// The class of clsid, when it is a member of this family that is served.
inline std::optional<VectorClass> FromClassId(const CLSID& clsid) {
  if (ClassFamilyBase(clsid) != kFamilyBase) return std::nullopt;
  return FromMember(ClassFamilyMember(clsid));
}

// "L2.F32.128".
inline std::string MemberName(const VectorClass& c) {
  return std::string(MetricName(c.metric)) + "." + TypeName(c.type) + "." +
         detail::Decimal(c.dimension);
}

// "Simdex.Vector.L2.F32.128".
inline std::string ProgId(const VectorClass& c) {
  return std::string(kFamilyProgId) + "." + MemberName(c);
}

// Parses a member name "METRIC.TYPE.D"; false with the reason otherwise.
inline bool ParseMemberName(std::string_view name, VectorClass* out, std::string* why) {
  const std::size_t a = name.find('.');
  const std::size_t b = a == std::string_view::npos ? a : name.find('.', a + 1);
  if (b == std::string_view::npos || name.find('.', b + 1) != std::string_view::npos) {
    *why = "expected METRIC.TYPE.DIMENSION, e.g. L2.F32.128";
    return false;
  }
  const auto metric = ParseMetric(name.substr(0, a));
  if (!metric) {
    *why = "unknown metric '" + std::string(name.substr(0, a)) + "' (L2, L1, Linf or Angular)";
    return false;
  }
  const auto type = ParseType(name.substr(a + 1, b - a - 1));
  if (!type) {
    *why = "unknown element type '" + std::string(name.substr(a + 1, b - a - 1)) + "' (F32 or F64)";
    return false;
  }
  const std::string_view digits = name.substr(b + 1);
  long long dimension = 0;
  bool ok = !digits.empty() && digits.size() <= 9;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    if (ok) dimension = dimension * 10 + (c - '0');
  }
  if (!ok) {
    *why = "the dimension '" + std::string(digits) + "' is not a whole number";
    return false;
  }
  VectorClass c{*metric, *type, static_cast<int>(dimension)};
  *why = CheckClass(c);
  if (!why->empty()) return false;
  *out = c;
  return true;
}

}  // namespace simdex::vector

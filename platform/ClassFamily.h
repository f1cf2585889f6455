#pragma once
// Class families: one registered class identifier that stands for many
// classes, so that a module can serve, say, vectors of every dimension
// without one registry entry per dimension.
//
// Identifiers. A family's base identifier ends in six zero bytes (the last
// twelve hex digits of its text form). Its members are the identifiers that
// differ from the base only in those six bytes, the member number (48 bits,
// big-endian, so the text form shows it: "{36E23893-8DC0-4FE0-91FA-010100000080}"
// is member 0x010100000080 of the base "{36E23893-8DC0-4FE0-91FA-000000000000}").
// Member 0 is the base itself.
//
// Registration. The module registers the base like any class, plus an empty
// subkey "ClassFamily" below both the base's CLSID key and the family's
// ProgID key:
//   CLSID\{base}\ClassFamily, CLSID\{base}\InprocServer32 = module path
//   <FamilyProgID>\CLSID = {base}, <FamilyProgID>\ClassFamily
//
// Lookup (platform/Activation.cpp).
// - Creating an object of a class that has no key of its own, when the key
//   of its family's base is marked "ClassFamily": the base's module is loaded
//   and its DllGetClassObject is asked for the full member identifier; the
//   module answers a factory for that member, or CLASS_E_CLASSNOTAVAILABLE
//   for a member it does not serve.
// - CLSIDFromProgID of "<FamilyProgID>.<member name>" (no key of its own):
//   the longest dotted prefix whose key is marked "ClassFamily" names the
//   family; the factory of its base answers IClassFamily, whose
//   ClassFromName turns the rest of the text into the member's identifier.
#include <cstdint>

#include "platform/Guid.h"
#include "platform/InterfaceId.h"
#include "platform/Unknown.h"

inline constexpr IID IID_IClassFamily =
    simdex::GuidLiteral("{1A389546-7FA9-492D-BCC1-211C5C92169E}");

// Answered by the class factory of a family's base identifier.
struct IClassFamily : IUnknown {
  // The identifier of the member called `name` (the text after the family's
  // ProgID and a dot, e.g. "L2.F32.128"). A name the family does not know
  // gives E_INVALIDARG and, in `message` (messageSize bytes, always
  // terminated), why.
  virtual HRESULT ClassFromName(const char* name, CLSID* clsid, char* message, int messageSize) = 0;
  // The member name of clsid into `name` (nameSize bytes, terminated).
  // CLASS_E_CLASSNOTAVAILABLE for an identifier the family does not serve,
  // E_INVALIDARG when nameSize is too small.
  virtual HRESULT NameFromClass(REFCLSID clsid, char* name, int nameSize) = 0;

 protected:
  ~IClassFamily() = default;
};

template <>
struct simdex::InterfaceId<IClassFamily> {
  static constexpr const IID& value = IID_IClassFamily;
};

namespace simdex {

// Bits of the member number.
inline constexpr int kClassFamilyMemberBits = 48;
inline constexpr std::uint64_t kClassFamilyMemberMask = (std::uint64_t{1} << 48) - 1;

// clsid with its member number cleared: the base of its family (if any).
constexpr CLSID ClassFamilyBase(const CLSID& clsid) {
  CLSID base = clsid;
  for (int i = 2; i < 8; ++i) base.Data4[i] = 0;
  return base;
}

constexpr std::uint64_t ClassFamilyMember(const CLSID& clsid) {
  std::uint64_t member = 0;
  for (int i = 2; i < 8; ++i) member = (member << 8) | clsid.Data4[i];
  return member;
}

// The identifier of member `member` (its low 48 bits) of the family `base`.
constexpr CLSID ClassFamilyId(const CLSID& base, std::uint64_t member) {
  CLSID id = ClassFamilyBase(base);
  for (int i = 7; i >= 2; --i) {
    id.Data4[i] = static_cast<std::uint8_t>(member & 0xff);
    member >>= 8;
  }
  return id;
}

}  // namespace simdex

// SimdexBits.so: the bit-code class family (BitClasses.h), one module
// serving every bit count by class identifier.
#include <string>
#include <string_view>

#include "platform/FamilyModule.h"
#include "plugins/bits/BitClasses.h"
#include "plugins/bits/HammingDistance.h"
#include "plugins/kit/ByteObject.h"
#include "plugins/kit/FamilyScripts.h"

namespace {

// Traits that SIMDEX_FAMILY_MODULE reads, turning a family member number into a ByteClass and
// converting between member numbers and member names.
struct BitsFamily {
  using Class = simdex::ByteClass;
  using Object = simdex::ByteObject;

  // Refuses any member that FromMember refuses, such as one whose high bits differ from MemberOf's
  // or whose bit count is 100; the caller then has no class to build.
  static bool Decode(std::uint64_t member, Class* out) {
    auto bitCount = simdex::bits::FromMember(member);
    if (!bitCount) return false;
    *out = simdex::bits::MakeByteClass(*bitCount);
    return true;
  }
  // For example, "hamming.256" (the metric is matched in any case) becomes MemberOf(256); on
  // failure, why holds ParseMemberName's message.
  static bool FromName(std::string_view name, std::uint64_t* member, std::string* why) {
    int bitCount = 0;
    if (!simdex::bits::ParseMemberName(name, &bitCount, why)) return false;
    *member = simdex::bits::MemberOf(bitCount);
    return true;
  }
  static std::string Name(std::uint64_t member) {
    return simdex::bits::MemberName(*simdex::bits::FromMember(member));
  }
};

SIMDEX_FAMILY_RESOURCES(kResources, "SimdexBits", "Simdex.Bits", "BitsObject", "IBitsObject",
                        "SimdexBitsLib", SIMDEX_CLSID_BITS_FAMILY_TEXT, SIMDEX_IID_IBITSOBJECT_TEXT,
                        SIMDEX_LIBID_BITSLIB_TEXT);

}  // namespace

SIMDEX_FAMILY_MODULE(BitsFamily, simdex::bits::kFamilyBase, kResources)

// SimdexString.so: the string class family (StringClasses.h), one module
// serving every length bound by class identifier.
#include <string>
#include <string_view>

#include "platform/FamilyModule.h"
#include "plugins/kit/ByteObject.h"
#include "plugins/kit/FamilyScripts.h"
#include "plugins/text/EditDistance.h"
#include "plugins/text/StringClasses.h"

namespace {

// Adapts the family to the module macro: Decode turns a member number into the ByteClass it
// serves, while FromName and Name convert between member numbers and names such as "Edit.64".
struct StringFamily {
  using Class = simdex::ByteClass;
  using Object = simdex::ByteObject;

  // False for any member other than 1 << 40 | L with L in 1 to 1024, so unserved members yield no
  // class.
  static bool Decode(std::uint64_t member, Class* out) {
    auto length = simdex::text::FromMember(member);
    if (!length) return false;
    *out = simdex::text::MakeByteClass(*length);
    return true;
  }
  // On a parse failure the reason is left in why for the caller to report.
  static bool FromName(std::string_view name, std::uint64_t* member, std::string* why) {
    int length = 0;
    if (!simdex::text::ParseMemberName(name, &length, why)) return false;
    *member = simdex::text::MemberOf(length);
    return true;
  }
  static std::string Name(std::uint64_t member) {
    // member must be one that FromMember accepts, since its result is dereferenced directly.
    return simdex::text::MemberName(*simdex::text::FromMember(member));
  }
};

SIMDEX_FAMILY_RESOURCES(kResources, "SimdexString", "Simdex.String", "StringObject",
                        "IStringObject", "SimdexStringLib", SIMDEX_CLSID_STRING_FAMILY_TEXT,
                        SIMDEX_IID_ISTRINGOBJECT_TEXT, SIMDEX_LIBID_STRINGLIB_TEXT);

}  // namespace

SIMDEX_FAMILY_MODULE(StringFamily, simdex::text::kFamilyBase, kResources)

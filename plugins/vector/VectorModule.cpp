// SimdexVector.so: the vector class family (VectorClasses.h), one module
// serving every (metric, element type, dimension) by class identifier.
#include <string>
#include <string_view>

#include "platform/FamilyModule.h"
#include "platform/IMTobjectDispatch.h"
#include "platform/ModuleResources.h"
#include "plugins/kit/ByteObject.h"
#include "plugins/kit/FamilyScripts.h"
#include "plugins/vector/VectorClasses.h"
#include "plugins/vector/VectorDistances.h"

namespace {

struct VectorFamily {
  using Class = simdex::ByteClass;
  using Object = simdex::ByteObject;

  // Turns a member number into the byte class it names. It returns false, leaving out untouched,
  // when FromMember finds no vector class for the number.
  static bool Decode(std::uint64_t member, Class* out) {
    auto c = simdex::vector::FromMember(member);
    if (!c) return false;
    *out = simdex::vector::MakeByteClass(*c);
    return true;
  }
  // Parses a member name into a vector class and gives its member number. When parsing fails it
  // returns false, and the parser's reason is left in why.
  static bool FromName(std::string_view name, std::uint64_t* member, std::string* why) {
    simdex::vector::VectorClass c;
    if (!simdex::vector::ParseMemberName(name, &c, why)) return false;
    *member = simdex::vector::MemberOf(c);
    return true;
  }
  // Expects a member that FromMember decodes, because the result is dereferenced without a check.
  static std::string Name(std::uint64_t member) {
    return simdex::vector::MemberName(*simdex::vector::FromMember(member));
  }
};

// Registration texts for the module (names, ProgID, interface and library identifiers), handed to
// SIMDEX_FAMILY_MODULE below.
SIMDEX_FAMILY_RESOURCES(kResources, "SimdexVector", "Simdex.Vector", "VectorObject",
                        "IVectorObject", "SimdexVectorLib", SIMDEX_CLSID_VECTOR_FAMILY_TEXT,
                        SIMDEX_IID_IVECTOROBJECT_TEXT, SIMDEX_LIBID_VECTORLIB_TEXT);

}  // namespace

// Binds VectorFamily's decode and naming functions to the family's base identifier and the
// resources above.
SIMDEX_FAMILY_MODULE(VectorFamily, simdex::vector::kFamilyBase, kResources)

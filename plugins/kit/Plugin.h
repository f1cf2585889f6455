#pragma once
// The plug-in kit: what a module of one object class needs, so that a new
// plug-in is one short file (docs/plugins.md walks through an example).
//
//   #include "plugins/kit/Plugin.h"
//   double MyDistance(const void*, const unsigned char* a, const unsigned char* b);
//   constexpr simdex::ByteClass kMyClass{/*size=*/16, /*count=*/2, &MyDistance, nullptr,
//                                        simdex::GuidLiteral(MY_IID)};
//   SIMDEX_PLUGIN_RESOURCES(kResources, "MyModule", "My.Class", "MyObject", "IMyObject",
//                           "MyLib", MY_CLSID, MY_IID, MY_LIBID);
//   SIMDEX_BYTE_PLUGIN(kMyClass, MY_CLSID, kResources)
//
// The objects are their compressed form (ByteObject.h): IMTobject and the
// engine's byte-form distance (IMTbyteDistance) both come from the one
// distance function, which must be a metric on the forms and must not
// allocate, fail or keep the pointers it gets. The registration script and
// type library come from the names (FamilyScripts.h); the module exports the
// four entry points and nothing else (build it as a MODULE library with
// hidden visibility, see docs/plugins.md).
#include "platform/Guid.h"
#include "platform/ModuleEntryPoints.h"
#include "plugins/kit/ByteObject.h"
#include "plugins/kit/FamilyScripts.h"
#include "plugins/kit/PageLimits.h"

namespace simdex {

// The ComObject-ready class of the fixed ByteClass *C.
template <const ByteClass* C>
class FixedByteObject : public ByteObject {
 protected:
  FixedByteObject() : ByteObject(C) {
    static_assert(C->size > 0 && C->size <= kMaxCompressedSize,
                  "compressed forms must take 1 to kMaxCompressedSize bytes");
  }
  ~FixedByteObject() = default;
};

}  // namespace simdex

// The four entry points of a module serving the one class `byteClass` (a
// constexpr ByteClass at namespace scope) under the braced identifier text
// `clsidText`, with the resource table `resources`.
#define SIMDEX_BYTE_PLUGIN(byteClass, clsidText, resources) \
  SIMDEX_MODULE(::simdex::FixedByteObject<&byteClass>, ::simdex::GuidLiteral(clsidText), resources)

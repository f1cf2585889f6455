#pragma once
// An optional extension of object plug-ins: distances computed straight on
// compressed forms. The engine stores every object as its compressed form in
// its pages; a plug-in that answers this interface through QueryInterface on
// any of its objects lets the engine measure stored objects without creating
// and initialising a plug-in object for each one. Plug-ins without it keep
// working through IMTobject alone.
//
// Contract (what the engine relies on, and what a plug-in test checks):
//   distance(context, a, b) is bit for bit the double that IMTobject::distance
//   sets when an object holding the form a measures one holding the form b
//   (the same summation order, the same floating-point contraction: stored
//   parent distances are part of the index files).
//   batch(context, a, b, stride, count, out) sets out[i] to
//   distance(context, a, b + i * stride) for i in 0..count-1; it may compute
//   several candidates at once, but each one exactly as distance does.
//   bounded(context, a, b, stride, count, limit, out), when given, is batch
//   except where distance(context, a, b + i * stride) exceeds limit: out[i]
//   may then be any value that is not at most limit (it may stop summing once
//   the result is sure to exceed it). Where the distance is at most limit,
//   out[i] is exactly it.
//   All read exactly `byteSize` bytes of each form, never more; forms need
//   not be aligned. Neither fails, allocates, nor keeps a pointer it was given.
//   All may be called from several threads at once.
//   context stays valid while the process holds any reference to an object of
//   the class that answered (the engine keeps its prototype object).
#include <cstddef>

#include "platform/InterfaceId.h"
#include "platform/Unknown.h"

inline constexpr IID IID_IMTbyteDistance =
    simdex::GuidLiteral("{5B0E7C64-2F1A-4D7E-9C3B-8A61D2E4F019}");

namespace simdex {

using MTbyteDistanceFn = double (*)(const void* context, const unsigned char* a,
                                    const unsigned char* b);
using MTbyteDistanceBatchFn = void (*)(const void* context, const unsigned char* a,
                                       const unsigned char* b, std::size_t stride,
                                       std::size_t count, double* out);
using MTbyteDistanceBoundedFn = void (*)(const void* context, const unsigned char* a,
                                         const unsigned char* b, std::size_t stride,
                                         std::size_t count, double limit, double* out);

// What a plug-in hands the engine. batch may be null (the engine then calls
// distance once per candidate), and so may bounded (the engine then uses
// batch).
struct MTbyteDistance {
  MTbyteDistanceFn distance = nullptr;
  MTbyteDistanceBatchFn batch = nullptr;
  MTbyteDistanceBoundedFn bounded = nullptr;
  const void* context = nullptr;
  // Length of one compressed form: the class's compressedSize.
  int byteSize = 0;
};

}  // namespace simdex

struct IMTbyteDistance : IUnknown {
  // Fills *out with the class's byte-form distance. E_POINTER for a null out.
  virtual HRESULT GetByteDistance(simdex::MTbyteDistance* out) = 0;

 protected:
  ~IMTbyteDistance() = default;
};

template <>
struct simdex::InterfaceId<IMTbyteDistance> {
  static constexpr const IID& value = IID_IMTbyteDistance;
};

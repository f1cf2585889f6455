#pragma once
// An object plug-in class whose objects are their compressed form: a fixed
// number of bytes, compared by a distance function on two such forms.
// Everything IMTobject asks for follows from that, and so does
// IMTbyteDistance: the engine's byte-form distance is the very function
// IMTobject::distance calls, so both give the same double by construction.
//
// A class is described by a ByteClass (size, distance, optional batch, class
// interface identifier); objects keep a pointer to it, which must stay valid
// while any object of the class lives (a static, or a family factory's own
// copy). Use as ComObject<ByteObject>: ComObject<ByteObject>::Create(outer,
// iid, ppv, &kMyClass).
//
// A new object holds the form of all zero bytes. Calls whose other object is
// of another size fail with E_INVALIDARG rather than read outside a buffer;
// null pointers give E_POINTER.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/ComObject.h"
#include "platform/IMTbyteDistance.h"
#include "platform/IMTobject.h"
#include "platform/IMTobjectDispatch.h"

namespace simdex {

struct ByteClass {
  // Bytes of every object's compressed form.
  int size = 0;
  // A count the distance functions read (dimension, bit count, maximum
  // length...), through the context, which is this ByteClass.
  int count = 0;
  // distance(this ByteClass, a, b): the metric on two compressed forms.
  MTbyteDistanceFn distance = nullptr;
  // Optional: several candidates at once, each exactly as distance.
  MTbyteDistanceBatchFn batch = nullptr;
  // The class interface (a dual interface adding no method to IDispatch).
  IID classInterface{};
};

class ByteObject : public IMTobject, public IMTbyteDistance {
 public:
  IUnknown* FindInterface(REFIID iid) {
    if (iid == IID_IMTobject || iid == cls_->classInterface) return static_cast<IMTobject*>(this);
    if (iid == IID_IMTbyteDistance) return static_cast<IMTbyteDistance*>(this);
    return nullptr;
  }

  // The class interface adds no method: both answer IMTobject's description.
  SIMDEX_IMPLEMENT_DISPATCH(IMTobject, IMTobjectDispatcher())

  HRESULT distance(IMTobject* o, double* d) override {
    if (!d) return E_POINTER;
    *d = 0;
    if (!o) return E_POINTER;
    int size = 0;
    o->compressedSize(&size);
    if (size != cls_->size) return E_INVALIDARG;
    std::vector<unsigned char> theirs;
    try {
      theirs.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
    int written = size;
    const HRESULT hr = o->compress(theirs.data(), &written);
    if (FAILED(hr)) return hr;
    *d = cls_->distance(cls_, bytes_.get(), theirs.data());
    return S_OK;
  }

  HRESULT compress(unsigned char* buff, int* size) override {
    if (!size) return E_POINTER;
    *size = 0;
    if (!buff) return E_POINTER;
    std::memcpy(buff, bytes_.get(), static_cast<std::size_t>(cls_->size));
    *size = cls_->size;
    return S_OK;
  }

  HRESULT compressedSize(int* size) override {
    if (!size) return E_POINTER;
    *size = cls_->size;
    return S_OK;
  }

  HRESULT initialize(unsigned char* buff) override {
    if (!buff) return E_POINTER;
    std::memcpy(bytes_.get(), buff, static_cast<std::size_t>(cls_->size));
    return S_OK;
  }

  HRESULT equal(IMTobject* obj, int* res) override {
    if (!res) return E_POINTER;
    *res = 0;
    if (!obj) return E_POINTER;
    int size = 0;
    obj->compressedSize(&size);
    if (size != cls_->size) return S_OK;
    std::vector<unsigned char> theirs(static_cast<std::size_t>(size));
    int length = size;
    const HRESULT hr = obj->compress(theirs.data(), &length);
    if (FAILED(hr)) return hr;
    if (length < 0 || length > size) return E_UNEXPECTED;
    *res = std::memcmp(bytes_.get(), theirs.data(), static_cast<std::size_t>(length)) == 0;
    return S_OK;
  }

  HRESULT XMLInitialize(char*) override { return E_NOTIMPL; }

  HRESULT GetByteDistance(MTbyteDistance* out) override {
    if (!out) return E_POINTER;
    out->distance = cls_->distance;
    out->batch = cls_->batch;
    out->context = cls_;
    out->byteSize = cls_->size;
    return S_OK;
  }

 protected:
  explicit ByteObject(const ByteClass* cls)
      : cls_(cls), bytes_(std::make_unique<unsigned char[]>(static_cast<std::size_t>(cls->size))) {}
  ~ByteObject() = default;

 private:
  const ByteClass* cls_;
  std::unique_ptr<unsigned char[]> bytes_;  // cls_->size bytes
};

}  // namespace simdex

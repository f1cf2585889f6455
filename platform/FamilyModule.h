#pragma once
// The entry points of a module that serves one class family (ClassFamily.h):
// every member identifier of the family's base gets a class factory of its
// own, made on the first request and kept until the module is unloaded.
//
// Family is a description of the family:
//   using Class = ...;   // what the objects of one member share (dimension,
//                        // distance function, ...); copyable
//   using Object = ...;  // a ComObject-ready class constructed from
//                        // `const Class*` (valid while the module is loaded)
//   static bool Decode(std::uint64_t member, Class* out);   // false: not served
//   static bool FromName(std::string_view name, std::uint64_t* member,
//                        std::string* why);                 // false: why not
//   static std::string Name(std::uint64_t member);          // of a served member
//
// SIMDEX_FAMILY_MODULE(Family, baseClsid, resourceTable) defines the four
// entry points. The factory of the base itself answers IClassFamily (names
// to identifiers and back) and creates no object.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/ClassFactory.h"
#include "platform/ClassFamily.h"
#include "platform/ComObject.h"
#include "platform/ComPtr.h"
#include "platform/LastError.h"
#include "platform/Module.h"
#include "platform/ModuleEntryPoints.h"

namespace simdex {

template <class Family>
class FamilyClassFactory final : public IClassFactory, public IClassFamily {
 public:
  using Class = typename Family::Class;

  // The factory of the base (no member) or of one member, holding its one
  // (the module's) reference; null when memory runs out.
  static ComPtr<IClassFactory> Create(const CLSID& base, std::optional<Class> member) {
    return ComPtr<IClassFactory>::Adopt(new (std::nothrow)
                                            FamilyClassFactory(base, std::move(member)));
  }

  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
    } else if (iid == IID_IClassFamily) {
      *ppv = static_cast<IClassFamily*>(this);
    } else {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    ULONG n = refs_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n > 1) ModuleLock();
    return n;
  }
  ULONG Release() override {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n >= 1) ModuleUnlock();
    if (n == 0) delete this;
    return n;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** ppv) override {
    if (!member_) {
      if (ppv) *ppv = nullptr;
      return CLASS_E_CLASSNOTAVAILABLE;  // the base names no objects
    }
    return ComObject<typename Family::Object>::Create(outer, iid, ppv, &*member_);
  }
  HRESULT LockServer(int lock) override { return ModuleLockServer(lock != 0); }

  HRESULT ClassFromName(const char* name, CLSID* clsid, char* message, int messageSize) override {
    return GuardHResult([&]() -> HRESULT {
      if (!name || !clsid) return E_POINTER;
      *clsid = CLSID{};
      std::uint64_t member = 0;
      std::string why;
      if (!Family::FromName(name, &member, &why)) {
        Copy(why, message, messageSize);
        return E_INVALIDARG;
      }
      *clsid = ClassFamilyId(base_, member);
      Copy("", message, messageSize);
      return S_OK;
    });
  }
  HRESULT NameFromClass(REFCLSID clsid, char* name, int nameSize) override {
    return GuardHResult([&]() -> HRESULT {
      if (!name) return E_POINTER;
      Class c;
      const std::uint64_t member = ClassFamilyMember(clsid);
      if (ClassFamilyBase(clsid) != base_ || !Family::Decode(member, &c))
        return CLASS_E_CLASSNOTAVAILABLE;
      const std::string text = Family::Name(member);
      if (nameSize <= 0 || text.size() >= static_cast<std::size_t>(nameSize)) return E_INVALIDARG;
      Copy(text, name, nameSize);
      return S_OK;
    });
  }

 private:
  FamilyClassFactory(const CLSID& base, std::optional<Class> member)
      : base_(base), member_(std::move(member)) {}
  ~FamilyClassFactory() = default;

  static void Copy(const std::string& text, char* out, int size) {
    if (!out || size <= 0) return;
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(size) - 1);
    std::memcpy(out, text.data(), n);
    out[n] = 0;
  }

  std::atomic<ULONG> refs_{1};
  CLSID base_;
  std::optional<Class> member_;
};

// DllGetClassObject of a family module: the factory of the base, or of a
// member Family::Decode accepts; CLASS_E_CLASSNOTAVAILABLE otherwise.
template <class Family>
HRESULT FamilyGetClassObject(REFCLSID base, REFCLSID requested, REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (ClassFamilyBase(requested) != base) return CLASS_E_CLASSNOTAVAILABLE;
  const std::uint64_t member = ClassFamilyMember(requested);
  std::optional<typename Family::Class> decoded;
  if (member != 0) {
    typename Family::Class c;
    if (!Family::Decode(member, &c)) return CLASS_E_CLASSNOTAVAILABLE;
    decoded = std::move(c);
  }
  static std::mutex mu;
  // The module's own references, one per member asked for.
  static std::map<std::uint64_t, ComPtr<IClassFactory>> factories;
  IClassFactory* f = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    ComPtr<IClassFactory>& slot = factories[member];
    if (!slot) {
      slot = FamilyClassFactory<Family>::Create(base, std::move(decoded));
      if (!slot) {
        factories.erase(member);
        return E_OUTOFMEMORY;
      }
    }
    f = slot.get();
  }
  return f->QueryInterface(iid, ppv);
}

}  // namespace simdex

#define SIMDEX_FAMILY_MODULE(Family, baseClsid, resourceTable)                                   \
  extern "C" SIMDEX_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) { \
    return ::simdex::GuardHResult(                                                               \
        [&] { return ::simdex::FamilyGetClassObject<Family>(baseClsid, rclsid, riid, ppv); });   \
  }                                                                                              \
  extern "C" SIMDEX_EXPORT HRESULT DllCanUnloadNow() {                                           \
    return ::simdex::ModuleLockCount() == 0 ? S_OK : S_FALSE;                                    \
  }                                                                                              \
  extern "C" SIMDEX_EXPORT HRESULT DllRegisterServer() {                                         \
    return ::simdex::ModuleRegisterServer(resourceTable);                                        \
  }                                                                                              \
  extern "C" SIMDEX_EXPORT HRESULT DllUnregisterServer() {                                       \
    return ::simdex::ModuleUnregisterServer(resourceTable);                                      \
  }

/*
 * Holds one object value either as a live plug-in object or, for classes with a byte-form
 * distance, as its compressed bytes alone, and moves that value between the two forms. The static
 * factories (MakeEmpty, FromRecord, CopyOf) read the active index's parameters to choose the form
 * and the class. A byte-form handle keeps its own class and distance function, so it keeps working
 * whichever index is active later. Plugin converts a byte-form handle in place on first need and
 * empties bytes_; Form, TransferValueTo and WriteRecord pass values through the compressed form.
 * Distance prefers the byte-form function and falls back to the plug-ins' own distance.
 */
#include "m_trees/MTobjectHandle.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "m_trees/TreeParameters.h"
#include "platform/Activation.h"
#include "platform/Assert.h"
#include "platform/Coding.h"
#include "platform/Guid.h"

namespace simdex {
namespace {

// Formats an HRESULT as eight upper-case hex digits with a 0x prefix, for example 5 gives
// 0x00000005; the 16-byte buffer holds those 10 characters and the terminator.
std::string HexCode(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// For callers that cannot go on without an active index: a null pointer stops the process through
// the assertion instead of being dereferenced.
TreeParameters& Active() {
  TreeParameters* p = ActiveParameters();
  SIMDEX_ASSERT(p != nullptr, "ActiveParameters()!=NULL");
  return *p;
}

// Whether handles of p's class can live on their byte form.
bool HasByteForm(const TreeParameters* p) {
  // All three conditions must hold; a null p, a missing function, or a function recorded for a
  // class other than objectClass makes every factory build plug-in handles instead.
  return p != nullptr && p->byteDistance.distance != nullptr &&
         p->byteDistanceClass == p->objectClass;
}

}  // namespace

// Plug-in form: bytes_ stays empty, class_ stays zeroed and fn_ default-constructed, so Distance
// takes its byte-form function from the other side, if any.
MTobjectHandle::MTobjectHandle(ComPtr<IMTobject> plugin, std::uint32_t oid)
    : plugin_(std::move(plugin)), oid_(oid) {}

MTobjectHandle::MTobjectHandle(std::vector<unsigned char> bytes, std::uint32_t oid,
                               const GUID& objectClass, const MTbyteDistance& fn)
    : bytes_(std::move(bytes)), class_(objectClass), fn_(fn), oid_(oid) {}

IMTobject* MTobjectHandle::Plugin() const {
  // Materialises the object of the stored class_, not the active index's class, so a handle read
  // under one index still gets its own class later.
  if (!plugin_) {
    ComPtr<IMTobject> plugin;
    Status s = CreatePluginObject(class_, kClassContext, &plugin);
    SIMDEX_ASSERT(s.ok(), "plugin!=NULL");
    // initialize reads the compressed form from bytes_, so it must run before bytes_ is released
    // below.
    plugin->initialize(bytes_.data());
    plugin_ = std::move(plugin);
    // Assigning a fresh vector gives up the storage, which clear() would keep; from here the
    // plug-in owns the value alone.
    bytes_ = std::vector<unsigned char>();
  }
  return plugin_.get();
}

// A byte-form handle returns its own bytes without copying; a plug-in handle is compressed into
// scratch, so the pointer stays valid only while scratch lives and is not resized.
const unsigned char* MTobjectHandle::Form(std::vector<unsigned char>* scratch) const {
  if (!plugin_) return bytes_.data();
  scratch->resize(static_cast<std::size_t>(CompressedSize()));
  int written = static_cast<int>(scratch->size());
  // written starts as the buffer's capacity; the count the plug-in leaves in it is not used here.
  plugin_->compress(scratch->data(), &written);
  return scratch->data();
}

MTobjectHandle::~MTobjectHandle() = default;

Status MTobjectHandle::CreatePluginObject(const GUID& objectClass, DWORD classContext,
                                          ComPtr<IMTobject>* object) {
  HRESULT hr =
      CoCreateInstance(objectClass, nullptr, classContext, IID_IMTobject, object->PutVoid());
  // A success code alone is not enough: a null pointer also falls to the failure path, which then
  // reports IOError because hr matches none of the codes below.
  if (SUCCEEDED(hr) && *object) return Status::OK();
  // Reset so the caller never holds a pointer from a failed creation.
  object->Reset();
  const std::string what =
      "cannot create an object of class " + FormatGuid(objectClass) + " (" + HexCode(hr) + ")";
  if (hr == E_NOINTERFACE) return Status::NotSupported(what + ": it is not an object plug-in");
  if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_DLLNOTFOUND || hr == CLASS_E_CLASSNOTAVAILABLE ||
      hr == REGDB_E_READREGDB || hr == REGDB_E_KEYMISSING || hr == REGDB_E_INVALIDVALUE) {
    return Status::NotFound(what);
  }
  return Status::IOError(what);
}

// Unlike Active, a missing active index is reported as FailedPrecondition rather than stopping the
// process.
Status MTobjectHandle::CreatePlugin(ComPtr<IMTobject>* plugin) {
  TreeParameters* p = ActiveParameters();
  if (p == nullptr) return Status::FailedPrecondition("no index is active");
  return CreatePluginObject(p->objectClass, kClassContext, plugin);
}

Status MTobjectHandle::MakeEmpty(std::unique_ptr<MTobjectHandle>* handle) {
  // Cleared first, so any failure leaves the output null rather than holding an older handle.
  handle->reset();
  TreeParameters* p = ActiveParameters();
  // The byte-form empty handle is a zero-filled buffer of byteSize bytes with oid 0; no plug-in
  // object is created.
  if (HasByteForm(p)) {
    // Assign gives it its value before anything else reads it.
    handle->reset(new MTobjectHandle(
        std::vector<unsigned char>(static_cast<std::size_t>(p->byteDistance.byteSize)), 0,
        p->objectClass, p->byteDistance));
    return Status::OK();
  }
  ComPtr<IMTobject> plugin;
  SIMDEX_RETURN_IF_ERROR(CreatePlugin(&plugin));
  handle->reset(new MTobjectHandle(std::move(plugin), 0));
  return Status::OK();
}

Status MTobjectHandle::FromRecord(std::span<const std::byte> record,
                                  std::unique_ptr<MTobjectHandle>* handle) {
  handle->reset();
  TreeParameters* p = ActiveParameters();
  if (HasByteForm(p)) {
    const auto size = static_cast<std::size_t>(p->byteDistance.byteSize);
    // Example: byteSize 24 needs at least 28 bytes; a 27-byte record is Corruption, and the oid is
    // read from bytes 24 to 27.
    if (size + kOidSize > record.size()) {
      return Status::Corruption("object record of " + std::to_string(record.size()) +
                                " bytes for objects of " + std::to_string(size) + " bytes");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
    // The bytes are copied into the handle, so it does not depend on the page buffer once this
    // returns.
    handle->reset(new MTobjectHandle(std::vector<unsigned char>(bytes, bytes + size),
                                     DecodeFixed32(bytes + size), p->objectClass,
                                     p->byteDistance));
    return Status::OK();
  }
  ComPtr<IMTobject> plugin;
  SIMDEX_RETURN_IF_ERROR(CreatePlugin(&plugin));
  // The record comes from a page: make sure the object and the oid lie inside
  // it before the plug-in reads a byte, and again with the size the valued
  // object reports, which tells where the oid begins.
  auto fits = [&record](int size) {
    // A negative size is rejected before conversion, so a plug-in reporting -1 cannot wrap to a
    // huge size_t and pass.
    return size >= 0 && static_cast<std::size_t>(size) + kOidSize <= record.size();
  };
  int size = 0;
  // This first size comes from the fresh object that holds no value yet; it bounds what initialize
  // may read.
  plugin->compressedSize(&size);
  if (!fits(size)) {
    return Status::Corruption("object record of " + std::to_string(record.size()) +
                              " bytes for objects of " + std::to_string(size) + " bytes");
  }
  // initialize only reads the buffer; the interface just does not say const.
  plugin->initialize(
      const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(record.data())));
  // Example: in a 40-byte record, a reported size of 32 puts the oid at bytes 32 to 35 and passes;
  // a size of 37 fails because 37 + 4 exceeds 40.
  plugin->compressedSize(&size);
  if (!fits(size)) {
    return Status::Corruption("object record of " + std::to_string(record.size()) +
                              " bytes for an object of " + std::to_string(size) + " bytes");
  }
  const auto* oid = reinterpret_cast<const unsigned char*>(record.data()) + size;
  handle->reset(new MTobjectHandle(std::move(plugin), DecodeFixed32(oid)));
  return Status::OK();
}

Status MTobjectHandle::CopyOf(const MTobjectHandle& other,
                              std::unique_ptr<MTobjectHandle>* handle) {
  handle->reset();
  // A byte-form source gives a byte-form copy with duplicated bytes and the same class and
  // function, with no COM call, so this path cannot fail.
  if (!other.plugin_) {
    handle->reset(new MTobjectHandle(other.bytes_, other.oid_, other.class_, other.fn_));
    return Status::OK();
  }
  ComPtr<IMTobject> plugin;
  // A plug-in source gets a new object of the active index's class, not of the source's, filled
  // through the compressed form.
  SIMDEX_RETURN_IF_ERROR(CreatePlugin(&plugin));
  other.TransferValueTo(plugin.get());
  handle->reset(new MTobjectHandle(std::move(plugin), other.oid_));
  return Status::OK();
}

std::unique_ptr<MTobjectHandle> MTobjectHandle::Copy() const {
  std::unique_ptr<MTobjectHandle> copy;
  // Turns a failed creation in CopyOf into the assertion's process stop.
  Status s = CopyOf(*this, &copy);
  SIMDEX_ASSERT(s.ok(), "plugin!=NULL");
  return copy;
}

std::int32_t MTobjectHandle::CompressedSize() const {
  // Byte-form handles answer from bytes_ without creating a plug-in object.
  if (!plugin_) return static_cast<std::int32_t>(bytes_.size());
  int size = 0;
  plugin_->compressedSize(&size);
  // Callers use this size as a buffer length, so a negative report stops the process.
  SIMDEX_ASSERT(size >= 0, "compressedSize>=0");
  return size;
}

// AssignmentAssign and CopyOf both pass values through here: byte-form bytes go to target
// directly, a plug-in value is first compressed into a temporary buffer of CompressedSize bytes.
void MTobjectHandle::TransferValueTo(IMTobject* target) const {
  if (!plugin_) {
    target->initialize(bytes_.data());
    return;
  }
  std::vector<unsigned char> buffer(static_cast<std::size_t>(CompressedSize()));
  int written = static_cast<int>(buffer.size());
  plugin_->compress(buffer.data(), &written);
  target->initialize(buffer.data());
}

void MTobjectHandle::WriteRecord(std::span<std::byte> record) const {
  // Example: size 20 in a 24-byte record puts the form at bytes 0 to 19 and the oid at 20 to 23.
  const std::int32_t size = CompressedSize();
  SIMDEX_ASSERT(record.size() >= static_cast<std::size_t>(size) + kOidSize,
                "record.size()>=RecordSize()");
  auto* p = reinterpret_cast<unsigned char*>(record.data());
  int written = size;
  if (plugin_) {
    plugin_->compress(p, &written);
  } else if (size > 0) {
    std::memcpy(p, bytes_.data(), bytes_.size());
  }
  // The oid goes after the bytes the plug-in says it wrote.
  SIMDEX_ASSERT(written >= 0 && static_cast<std::size_t>(written) + kOidSize <= record.size(),
                "written<=compressedSize");
  // Placed after written, the count the plug-in reported, rather than after the size asked for.
  EncodeFixed32(p + written, oid_);
}

std::int32_t MTobjectHandle::RecordSize() const { return CompressedSize() + kOidSize; }

void MTobjectHandle::Assign(const MTobjectHandle& other) {
  // Self-assignment returns early, leaving the value and oid as they are.
  if (&other == this) return;
  // Each handle keeps its own form: a plug-in handle re-initialises its existing object, a
  // byte-form handle replaces its bytes with other's compressed form, computed into scratch when
  // other is a plug-in handle.
  if (plugin_) {
    other.TransferValueTo(plugin_.get());
  } else {
    std::vector<unsigned char> scratch;
    const unsigned char* form = other.Form(&scratch);
    bytes_.assign(form, form + other.CompressedSize());
  }
  oid_ = other.oid_;
}

int MTobjectHandle::SameObject(const MTobjectHandle& other) const {
  return oid_ == other.oid_ ? 1 : 0;
}

double MTobjectHandle::Distance(const MTobjectHandle& other) const {
  double d = 0.0;
  // The byte-form function comes from whichever side is byte-form: this handle's own fn_ when it
  // has no plug-in, otherwise other's.
  const MTbyteDistance& fn = plugin_ ? other.fn_ : fn_;
  // The fast path runs when at least one side is still byte-form and a function is known; a
  // plug-in side is compressed into a scratch vector for the call.
  if ((!plugin_ || !other.plugin_) && fn.distance != nullptr) {
    // Handles of one index: the byte form measures exactly as the plug-in.
    std::vector<unsigned char> mine;
    std::vector<unsigned char> theirs;
    d = fn.distance(fn.context, Form(&mine), other.Form(&theirs));
    CountDistances(1);
    return d;
  }
  // Reached only when both sides are plug-ins or no function is known; Plugin() may materialise
  // byte-form handles here, converting them for good.
  Plugin()->distance(other.Plugin(), &d);
  CountDistances(1);
  return d;
}

void MTobjectHandle::CountDistances(int n) {
  // Without active counters the count is dropped; example of the wrap: 2147483647 plus 1 becomes
  // -2147483648.
  if (CostCounters* counters = ActiveCounters()) {
    // A signed counter that wraps instead of overflowing after 2^31 calls.
    counters->computedDistances = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(counters->computedDistances) + static_cast<std::uint32_t>(n));
  }
}

// Measured on the prototype rather than on a handle, so the record size is known before any object
// of the index exists.
std::int32_t MTobjectHandle::PrototypeRecordSize() {
  TreeParameters& p = Active();
  SIMDEX_ASSERT(p.prototype, "prototype!=NULL");
  int size = 0;
  p.prototype->compressedSize(&size);
  SIMDEX_ASSERT(size >= 0, "compressedSize>=0");
  return size + kOidSize;
}

double MTobjectHandle::MaxDistance() { return Active().maxDistance; }

}  // namespace simdex

/*
 * Puts the ISimdex COM-style interface over one MetricTree index. Create or Open builds a new tree
 * and keeps it only if it succeeds; every other index method fails until then. Insert and the two
 * searches turn a client IMTobject into a fixed-size record: the object's byte form followed by an
 * identifier. A search fills results_, a cursor that next advances and getObject, getObjectId and
 * getObjectDistance read. Most methods run their work through Serve, which turns a Status into an
 * HRESULT plus last-error text; next and getResultSetSize set their results directly.
 */
#include "SimdexDLL/Simdex.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "gist/GiSTlist.h"
#include "m_trees/MTentry.h"
#include "m_trees/MTnode.h"
#include "m_trees/MTobjectHandle.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/RangeQuery.h"
#include "m_trees/TreeParameters.h"
#include "platform/Coding.h"
#include "platform/LastError.h"

namespace simdex {
namespace {

// Class context of the objects handed to clients: any server.
constexpr std::uint32_t kClientClassContext = 21;

// Runs one interface method: clears the last-error text, turns a failed
// status into its code and text, and keeps exceptions inside.
template <class Body>
HRESULT Serve(Body&& body) noexcept {
  // Cleared first, so text left by an earlier call is never read as the reason for this call's
  // result.
  ClearLastErrorText();
  // An OK status gives S_OK; any other status gives its own HRESULT, and FailWith records its
  // text.
  HRESULT hr = GuardHResult([&]() -> HRESULT {
    Status s = body();
    if (s.ok()) return S_OK;
    return FailWith(s.ToHResult(), s.ToString());
  });
  // Covers failures that arrive without text. Afterwards a failed call always leaves some
  // last-error text.
  if (FAILED(hr) && LastErrorText().empty()) {
    SetLastErrorText(hr == E_OUTOFMEMORY ? "out of memory" : "unexpected failure");
  }
  return hr;
}

// For out pointers and object arguments that must not be null.
HRESULT NullPointer(const char* what) {
  // Called before Serve, so it sets its own E_POINTER code and text naming the argument.
  return FailWith(E_POINTER, std::string(what) + " is a null pointer");
}

// The plugin's HRESULT is kept only as a decimal number inside the IOError message.
Status PluginFailure(const char* call, HRESULT hr) {
  return Status::IOError(std::string("the object's ") + call + " failed with status " +
                         std::to_string(hr));
}

}  // namespace

Dispatcher& SimdexDispatcher() {
  // Both statics are built on the first call and shared by every later one.
  static constexpr MethodBinding kMethods[] = {
      SIMDEX_DISPATCH_METHOD(ISimdex, Create),
      SIMDEX_DISPATCH_METHOD(ISimdex, Open),
      SIMDEX_DISPATCH_METHOD(ISimdex, NNSearch),
      SIMDEX_DISPATCH_METHOD(ISimdex, RangeSearch),
      SIMDEX_DISPATCH_METHOD(ISimdex, Insert),
      SIMDEX_DISPATCH_METHOD(ISimdex, next),
      SIMDEX_DISPATCH_METHOD(ISimdex, getObject),
      SIMDEX_DISPATCH_METHOD(ISimdex, getObjectId),
      SIMDEX_DISPATCH_METHOD(ISimdex, getResultSetSize),
      SIMDEX_DISPATCH_METHOD(ISimdex, setMaxDistance),
      SIMDEX_DISPATCH_METHOD(ISimdex, setApproximationMethod),
      SIMDEX_DISPATCH_METHOD(ISimdex, setApproximationThresholds),
      SIMDEX_DISPATCH_METHOD(ISimdex, generateStatistics),
      SIMDEX_DISPATCH_METHOD(ISimdex, getObjectDistance),
      SIMDEX_DISPATCH_METHOD(ISimdex, resetCounters),
      SIMDEX_DISPATCH_METHOD(ISimdex, getComputedDistances),
      SIMDEX_DISPATCH_METHOD(ISimdex, getIOReads),
      SIMDEX_DISPATCH_METHOD(ISimdex, getIOwrites),
  };
  static Dispatcher d(IID_ISimdex, LIBID_SIMDEXDLLLib, 1, 0, kMethods);
  return d;
}

Simdex::Simdex() = default;

// The tree goes first: it closes its index file and releases its objects.
Simdex::~Simdex() { tree_.reset(); }

// Only ISimdex and IDispatch are answered here; any other identifier gives nullptr.
IUnknown* Simdex::FindInterface(REFIID iid) {
  if (iid == IID_ISimdex || iid == IID_IDispatch) return static_cast<ISimdex*>(this);
  return nullptr;
}

// ---- index lifecycle ----

Status Simdex::CreateIndex(const unsigned char* directory, double maxDistance,
                           const GUID& objectClass) {
  // The old tree closes its file before the new one may replace it.
  tree_.reset();
  // The old results go too. A failed Create therefore leaves neither a tree nor results, and later
  // calls get NeedTree's error.
  results_ = ResultSet();
  auto tree = std::make_unique<MetricTree>();
  SIMDEX_RETURN_IF_ERROR(
      tree->Create(reinterpret_cast<const char*>(directory), maxDistance, objectClass));
  // Assigned only after Create succeeds, so tree_ is either null or a tree that was created.
  tree_ = std::move(tree);
  return Status::OK();
}

Status Simdex::OpenIndex(const unsigned char* directory, const GUID& objectClass) {
  tree_.reset();
  results_ = ResultSet();
  auto tree = std::make_unique<MetricTree>();
  SIMDEX_RETURN_IF_ERROR(tree->Open(reinterpret_cast<const char*>(directory), objectClass));
  // The root must load now: a page file cut short, a damaged root or an
  // index of another object class fail the Open instead of the first
  // search. Opening counts no page transfer, so neither does this check.
  CostCounters& counters = tree->parameters();
  // The counters are copied before the root loads and written back after, whether or not the load
  // worked. The check adds no reads to what getIOReads reports.
  const CostCounters before = counters;
  // The root is loaded only to prove that it can be; it is dropped when this method returns.
  std::unique_ptr<MTnode> root;
  Status loaded = tree->LoadRoot(&root);
  counters = before;
  SIMDEX_RETURN_IF_ERROR(loaded);
  tree_ = std::move(tree);
  return Status::OK();
}

// A null directory is refused before Serve runs, so Serve never clears the last-error text for it.
HRESULT Simdex::Create(unsigned char* directory, double max_distance, GUID MTobject_guid) {
  if (!directory) return NullPointer("the directory");
  return Serve([&] { return CreateIndex(directory, max_distance, MTobject_guid); });
}

HRESULT Simdex::Open(unsigned char* directory, GUID MTobject_guid) {
  if (!directory) return NullPointer("the directory");
  return Serve([&] { return OpenIndex(directory, MTobject_guid); });
}

Status Simdex::NeedTree() const {
  if (!tree_) return Status::FailedPrecondition("no index is open: call Create or Open first");
  return Status::OK();
}

Status Simdex::NeedCurrent() const {
  if (!results_.HasCurrent()) {
    return Status::FailedPrecondition(
        "the cursor designates no result: call next until it answers 1");
  }
  return Status::OK();
}

Status Simdex::CheckMethodUsable(std::int32_t method) const {
  // Dereferences tree_ without checking it, so every caller runs NeedTree first.
  if (approximation::RequiresModel(method) && !tree_->parameters().approximation->ModelReady()) {
    return Status::FailedPrecondition("approximation method " + std::to_string(method) +
                                      " needs the distance distribution of the index, which "
                                      "is not loaded");
  }
  return Status::OK();
}

// ---- objects in ----

Status Simdex::RecordOf(IMTobject* object, std::uint32_t oid,
                        std::vector<std::byte>* record) const {
  // The prototype's byte-form size is the fixed record size of this index; a negative or failing
  // answer means there is no usable prototype.
  IMTobject* prototype = tree_->parameters().prototype.get();
  int expected = -1;
  if (!prototype || FAILED(prototype->compressedSize(&expected)) || expected < 0) {
    return Status::FailedPrecondition("the index has no prototype object");
  }
  // Asked first, so that a larger object is refused before it writes.
  int size = -1;
  HRESULT hr = object->compressedSize(&size);
  if (FAILED(hr)) return PluginFailure("compressedSize", hr);
  // The size is checked before compress is called, so an object that is too large never writes
  // into the record.
  if (size != expected) {
    return Status::InvalidArgument("the object's byte form has " + std::to_string(size) +
                                   " bytes; objects of this index have " +
                                   std::to_string(expected));
  }
  // The record layout is the object's bytes, then kOidSize bytes for the identifier, all
  // zero-filled. With expected = 16, bytes 0..15 hold the object and the identifier starts at
  // offset 16.
  record->assign(static_cast<std::size_t>(expected) + MTobjectHandle::kOidSize, std::byte{0});
  auto* bytes = reinterpret_cast<unsigned char*>(record->data());
  int written = -1;
  hr = object->compress(bytes, &written);
  if (FAILED(hr)) return PluginFailure("compress", hr);
  // Checked again, because compress can report a length that differs from compressedSize.
  if (written != expected) {
    return Status::InvalidArgument("the object wrote " + std::to_string(written) +
                                   " bytes of its byte form; objects of this index have " +
                                   std::to_string(expected));
  }
  // The identifier goes right after the object's bytes, at the offset that the size check fixed.
  EncodeFixed32(bytes + expected, oid);
  return Status::OK();
}

HRESULT Simdex::Insert(std::uint32_t oid, IMTobject* obj) {
  if (!obj) return NullPointer("the object");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    tree_->MakeActive();
    std::vector<std::byte> record;
    SIMDEX_RETURN_IF_ERROR(RecordOf(obj, oid, &record));
    std::unique_ptr<MTobjectHandle> handle;
    SIMDEX_RETURN_IF_ERROR(MTobjectHandle::FromRecord(record, &handle));
    // A leaf entry: radii 0, parent distance not measured yet; the pointer
    // of a leaf entry is the object identifier.
    auto ball =
        std::make_unique<MTball>(std::move(handle), 0.0, 0.0, -MTobjectHandle::MaxDistance(), 0, 0);
    MTentry entry(std::move(ball), static_cast<std::int32_t>(oid));
    entry.SetLevel(0);
    return tree_->Insert(entry);
  });
}

// ---- searches ----

Status Simdex::CopyForClient(IMTobject* source, ComPtr<IMTobject>* copy) const {
  // A new plugin object of the index's class, so the client never holds the object stored in the
  // tree.
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MTobjectHandle::CreatePluginObject(tree_->parameters().objectClass,
                                                            kClientClassContext, &object));
  int size = -1;
  HRESULT hr = source->compressedSize(&size);
  if (FAILED(hr) || size < 0) return PluginFailure("compressedSize", hr);
  // One spare byte keeps data() valid for a class whose form is empty.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 1);
  int written = -1;
  hr = source->compress(buffer.data(), &written);
  if (FAILED(hr)) return PluginFailure("compress", hr);
  // The byte form is measured and then written. A different length means it cannot be read back as
  // the same object.
  if (written != size) return Status::Corruption("an object's byte form changed its length");
  hr = object->initialize(buffer.data());
  if (FAILED(hr)) return PluginFailure("initialize", hr);
  *copy = std::move(object);
  return Status::OK();
}

template <class RunSearch>
Status Simdex::Search(IMTobject* queryObject, RunSearch&& run) {
  SIMDEX_RETURN_IF_ERROR(NeedTree());
  // Whatever happens below, the previous results are gone: a failed search
  // must not leave them to be read as its answer.
  results_ = ResultSet();
  tree_->MakeActive();
  // The active method is checked before any work, so a method that needs an unloaded distance
  // model fails here with FailedPrecondition.
  SIMDEX_RETURN_IF_ERROR(CheckMethodUsable(tree_->parameters().approximationMethod));
  std::vector<std::byte> record;
  // Nothing reads the identifier of a query.
  SIMDEX_RETURN_IF_ERROR(RecordOf(queryObject, 0, &record));
  std::unique_ptr<MTobjectHandle> query;
  SIMDEX_RETURN_IF_ERROR(MTobjectHandle::FromRecord(record, &query));

  GiSTlist<std::unique_ptr<MTentry>> found;
  // run is the caller's lambda: it builds the query around the predicate and fills found.
  SIMDEX_RETURN_IF_ERROR(run(std::make_unique<ObjectPredicate>(*query), &found));

  // Built locally and moved in only after every copy succeeds. A failure part way through leaves
  // results_ as the empty set made above.
  ResultSet results = ResultSet::Empty();
  while (!found.IsEmpty()) {
    std::unique_ptr<MTentry> entry = found.PopFront();
    const MTball& ball = entry->Ball();
    ComPtr<IMTobject> copy;
    SIMDEX_RETURN_IF_ERROR(CopyForClient(ball.Object().Plugin(), &copy));
    // The distance that getObjectDistance reports is the coverRadius the search left in the entry.
    results.Add(std::move(copy), ball.Object().Oid(), ball.coverRadius);
  }
  results_ = std::move(results);
  return Status::OK();
}

HRESULT Simdex::NNSearch(IMTobject* queryObject, int k) {
  if (!queryObject) return NullPointer("the query object");
  return Serve([&] {
    return Search(queryObject,
                  [&](std::unique_ptr<DistancePredicate> predicate,
                      GiSTlist<std::unique_ptr<MTentry>>* found) -> Status {
                    // No k-th distance exists for k < 1: the answer is empty.
                    if (k < 1) return Status::OK();
                    NearestQuery query(k, std::move(predicate));
                    return tree_->SearchNearest(query, found);
                  });
  });
}

HRESULT Simdex::RangeSearch(IMTobject* queryObject, double radius) {
  if (!queryObject) return NullPointer("the query object");
  return Serve([&] {
    return Search(queryObject,
                  [&](std::unique_ptr<DistancePredicate> predicate,
                      GiSTlist<std::unique_ptr<MTentry>>* found) -> Status {
                    // The radius reaches the query unchecked here; only the predicate carries the
                    // query object.
                    RangeQuery query(0.0, std::move(predicate), radius);
                    return tree_->SearchRange(query, found);
                  });
  });
}

// ---- the result set ----

HRESULT Simdex::next(std::int32_t* b) {
  if (!b) return NullPointer("the out pointer");
  // Runs outside Serve: it clears the text itself and always succeeds once the pointer is
  // non-null.
  ClearLastErrorText();
  *b = results_.Next();
  return S_OK;
}

HRESULT Simdex::getObject(IMTobject** obj) {
  // Cleared before any check, so a failed call always leaves a null out pointer.
  if (!obj) return NullPointer("the out pointer");
  *obj = nullptr;
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedCurrent());
    ComPtr<IMTobject> copy;
    SIMDEX_RETURN_IF_ERROR(CopyForClient(results_.CurrentObject(), &copy));
    *obj = copy.Detach();
    return Status::OK();
  });
}

HRESULT Simdex::getObjectId(std::uint32_t* oid) {
  if (!oid) return NullPointer("the out pointer");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedCurrent());
    *oid = results_.CurrentOid();
    return Status::OK();
  });
}

HRESULT Simdex::getObjectDistance(double* dist) {
  if (!dist) return NullPointer("the out pointer");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedCurrent());
    *dist = results_.CurrentDistance();
    return Status::OK();
  });
}

HRESULT Simdex::getResultSetSize(int* n) {
  if (!n) return NullPointer("the out pointer");
  // Needs no open index: with none, results_ is the empty set that Create or Open last left, or
  // the default one.
  ClearLastErrorText();
  *n = results_.Size();
  return S_OK;
}

// ---- settings ----

HRESULT Simdex::setMaxDistance(double d) {
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    // It bounds every distance and marks unmeasured ones by its negation.
    if (!(d > 0) || !std::isfinite(d)) {
      return Status::InvalidArgument("the maximum distance must be a positive finite number");
    }
    tree_->SetMaxDistance(d);
    return Status::OK();
  });
}

HRESULT Simdex::setApproximationMethod(int method) {
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    SIMDEX_RETURN_IF_ERROR(CheckMethodUsable(method));
    tree_->SetApproximationMethod(method);
    return Status::OK();
  });
}

HRESULT Simdex::setApproximationThresholds(double* thresholds, int num) {
  // A null array is accepted when num <= 0; the tree then gets an empty list of thresholds.
  if (!thresholds && num > 0) return NullPointer("the thresholds");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    std::vector<double> copy;
    // The values are copied, so the tree never keeps the caller's pointer.
    if (num > 0) copy.assign(thresholds, thresholds + num);
    tree_->SetApproximationThresholds(std::move(copy));
    return Status::OK();
  });
}

HRESULT Simdex::generateStatistics() {
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    return tree_->GenerateStatistics();
  });
}

// ---- costs ----

HRESULT Simdex::resetCounters() {
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    TreeParameters& p = tree_->parameters();
    // Only these four counters are reset. The numbers that OpenIndex restored are overwritten
    // here.
    p.pageWrites = 0;
    p.physicalReads = 0;
    p.pageReads = 0;
    p.computedDistances = 0;
    return Status::OK();
  });
}

HRESULT Simdex::getComputedDistances(int* num) {
  if (!num) return NullPointer("the out pointer");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    *num = tree_->parameters().computedDistances;
    return Status::OK();
  });
}

HRESULT Simdex::getIOReads(int* num) {
  if (!num) return NullPointer("the out pointer");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    *num = tree_->parameters().pageReads;
    return Status::OK();
  });
}

HRESULT Simdex::getIOwrites(int* num) {
  if (!num) return NullPointer("the out pointer");
  return Serve([&]() -> Status {
    SIMDEX_RETURN_IF_ERROR(NeedTree());
    *num = tree_->parameters().pageWrites;
    return Status::OK();
  });
}

}  // namespace simdex

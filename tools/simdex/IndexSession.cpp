/*
 * Wraps the index service of one directory in IndexSession, which keeps the directory, the class
 * identifier and name, the dimension and the service in a private Rep. Create and Open take the
 * class from the option or the class file, learn the dimension by making one object of it, then
 * make the service and create or open the index. Inserts and searches turn values or byte forms
 * into objects of the class before they call the service. Searches read and reset the cost
 * counters around the call, then walk the service's result cursor, and ServiceStatus turns failed
 * HRESULTs into Status codes.
 */
#include "tools/simdex/IndexSession.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

#include "SimdexDLL/Simdex.h"
#include "m_trees/MetricTree.h"
#include "platform/Activation.h"
#include "platform/Coding.h"
#include "platform/ComObject.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/WholeFile.h"
#include "plugins/vector/VectorClasses.h"
#include "tools/simdex/FormReader.h"
#include "tools/simdex/IndexOpen.h"

namespace simdex::cli {
namespace {

namespace fs = std::filesystem;

// Eight hex digits after 0x plus the terminator fit in the 16 bytes; for example, -1 prints as
// 0xFFFFFFFF.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The service reports a failed status as "<kind>: <message>"; the kind is
// carried by the status code instead.
std::string WithoutKind(std::string text) {
  // Only a leading prefix is removed, and only the first that matches: "Not found: no index"
  // becomes "no index". Text without a listed prefix comes back unchanged.
  static const char* const kKinds[] = {
      "Not found: ",     "Corruption: ",          "IO error: ",      "Invalid argument: ",
      "Not supported: ", "Failed precondition: ", "Already exists: "};
  for (const char* kind : kKinds) {
    const std::string prefix = kind;
    if (text.compare(0, prefix.size(), prefix) == 0) return text.substr(prefix.size());
  }
  return text;
}

std::string RegistryName() {
  std::string path;
  // When the default registry path cannot be found, messages say "the registry" instead.
  if (!Registry::DefaultPath(&path).ok()) return "the registry";
  return path;
}

bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Reads the whole file as bytes; the result is false when the file cannot be opened or a read
  // failed badly.
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A new object of clsid through the platform, as the engine makes them.
Status NewObject(const GUID& clsid, const std::string& name, ComPtr<IMTobject>* object) {
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, object->PutVoid());
  if (SUCCEEDED(hr)) return Status::OK();
  // The platform's last error text says more than the code, so the hex code appears only when
  // there is no text.
  const std::string detail = LastErrorText().empty() ? Hex(hr) : LastErrorText();
  // An unregistered class gets NotFound with the command that registers it; any other failure
  // becomes NotSupported.
  if (hr == REGDB_E_CLASSNOTREG) {
    return Status::NotFound("class " + name + " is not registered in " + RegistryName() +
                            ": run `simdex register`");
  }
  return Status::NotSupported("cannot create an object of class " + name + ": " + detail);
}

// Values per object of the class: a member of the vector family says it;
// any other class's byte form must be whole doubles.
Status DimensionOf(const GUID& clsid, const std::string& name, int* dimension) {
  ComPtr<IMTobject> object;
  // The object is made first, so an unregistered class fails here with the register hint before
  // any family lookup.
  SIMDEX_RETURN_IF_ERROR(NewObject(clsid, name, &object));
  int size = 0;
  const HRESULT hr = object->compressedSize(&size);
  // compressedSize is asked of every class, so a class whose object cannot report it fails here
  // even when the vector family would know its dimension.
  if (FAILED(hr)) return ServiceStatus("the class's compressedSize", hr);
  if (auto v = vector::FromClassId(clsid)) {
    *dimension = v->dimension;
    return Status::OK();
  }
  if (FormClassOf(clsid)) {
    *dimension = 0;  // strings and bit codes: no vector of numbers
    return Status::OK();
  }
  // Any other class must have a byte form made of whole doubles: 360 bytes gives 45 values, while
  // 0 or 12 bytes are refused.
  if (size <= 0 || size % 8 != 0) {
    return Status::NotSupported("objects of class " + name + " have a byte form of " +
                                std::to_string(size) +
                                " bytes, not a whole number of doubles: this command handles "
                                "vector classes only");
  }
  *dimension = size / 8;
  return Status::OK();
}

// The byte form of values for objects of clsid: float32 for members of the
// vector family that store them, else doubles.
Status Encode(const GUID& clsid, std::span<const double> values,
              std::vector<unsigned char>* bytes) {
  const auto v = vector::FromClassId(clsid);
  // Float32 members of the vector family take 4 bytes per value; every other class takes 8-byte
  // doubles.
  if (v && v->type == vector::ElementType::kF32) {
    bytes->resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Rows hold finite doubles; float32 must hold them too.
      if (std::fabs(values[i]) > std::numeric_limits<float>::max()) {
        return Status::InvalidArgument("value " + std::to_string(values[i]) + " at position " +
                                       std::to_string(i) + " does not fit a float32");
      }
      // bit_cast carries the float's bits unchanged into the 32-bit word that EncodeFixed32
      // writes.
      EncodeFixed32(bytes->data() + 4 * i,
                    std::bit_cast<std::uint32_t>(static_cast<float>(values[i])));
    }
  } else {
    bytes->resize(values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) EncodeDouble(bytes->data() + 8 * i, values[i]);
  }
  return Status::OK();
}

// The class recorded by Create in dir.
Status ReadClassFile(const std::string& dir, GUID* clsid, std::string* name) {
  // The file holds the class identifier on its first line and the name on its second, the layout
  // WriteClassFile writes. A file starting with "pending" means the index is not made yet.
  const std::string file = MetricTree::FileIn(dir, IndexSession::kClassFile);
  std::string content;
  if (!ReadFile(file, &content)) {
    return Status::NotFound(dir + " does not say which object class its index holds (no " +
                            IndexSession::kClassFile + "): pass --class NAME");
  }
  if (content.rfind("pending\n", 0) == 0) {
    return Status::FailedPrecondition("the index in " + dir +
                                      " is not made yet: its first `simdex insert " + dir +
                                      " FILE` makes it (dimension and maximum distance from FILE)");
  }
  std::istringstream lines(content);
  std::string first;
  std::string second;
  std::getline(lines, first);
  std::getline(lines, second);
  // Trailing carriage returns and spaces are dropped, so a file with Windows line ends still
  // parses.
  auto strip = [](std::string* s) {
    while (!s->empty() && (s->back() == '\r' || s->back() == ' ')) s->pop_back();
  };
  strip(&first);
  strip(&second);
  // A missing second line leaves the name empty, and the formatted identifier then stands in as
  // the name.
  auto parsed = ParseGuid(first);
  if (!parsed) {
    return Status::Corruption(file + ": the first line is not a class identifier: pass --class " +
                              "NAME");
  }
  *clsid = *parsed;
  *name = second.empty() ? FormatGuid(*parsed) : second;
  return Status::OK();
}

// Writes the identifier and then the name, each on its own line, which is the layout ReadClassFile
// expects.
Status WriteClassFile(const std::string& dir, const GUID& clsid, const std::string& name) {
  // Whole or not at all: a torn class file would make the index unusable.
  return WholeFile::Replace(*FileSystem::Posix(), MetricTree::FileIn(dir, IndexSession::kClassFile),
                            FormatGuid(clsid) + '\n' + name + '\n', true);
}

}  // namespace

// Tries a braced class identifier first, then a ProgID lookup; the short names VectorA and VectorB
// are expanded to their full ProgIDs before the lookup.
Status ResolveClass(const std::string& text, GUID* clsid) {
  if (auto braced = ParseGuid(text)) {
    *clsid = *braced;
    return Status::OK();
  }
  std::string progid = text;
  if (text == "VectorA") progid = "VectorA.VectorAObject";
  if (text == "VectorB") progid = "VectorB.VectorBObject";
  const HRESULT hr = CLSIDFromProgID(progid.c_str(), clsid);
  if (SUCCEEDED(hr)) return Status::OK();
  // CO_E_CLASSSTRING is split by the last error text: when the family lookup names no class, its
  // own message is passed on; any other case gets the register hint.
  if (hr == CO_E_CLASSSTRING &&
      LastErrorText().find("names no class of the family") != std::string::npos) {
    return Status::NotFound(LastErrorText());
  }
  if (hr == CO_E_CLASSSTRING) {
    return Status::NotFound("no class '" + text + "' in " + RegistryName() +
                            ": run `simdex register`, or give a registered ProgID or a braced "
                            "class identifier");
  }
  // Any other lookup failure reports the platform text, or the hex code when there is none.
  return Status::NotFound("cannot look up class '" + text +
                          "': " + (LastErrorText().empty() ? Hex(hr) : LastErrorText()));
}

Status ServiceStatus(const std::string& what, HRESULT hr) {
  // The last error text, without its kind prefix, explains the failure better than the code does,
  // so "status 0x…" appears only when there is no text.
  std::string text = LastErrorText().empty() ? "status " + Hex(hr) : WithoutKind(LastErrorText());
  std::string message = what + ": " + text;
  // Only the HRESULT picks the Status code, and any unlisted code becomes IOError.
  switch (hr) {
    case E_INVALIDARG:
    case E_POINTER:
      return Status::InvalidArgument(std::move(message));
    case E_UNEXPECTED:
      return Status::FailedPrecondition(std::move(message));
    case STG_E_FILENOTFOUND:
    case STG_E_PATHNOTFOUND:
    case REGDB_E_CLASSNOTREG:
    case CO_E_DLLNOTFOUND:
      return Status::NotFound(std::move(message));
    case STG_E_DOCFILECORRUPT:
      return Status::Corruption(std::move(message));
    case E_NOTIMPL:
      return Status::NotSupported(std::move(message));
    case STG_E_FILEALREADYEXISTS:
      return Status::AlreadyExists(std::move(message));
    default:
      return Status::IOError(std::move(message));
  }
}

// dimension stays 0 for string and bit-code classes. service is set only after Create or Open has
// made it.
struct IndexSession::Rep {
  std::string directory;
  GUID clsid{};
  std::string className;
  int dimension = 0;
  ComPtr<ISimdex> service;
};

IndexSession::IndexSession() : rep_(std::make_unique<Rep>()) {}
IndexSession::~IndexSession() = default;

Status IndexSession::Create(const std::string& dir, const std::string& objectClass,
                            double maxDistance, std::unique_ptr<IndexSession>* session) {
  // The class and its dimension are settled before the service is made, so an unknown class fails
  // without creating anything in dir.
  std::unique_ptr<IndexSession> s(new IndexSession());
  Rep& r = *s->rep_;
  r.directory = dir;
  r.className = objectClass;
  SIMDEX_RETURN_IF_ERROR(ResolveClass(objectClass, &r.clsid));
  SIMDEX_RETURN_IF_ERROR(DimensionOf(r.clsid, objectClass, &r.dimension));
  HRESULT hr = ComObject<Simdex>::Create(nullptr, IID_ISimdex, r.service.PutVoid());
  if (FAILED(hr)) return ServiceStatus("cannot make the index service", hr);
  std::string path = dir;
  // The service takes a writable byte pointer, which is why dir is copied into path first.
  hr = r.service->Create(reinterpret_cast<unsigned char*>(path.data()), maxDistance, r.clsid);
  if (FAILED(hr)) return ServiceStatus("cannot create an index in " + dir, hr);
  // The class file is written only after the service has created the index. It records the class
  // as the user named it, so later commands can open the index without --class.
  SIMDEX_RETURN_IF_ERROR(WriteClassFile(dir, r.clsid, objectClass));
  *session = std::move(s);
  return Status::OK();
}

Status IndexSession::Open(const std::string& dir, const std::string& objectClass,
                          std::unique_ptr<IndexSession>* session) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Status::NotFound("no directory " + dir);
  // Only the "not made yet" failure of the class file is returned here. Other class-file errors
  // wait, so a missing page file is reported before them.
  if (objectClass.empty()) {
    // A directory whose index is still to be made says so.
    GUID clsid;
    std::string name;
    const Status s = ReadClassFile(dir, &clsid, &name);
    if (s.code() == Status::Code::kFailedPrecondition) return s;
  }
  if (!fs::exists(MetricTree::FileIn(dir, MetricTree::kIndexFile), ec)) {
    return Status::NotFound("no index in " + dir + " (" + MetricTree::kIndexFile +
                            " is missing): make one with `simdex create`");
  }
  std::unique_ptr<IndexSession> s(new IndexSession());
  Rep& r = *s->rep_;
  r.directory = dir;
  // An explicit --class takes precedence over the class file.
  if (objectClass.empty()) {
    SIMDEX_RETURN_IF_ERROR(ReadClassFile(dir, &r.clsid, &r.className));
  } else {
    r.className = objectClass;
    SIMDEX_RETURN_IF_ERROR(ResolveClass(objectClass, &r.clsid));
  }
  SIMDEX_RETURN_IF_ERROR(DimensionOf(r.clsid, r.className, &r.dimension));
  HRESULT hr = ComObject<Simdex>::Create(nullptr, IID_ISimdex, r.service.PutVoid());
  if (FAILED(hr)) return ServiceStatus("cannot make the index service", hr);
  std::string path = dir;
  hr = r.service->Open(reinterpret_cast<unsigned char*>(path.data()), r.clsid);
  if (FAILED(hr)) return ServiceStatus("cannot open the index in " + dir, hr);
  *session = std::move(s);
  return Status::OK();
}

const std::string& IndexSession::directory() const { return rep_->directory; }
const GUID& IndexSession::objectClass() const { return rep_->clsid; }
const std::string& IndexSession::className() const { return rep_->className; }
int IndexSession::dimension() const { return rep_->dimension; }
ISimdex* IndexSession::service() const { return rep_->service.get(); }

// The service was made here as a ComObject<Simdex>, so its interface is a
// Simdex.
MetricTree* IndexSession::tree() const { return static_cast<Simdex*>(service())->tree(); }

double IndexSession::maxDistance() const { return tree()->parameters().maxDistance; }

double IndexSession::largestDistance() const { return tree()->parameters().largestDistance; }

std::string IndexSession::DistanceWarning() const {
  return cli::DistanceWarning(largestDistance(), maxDistance());
}

// Statistics count as measured when the density file exists and differs from the kTFile contents.
// When there is no kTFile to compare against, an existing density file is enough.
bool IndexSession::StatisticsMeasured() const {
  std::string density;
  std::string creation;
  if (!ReadFile(MetricTree::FileIn(directory(), MetricTree::kDensityFile), &density)) return false;
  if (!ReadFile(MetricTree::FileIn(directory(), MetricTree::kTFile), &creation)) return true;
  return density != creation;
}

std::optional<FormClass> IndexSession::formClass() const { return FormClassOf(objectClass()); }

Status IndexSession::MakeFormObject(const std::vector<unsigned char>& form,
                                    ComPtr<IMTobject>* object) const {
  ComPtr<IMTobject> o;
  SIMDEX_RETURN_IF_ERROR(NewObject(objectClass(), className(), &o));
  int size = 0;
  o->compressedSize(&size);
  // The form must be exactly the class's byte size; for example, a 31-byte form is refused for a
  // class whose objects are 32 bytes.
  if (size < 0 || static_cast<std::size_t>(size) != form.size()) {
    return Status::InvalidArgument("an object of " + std::to_string(form.size()) +
                                   " bytes; objects of class " + className() + " have " +
                                   std::to_string(size));
  }
  // initialize takes a non-const pointer, so it is given a copy of the form.
  std::vector<unsigned char> bytes = form;
  const HRESULT hr = o->initialize(bytes.data());
  if (FAILED(hr)) return Status::InvalidArgument("the object refused its value: " + Hex(hr));
  *object = std::move(o);
  return Status::OK();
}

Status IndexSession::InsertForm(std::uint32_t id, const std::vector<unsigned char>& form) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeFormObject(form, &object));
  const HRESULT hr = service()->Insert(id, object.get());
  if (FAILED(hr)) return ServiceStatus("cannot insert object " + std::to_string(id), hr);
  return Status::OK();
}

Status IndexSession::MakeObject(std::span<const double> values, ComPtr<IMTobject>* object) const {
  // String and bit-code classes must go through MakeFormObject with a byte form instead.
  if (formClass()) {
    return Status::InvalidArgument("objects of class " + className() +
                                   " are not vectors of numbers");
  }
  // A row of 44 values for a 45-dimension class is refused here, before any object is made.
  if (values.size() != static_cast<std::size_t>(dimension())) {
    return Status::InvalidArgument("a vector of " + std::to_string(values.size()) +
                                   " values; objects of class " + className() + " have " +
                                   std::to_string(dimension()));
  }
  ComPtr<IMTobject> o;
  SIMDEX_RETURN_IF_ERROR(NewObject(objectClass(), className(), &o));
  std::vector<unsigned char> bytes;
  SIMDEX_RETURN_IF_ERROR(Encode(objectClass(), values, &bytes));
  const HRESULT hr = o->initialize(bytes.data());
  if (FAILED(hr)) return Status::InvalidArgument("the object refused its value: " + Hex(hr));
  *object = std::move(o);
  return Status::OK();
}

// Needs no open index: it resolves the class itself and appends one object per row. Objects made
// before a failing row stay in *objects.
Status IndexSession::MakeObjects(const std::string& objectClass,
                                 const std::vector<std::vector<double>>& rows,
                                 std::vector<ComPtr<IMTobject>>* objects) {
  GUID clsid;
  SIMDEX_RETURN_IF_ERROR(ResolveClass(objectClass, &clsid));
  for (const auto& row : rows) {
    ComPtr<IMTobject> o;
    SIMDEX_RETURN_IF_ERROR(NewObject(clsid, objectClass, &o));
    std::vector<unsigned char> bytes;
    SIMDEX_RETURN_IF_ERROR(Encode(clsid, row, &bytes));
    const HRESULT hr = o->initialize(bytes.data());
    if (FAILED(hr)) return Status::InvalidArgument("the object refused its value: " + Hex(hr));
    objects->push_back(std::move(o));
  }
  return Status::OK();
}

Status IndexSession::Insert(std::uint32_t id, std::span<const double> values) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeObject(values, &object));
  const HRESULT hr = service()->Insert(id, object.get());
  if (FAILED(hr)) return ServiceStatus("cannot insert object " + std::to_string(id), hr);
  return Status::OK();
}

Status IndexSession::SetApproximation(int method, std::optional<double> threshold) {
  const std::string needStats = "approximation method " + std::to_string(method) +
                                " uses the distance distribution of the data, which has not " +
                                "been measured: run `simdex stats " + directory() + "` first";
  // Methods 1 and 3 are refused up front when no statistics are measured, and an E_UNEXPECTED from
  // the service gets the same message.
  if ((method == 1 || method == 3) && !StatisticsMeasured()) {
    return Status::FailedPrecondition(needStats);
  }
  HRESULT hr = service()->setApproximationMethod(method);
  if (hr == E_UNEXPECTED) return Status::FailedPrecondition(needStats);
  if (FAILED(hr)) return ServiceStatus("cannot set approximation method", hr);
  double t = threshold.value_or(0.0);
  // The threshold count is 0 when no threshold is given and 1 otherwise.
  hr = service()->setApproximationThresholds(&t, threshold ? 1 : 0);
  if (FAILED(hr)) return ServiceStatus("cannot set the threshold", hr);
  return Status::OK();
}

Status IndexSession::TakeCost(SearchCost* cost) {
  int distances = 0;
  int reads = 0;
  int writes = 0;
  // The counters are read before resetCounters, so the cost covers everything since the last
  // reset. Each read runs only if the previous one succeeded.
  HRESULT hr = service()->getComputedDistances(&distances);
  if (SUCCEEDED(hr)) hr = service()->getIOReads(&reads);
  if (SUCCEEDED(hr)) hr = service()->getIOwrites(&writes);
  // physicalReads comes from the tree's parameters and is not reset here.
  const std::int64_t fileReads = tree() ? tree()->parameters().physicalReads : 0;
  if (SUCCEEDED(hr)) hr = service()->resetCounters();
  if (FAILED(hr)) return ServiceStatus("cannot read the cost counters", hr);
  *cost = SearchCost{distances, reads, writes, fileReads};
  return Status::OK();
}

namespace {

Status Collect(ISimdex* service, const std::optional<FormClass>& form,
               std::vector<SearchHit>* hits) {
  hits->clear();
  int n = 0;
  // The result size only sizes the reservation; the loop runs on next() until it reports no more
  // rows or a call fails.
  HRESULT hr = service->getResultSetSize(&n);
  if (FAILED(hr)) return ServiceStatus("cannot read the results", hr);
  hits->reserve(static_cast<std::size_t>(n > 0 ? n : 0));
  for (;;) {
    std::int32_t more = 0;
    hr = service->next(&more);
    if (FAILED(hr) || !more) break;
    SearchHit hit{};
    hr = service->getObjectId(&hit.id);
    if (SUCCEEDED(hr)) hr = service->getObjectDistance(&hit.distance);
    // Form classes also fetch the stored object and turn its byte form into text for display.
    if (SUCCEEDED(hr) && form) {
      // The stored object itself, for results that show it.
      ComPtr<IMTobject> object;
      hr = service->getObject(object.Put());
      std::vector<unsigned char> bytes(static_cast<std::size_t>(form->size));
      int written = form->size;
      if (SUCCEEDED(hr) && object) hr = object->compress(bytes.data(), &written);
      if (SUCCEEDED(hr)) hit.text = FormText(*form, bytes.data());
    }
    // A failed read ends the walk; the hits collected so far stay in the vector, and the failure
    // is returned.
    if (FAILED(hr)) break;
    hits->push_back(hit);
  }
  if (FAILED(hr)) return ServiceStatus("cannot read the results", hr);
  return Status::OK();
}

}  // namespace

Status IndexSession::Search(ComPtr<IMTobject> object,
                            const std::function<HRESULT(IMTobject*)>& search, const char* failure,
                            std::vector<SearchHit>* hits, SearchCost* cost) {
  // Whatever ran before is not this search's cost.
  SearchCost before;
  // Resetting the counters first leaves only this search's work in *cost.
  SIMDEX_RETURN_IF_ERROR(TakeCost(&before));
  const HRESULT hr = search(object.get());
  if (FAILED(hr)) return ServiceStatus(failure, hr);
  SIMDEX_RETURN_IF_ERROR(TakeCost(cost));
  // Results are read from the service's cursor after the cost has been taken.
  return Collect(service(), formClass(), hits);
}

Status IndexSession::Nearest(std::span<const double> query, int k, std::vector<SearchHit>* hits,
                             SearchCost* cost) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeObject(query, &object));
  return NearestOf(std::move(object), k, hits, cost);
}

Status IndexSession::NearestForm(const std::vector<unsigned char>& query, int k,
                                 std::vector<SearchHit>* hits, SearchCost* cost) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeFormObject(query, &object));
  return NearestOf(std::move(object), k, hits, cost);
}

Status IndexSession::RangeForm(const std::vector<unsigned char>& query, double radius,
                               std::vector<SearchHit>* hits, SearchCost* cost) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeFormObject(query, &object));
  return RangeOf(std::move(object), radius, hits, cost);
}

Status IndexSession::NearestOf(ComPtr<IMTobject> object, int k, std::vector<SearchHit>* hits,
                               SearchCost* cost) {
  // The lambda captures k by reference, which holds because it runs inside Search while k is still
  // alive.
  return Search(
      std::move(object), [&](IMTobject* q) { return service()->NNSearch(q, k); },
      "the nearest-neighbour search failed", hits, cost);
}

Status IndexSession::Range(std::span<const double> query, double radius,
                           std::vector<SearchHit>* hits, SearchCost* cost) {
  ComPtr<IMTobject> object;
  SIMDEX_RETURN_IF_ERROR(MakeObject(query, &object));
  return RangeOf(std::move(object), radius, hits, cost);
}

Status IndexSession::RangeOf(ComPtr<IMTobject> object, double radius, std::vector<SearchHit>* hits,
                             SearchCost* cost) {
  return Search(
      std::move(object), [&](IMTobject* q) { return service()->RangeSearch(q, radius); },
      "the range search failed", hits, cost);
}

Status IndexSession::GenerateStatistics(SearchCost* cost,
                                        std::function<void(std::int64_t, std::int64_t)> progress) {
  SearchCost before;
  SIMDEX_RETURN_IF_ERROR(TakeCost(&before));
  // The progress callback is set only for this pass and is cleared before the result is checked,
  // so a failed pass leaves no callback behind.
  tree()->SetStatisticsProgress(std::move(progress));
  const HRESULT hr = service()->generateStatistics();
  tree()->SetStatisticsProgress({});
  if (FAILED(hr)) return ServiceStatus("the statistics pass failed", hr);
  // The cost is taken after the pass, so it covers only the statistics work.
  return TakeCost(cost);
}

}  // namespace simdex::cli

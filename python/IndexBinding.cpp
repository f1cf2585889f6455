// The Python extension simdex._simdex: the public C++ API for numpy users.
// Arrays come in without a copy when they are C-ordered float32 or float64
// (other numeric arrays are converted once); strings and bit codes come as
// lists of str and bytes. Results go out as arrays that own the API's
// buffers. Every call that works on the index releases the GIL.
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <simdex/simdex.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using simdex::ErrorCode;

// One exception class per kind of failure, each also a subclass of the
// built-in exception a Python user would catch for it.
struct Exceptions {
  // The parent of every other type here, and also the type Raise uses for any code its switch does
  // not list.
  PyObject* base = nullptr;
  PyObject* notFound = nullptr;
  PyObject* invalid = nullptr;
  PyObject* precondition = nullptr;
  PyObject* exists = nullptr;
  PyObject* corruption = nullptr;
  PyObject* io = nullptr;
  PyObject* unsupported = nullptr;
  PyObject* cancelled = nullptr;
};
// Filled once by the module initializer before any binding can run; Raise and RaiseInvalid read
// these pointers and would pass null types if they ran earlier.
Exceptions errors;

// Creates the type "simdex.<name>" from bases (one type or a tuple of types) and attaches it to
// the module under the short name. A null result means Python has already set the error, so it is
// rethrown as error_already_set.
PyObject* NewException(py::module_& m, const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("simdex.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!type) throw py::error_already_set();
  m.attr(name) = py::handle(type);
  return type;
}

// Sets the Python error that matches r.code() and throws error_already_set, so pybind11 hands that
// exception to the caller. kOk has nothing to raise and becomes a C++ logic_error. It needs the
// GIL, because it calls the C API.
[[noreturn]] void Raise(const simdex::Result& r) {
  PyObject* type = errors.base;
  switch (r.code()) {
    case ErrorCode::kOk:
      throw std::logic_error("no error to raise");
    case ErrorCode::kNotFound:
      type = errors.notFound;
      break;
    case ErrorCode::kInvalidArgument:
      type = errors.invalid;
      break;
    case ErrorCode::kFailedPrecondition:
      type = errors.precondition;
      break;
    case ErrorCode::kAlreadyExists:
      type = errors.exists;
      break;
    case ErrorCode::kCorruption:
      type = errors.corruption;
      break;
    case ErrorCode::kIOError:
      type = errors.io;
      break;
    case ErrorCode::kNotSupported:
      type = errors.unsupported;
      break;
    case ErrorCode::kCancelled:
      type = errors.cancelled;
      break;
  }
  PyErr_SetString(type, r.message().c_str());
  throw py::error_already_set();
}

void Check(const simdex::Result& r) {
  if (!r.ok()) Raise(r);
}

// Runs call (which returns a Result) without the GIL, so other Python
// threads go on meanwhile, and raises its failure.
template <class Call>
void CheckWithoutGil(Call&& call) {
  // Declared outside the inner block so the result outlives the released-GIL scope. The GIL is
  // back before Check, which may call the C API.
  simdex::Result r;
  {
    py::gil_scoped_release nogil;
    r = call();
  }
  Check(r);
}

// Used for the binding's own input checks, which all run before the index is touched.
[[noreturn]] void RaiseInvalid(const std::string& message) {
  PyErr_SetString(errors.invalid, message.c_str());
  throw py::error_already_set();
}

// The objects of one call: a C-ordered float32 or float64 view of a matrix
// (or of one row) of numbers, the array itself when it already is one, else
// a converted copy; or the strings or codes of an index of those.
struct Batch {
  // Used only when kind is kF64; it holds the caller's array or a converted copy, and the
  // reference keeps the data alive for the call.
  py::array_t<double, py::array::c_style> f64;
  // Used only when kind is kF32, with the same ownership as f64.
  py::array_t<float, py::array::c_style> f32;
  // Used only when kind is kObjects: one string per object, holding UTF-8 text or raw code bytes.
  std::vector<std::string> objects;
  // Chooses which of the three members Apply reads; AsRows and AsObjects always set the one they
  // fill.
  enum class Kind { kF64, kF32, kObjects } kind = Kind::kF64;
  // Rows of a matrix (1 for a 1-d array) or the number of objects; Add checks the count of ids
  // against it.
  std::size_t rows = 0;

  // Calls f with the span of the objects.
  template <class F>
  simdex::Result Apply(F&& f) const {
    // f is a generic lambda instantiated once per span type. For arrays the span is flat and
    // row-major (C order), so 4 rows of 8 values give a span of 32.
    switch (kind) {
      case Kind::kF64:
        return f(std::span<const double>(f64.data(), static_cast<std::size_t>(f64.size())));
      case Kind::kF32:
        return f(std::span<const float>(f32.data(), static_cast<std::size_t>(f32.size())));
      case Kind::kObjects:
        break;
    }
    return f(std::span<const std::string>(objects));
  }
};

// Builds a numeric batch after checking the element kind, the rank and the width against the index
// dimension. A (5, 128) array for dim 128 gives 5 rows; a (128,) array gives 1 row.
Batch AsRows(const py::handle& x, int dim, simdex::DType stored, const char* what) {
  // ensure yields an empty handle instead of throwing when x cannot become an array, hence the
  // check below.
  py::array any = py::array::ensure(x);
  if (!any) RaiseInvalid(std::string(what) + " must be an array of numbers");
  const char kind = any.dtype().kind();
  // Accepts float, signed, unsigned and bool arrays; complex, object and string dtypes are
  // refused.
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    RaiseInvalid(std::string(what) + " must hold real numbers, not dtype " +
                 std::string(py::str(any.dtype())));
  }
  if (any.ndim() != 1 && any.ndim() != 2) {
    RaiseInvalid(std::string(what) + " must be a 2-d array (one row per object), not " +
                 std::to_string(any.ndim()) + "-d");
  }
  const py::ssize_t width = any.ndim() == 1 ? any.shape(0) : any.shape(1);
  if (width != dim) {
    RaiseInvalid(std::string(what) + " have " + std::to_string(width) +
                 " values per row; this index holds " + std::to_string(dim));
  }
  Batch out;
  out.rows = any.ndim() == 1 ? 1 : static_cast<std::size_t>(any.shape(0));
  // float32 and float64 go in as they are (the index converts each value as
  // it stores or compares it); other numbers become the stored type.
  const bool f32 = any.dtype().is(py::dtype::of<float>()) ||
                   (!any.dtype().is(py::dtype::of<double>()) && stored == simdex::DType::kFloat32);
  if (f32) {
    out.kind = Batch::Kind::kF32;
    // forcecast converts only when the dtype or the layout differs, so a C-ordered float32 array
    // passes through without a copy.
    out.f32 = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(any);
    if (!out.f32) throw py::error_already_set();
  } else {
    out.f64 = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
    if (!out.f64) throw py::error_already_set();
  }
  return out;
}

// Strings (str, taken as UTF-8) or bit codes (bytes-like, or the rows of a
// 2-d uint8 array); one str or bytes object is one object.
Batch AsObjects(const py::handle& x, simdex::ObjectKind kind, int dim, const char* what) {
  Batch out;
  out.kind = Batch::Kind::kObjects;
  const bool strings = kind == simdex::ObjectKind::kString;
  // Appends one item; i serves only the error messages.
  auto take = [&](const py::handle& item, std::size_t i) {
    if (strings) {
      if (!py::isinstance<py::str>(item)) {
        RaiseInvalid(std::string(what) + ": item " + std::to_string(i) + " is a " +
                     std::string(py::str(item.get_type().attr("__name__"))) +
                     "; this index holds strings (str)");
      }
      Py_ssize_t size = 0;
      // Gives the UTF-8 bytes together with their length, so embedded NUL characters survive. Null
      // means Python has set an error, for example on a string that cannot be encoded.
      const char* utf8 = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
      if (!utf8) throw py::error_already_set();
      out.objects.emplace_back(utf8, static_cast<std::size_t>(size));
      return;
    }
    // A code must support the buffer protocol; str is refused by name. For dim 256 the message
    // asks for bytes of 32.
    if (py::isinstance<py::str>(item) || !PyObject_CheckBuffer(item.ptr())) {
      RaiseInvalid(std::string(what) + ": item " + std::to_string(i) + " is a " +
                   std::string(py::str(item.get_type().attr("__name__"))) +
                   "; this index holds codes of " + std::to_string(dim) + " bits (bytes of " +
                   std::to_string(dim / 8) + ")");
    }
    py::buffer_info b = py::reinterpret_borrow<py::buffer>(item).request();
    // Accepts a 0-d buffer or a 1-d buffer whose stride equals its item size, so strided slices
    // and multi-dimensional buffers are refused.
    if (b.ndim > 1 || (b.ndim == 1 && b.strides[0] != b.itemsize)) {
      RaiseInvalid(std::string(what) + ": item " + std::to_string(i) +
                   " is not a contiguous run of bytes");
    }
    // Copies size × itemsize bytes, so a 1-d uint16 buffer of 16 items becomes a 32-byte code.
    out.objects.emplace_back(static_cast<const char*>(b.ptr),
                             static_cast<std::size_t>(b.size * b.itemsize));
  };
  // A single str, bytes or bytearray counts as one object. Iterating it would give characters or
  // integers instead.
  if (py::isinstance<py::str>(x) || py::isinstance<py::bytes>(x) ||
      py::isinstance<py::bytearray>(x)) {
    take(x, 0);
  } else if (!strings && py::isinstance<py::array>(x) &&
             py::reinterpret_borrow<py::array>(x).ndim() == 2) {
    auto a = py::array_t<std::uint8_t, py::array::c_style>::ensure(x);
    if (!a) RaiseInvalid(std::string(what) + ": an array of codes must hold uint8");
    const auto width = static_cast<std::size_t>(a.shape(1));
    for (py::ssize_t r = 0; r < a.shape(0); ++r) {
      // Each row is copied as one code, so a 10 × 32 uint8 array gives 10 codes of 32 bytes (256
      // bits).
      out.objects.emplace_back(reinterpret_cast<const char*>(a.data(r, 0)), width);
    }
  } else {
    // Any other iterable is walked item by item through take, which checks each item's type.
    if (!py::isinstance<py::iterable>(x)) {
      RaiseInvalid(std::string(what) + " must be a list of " + (strings ? "str" : "bytes"));
    }
    std::size_t i = 0;
    for (const py::handle item : py::reinterpret_borrow<py::iterable>(x)) take(item, i++);
  }
  out.rows = out.objects.size();
  return out;
}

Batch AsBatch(const py::handle& x, simdex::Index& index, const char* what) {
  // Only vector indexes take numeric arrays; string and bits indexes go through AsObjects with
  // their kind.
  if (index.kind() == simdex::ObjectKind::kVector) {
    return AsRows(x, index.dim(), index.dtype(), what);
  }
  return AsObjects(x, index.kind(), index.dim(), what);
}

const char* KindName(simdex::ObjectKind kind) {
  switch (kind) {
    case simdex::ObjectKind::kVector:
      return "vector";
    case simdex::ObjectKind::kString:
      return "string";
    case simdex::ObjectKind::kBits:
      return "bits";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

const char* DTypeName(simdex::DType t) {
  // Any value other than kFloat32 is named float64.
  return t == simdex::DType::kFloat32 ? "float32" : "float64";
}

// Moves a vector into a numpy array that owns it.
template <class T>
py::array_t<T> Owning(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  // The vector moves onto the heap, and the capsule deletes it when numpy frees the array, so the
  // array shares the buffer without a copy. The shape must multiply to values.size().
  auto* heap = new std::vector<T>(std::move(values));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, heap->data(), owner);
}

// One row of three per query (distances, page reads, page writes): 2 queries give 6 values shaped
// (2, 3).
py::array_t<std::int64_t> CostArray(const std::vector<simdex::Costs>& costs) {
  std::vector<std::int64_t> flat;
  flat.reserve(costs.size() * 3);
  for (const simdex::Costs& c : costs) {
    flat.push_back(c.distances);
    flat.push_back(c.page_reads);
    flat.push_back(c.page_writes);
  }
  return Owning(std::move(flat), {static_cast<py::ssize_t>(costs.size()), 3});
}

simdex::DType ParseDType(const py::object& dtype) {
  // from_args accepts a type object, a numpy dtype or a string such as "float32", and str gives
  // the canonical name to compare.
  const std::string name = py::str(py::dtype::from_args(dtype));
  if (name == "float64") return simdex::DType::kFloat64;
  if (name == "float32") return simdex::DType::kFloat32;
  // RaiseInvalid never returns, so no value follows.
  RaiseInvalid("dtype " + name + ": the element types are float32 and float64");
}

// Reports progress of long work: to a Python callable, or on a terminal as
// one line that rewrites itself; either way Ctrl-C stops the work.
class ProgressBridge {
 public:
  // None shows progress only when stderr is a terminal. True forces stderr and False shows
  // nothing; in both cases callback_ becomes None, so Hook never calls the bool. Any other object
  // is kept and called as the callback.
  ProgressBridge(py::object callback, std::string label)
      : callback_(std::move(callback)), label_(std::move(label)) {
    if (callback_.is_none()) {
      py::object err = py::module_::import("sys").attr("stderr");
      if (py::hasattr(err, "isatty") && err.attr("isatty")().cast<bool>()) terminal_ = err;
    } else if (py::isinstance<py::bool_>(callback_)) {
      if (callback_.cast<bool>()) terminal_ = py::module_::import("sys").attr("stderr");
      callback_ = py::none();
    }
  }

  // Called with the GIL released.
  simdex::Progress Hook() {
    // The lambda captures this, so the bridge must outlive the engine call that uses the hook; Add
    // and Stats keep it as a local around that call. Each call takes the GIL back, because the
    // engine runs without it.
    return [this](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire gil;
      // Runs pending signal handlers, so Ctrl-C raises KeyboardInterrupt here. The error is
      // stored, and returning false asks the engine to stop.
      if (PyErr_CheckSignals() != 0) {
        error_ = std::make_unique<py::error_already_set>();
        return false;
      }
      try {
        if (!callback_.is_none()) {
          py::object answer = callback_(done, total);
          // None counts as carrying on; otherwise the answer's truth value decides, and False
          // stops the work.
          return answer.is_none() || answer.cast<bool>();
        }
        if (!terminal_.is_none()) {
          // A total of zero counts as 100%; 50 of 200 gives 25. The leading \r rewrites the line,
          // and a newline ends it when done reaches total.
          const int percent = total ? static_cast<int>(100.0 * done / total) : 100;
          terminal_.attr("write")("\r" + label_ + ": " + std::to_string(done) + " of " +
                                  std::to_string(total) + " (" + std::to_string(percent) + "%)" +
                                  (done == total ? "\n" : ""));
          terminal_.attr("flush")();
        }
      } catch (py::error_already_set& e) {
        // An exception from the callback or from the write is kept for Finish rather than thrown
        // across the engine.
        error_ = std::make_unique<py::error_already_set>(std::move(e));
        return false;
      }
      return true;
    };
  }

  // Re-raises what the callback raised (or the interrupt), else the result.
  void Finish(const simdex::Result& r) {
    // A stored Python error takes precedence over the engine's Result. Finish needs the GIL, so
    // callers invoke it after the released scope closes.
    if (error_) {
      // restore makes the stored exception current again, and the throw re-fetches it for
      // pybind11.
      error_->restore();
      throw py::error_already_set();
    }
    Check(r);
  }

 private:
  py::object callback_;
  // The stream progress lines go to, or None for no terminal output.
  py::object terminal_ = py::none();
  std::string label_;
  // Null until the hook catches an exception or an interrupt.
  std::unique_ptr<py::error_already_set> error_;
};

class PyIndex {
 public:
  explicit PyIndex(std::unique_ptr<simdex::Index> index) : index_(std::move(index)) {}

  // dim defaults to 0 when omitted. Only "edit" (compared in lower case) or a cls may go without
  // it, so create(p, "L2") raises, with a message about bits for "hamming". The dtype is parsed
  // before that check, so a bad dtype is reported first.
  static PyIndex Create(const std::string& path, const std::string& metric, std::optional<int> dim,
                        const py::object& dtype, const std::string& objectClass,
                        std::optional<double> maxDistance, bool overwrite) {
    simdex::CreateOptions o;
    o.object_class = objectClass;
    o.metric.metric = metric;
    o.metric.dim = dim.value_or(0);
    o.metric.dtype = ParseDType(dtype);
    std::string lower;
    for (char c : metric) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (objectClass.empty() && !dim && lower != "edit") {
      RaiseInvalid(lower == "hamming" ? "give dim (the bits per code) or cls"
                                      : "give dim (the values per row) or cls");
    }
    // 0 stands for no max_distance given. !(x > 0) also refuses NaN along with zero and negatives.
    o.max_distance = maxDistance.value_or(0);
    if (maxDistance && !(*maxDistance > 0)) {
      RaiseInvalid("max_distance must be a positive number");
    }
    o.overwrite = overwrite;
    std::unique_ptr<simdex::Index> index;
    // The index is made without the GIL, and its failure is raised with the GIL held again.
    CheckWithoutGil([&] { return simdex::Index::Create(path, o, &index); });
    return PyIndex(std::move(index));
  }

  static PyIndex Open(const std::string& path, const std::string& objectClass) {
    simdex::OpenOptions o;
    o.object_class = objectClass;
    std::unique_ptr<simdex::Index> index;
    CheckWithoutGil([&] { return simdex::Index::Open(path, o, &index); });
    return PyIndex(std::move(index));
  }

  // Every method except Close, Closed and QueryCosts goes through this, so using a closed index
  // raises PreconditionError, naming the directory when one is known.
  simdex::Index& Live() {
    if (!index_ || index_->closed()) {
      Raise(simdex::Result(
          ErrorCode::kFailedPrecondition,
          "the index" + (index_ ? " in " + index_->directory() : std::string()) + " is closed"));
    }
    return *index_;
  }

  // Converts the input and checks the ids before any engine call, so a bad id means nothing is
  // inserted by this call.
  void Add(const py::handle& x, const py::object& ids, const py::object& progress, bool bulk,
           double fill) {
    simdex::Index& index = Live();
    Batch rows = AsBatch(x, index, "the rows");
    std::vector<std::uint32_t> idList;
    // With no ids, idList is passed empty; per the add docstring the engine then numbers the rows
    // on from the stored count.
    if (!ids.is_none()) {
      py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> a =
          py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(ids);
      if (!a || a.ndim() != 1) RaiseInvalid("ids must be a 1-d array of integers");
      if (static_cast<std::size_t>(a.size()) != rows.rows) {
        RaiseInvalid(std::to_string(a.size()) + " ids for " + std::to_string(rows.rows) + " rows");
      }
      idList.reserve(rows.rows);
      for (py::ssize_t i = 0; i < a.size(); ++i) {
        const std::int64_t id = a.data()[i];
        // Each id must fit uint32: -1 or 2**32 is refused, and the row is named in the message.
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
          RaiseInvalid("id " + std::to_string(id) + " (row " + std::to_string(i) +
                       ") is outside 0 .. 4294967295");
        }
        idList.push_back(static_cast<std::uint32_t>(id));
      }
    }
    ProgressBridge bridge(progress, bulk ? "build" : "add");
    simdex::Result r;
    if (bulk) {
      simdex::BulkOptions o;
      o.fill = fill;
      o.progress = bridge.Hook();
      // Only the engine call runs without the GIL. rows, idList and o are locals that outlive it,
      // and bridge.Finish runs after the scope with the GIL back.
      py::gil_scoped_release nogil;
      r = rows.Apply([&](auto span) { return index.AddBulk(span, idList, o); });
    } else {
      simdex::AddOptions o;
      o.progress = bridge.Hook();
      py::gil_scoped_release nogil;
      r = rows.Apply([&](auto span) { return index.Add(span, idList, o); });
    }
    bridge.Finish(r);
  }

  // Optimizing in place changes the tree, so the last query's per-query costs are dropped to None.
  py::dict Optimize() {
    simdex::Index& index = Live();
    simdex::OptimizeSummary summary;
    CheckWithoutGil([&] { return index.Optimize(&summary); });
    queryCosts_ = py::none();
    py::dict d;
    d["moved"] = summary.moved;
    d["radii_tightened"] = summary.radii_tightened;
    d["pages_before"] = summary.pages_before;
    d["pages_after"] = summary.pages_after;
    d["pages_moved"] = summary.pages_moved;
    return d;
  }

  // Plain C++ with no Python objects, so it can be built inside the released-GIL lambda.
  static simdex::SearchOptions Options(int method, std::optional<double> threshold, int threads) {
    simdex::SearchOptions o;
    o.method = method;
    o.threshold = threshold;
    o.threads = threads;
    return o;
  }

  py::tuple Knn(const py::handle& q, int k, int method, std::optional<double> threshold,
                int threads) {
    simdex::Index& index = Live();
    Batch rows = AsBatch(q, index, "the queries");
    simdex::KnnResults res;
    CheckWithoutGil([&] {
      const simdex::SearchOptions o = Options(method, threshold, threads);
      return rows.Apply([&](auto span) { return index.Knn(span, k, o, &res); });
    });
    // Built after CheckWithoutGil returns, because making a numpy array needs the GIL.
    queryCosts_ = CostArray(res.costs);
    const auto n = static_cast<py::ssize_t>(res.queries);
    return py::make_tuple(Owning(std::move(res.distances), {n, k}),
                          Owning(std::move(res.ids), {n, k}));
  }

  py::tuple Range(const py::handle& q, double radius, int method, std::optional<double> threshold,
                  int threads) {
    simdex::Index& index = Live();
    Batch rows = AsBatch(q, index, "the queries");
    simdex::RangeResults res;
    CheckWithoutGil([&] {
      const simdex::SearchOptions o = Options(method, threshold, threads);
      return rows.Apply([&](auto span) { return index.Range(span, radius, o, &res); });
    });
    queryCosts_ = CostArray(res.costs);
    // Copied into int64 so lims goes out as an int64 array whatever element type the engine uses.
    std::vector<std::int64_t> lims(res.lims.begin(), res.lims.end());
    const auto n = static_cast<py::ssize_t>(res.ids.size());
    const auto nl = static_cast<py::ssize_t>(lims.size());
    return py::make_tuple(Owning(std::move(lims), {nl}), Owning(std::move(res.distances), {n}),
                          Owning(std::move(res.ids), {n}));
  }

  py::dict Stats(const py::object& progress) {
    simdex::Index& index = Live();
    ProgressBridge bridge(progress, "stats");
    simdex::StatisticsReport report;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      // The hook is passed straight in; cancellation or an interrupt is reported by Finish below.
      r = index.Statistics(bridge.Hook(), &report);
    }
    bridge.Finish(r);
    // The per-query costs of an earlier knn or range no longer describe the last call.
    queryCosts_ = py::none();
    py::dict d;
    d["objects"] = report.objects;
    d["samples"] = report.samples;
    d["distances"] = report.costs.distances;
    d["page_reads"] = report.costs.page_reads;
    d["page_writes"] = report.costs.page_writes;
    return d;
  }

  py::dict Info() {
    simdex::Index& index = Live();
    simdex::IndexInfo info;
    CheckWithoutGil([&] { return index.Info(&info); });
    py::dict d;
    d["directory"] = info.directory;
    d["class_name"] = info.class_name;
    d["class_id"] = info.class_id;
    d["kind"] = KindName(info.kind);
    d["dtype"] = DTypeName(info.dtype);
    d["dim"] = info.dim;
    d["max_distance"] = info.max_distance;
    d["statistics_measured"] = info.statistics_measured;
    d["height"] = info.height;
    d["nodes"] = info.nodes;
    d["entries"] = info.entries;
    d["file_size"] = info.file_size;
    py::list levels;
    for (const simdex::LevelInfo& l : info.levels) {
      py::dict e;
      e["level"] = l.level;
      e["nodes"] = l.nodes;
      e["entries"] = l.entries;
      e["fill"] = l.fill;
      // Levels without radii leave out the three radius keys rather than reporting zeros.
      if (l.radii > 0) {
        e["min_radius"] = l.min_radius;
        e["mean_radius"] = l.mean_radius;
        e["max_radius"] = l.max_radius;
      }
      levels.append(e);
    }
    d["levels"] = levels;
    return d;
  }

  std::vector<std::string> CheckTree() {
    simdex::Index& index = Live();
    std::vector<std::string> problems;
    // A broken invariant is listed in problems; only a failing Result raises.
    CheckWithoutGil([&] { return index.Check(&problems); });
    return problems;
  }

  std::int64_t Count() {
    simdex::Index& index = Live();
    std::int64_t n = 0;
    CheckWithoutGil([&] { return index.Count(&n); });
    return n;
  }

  // Does not go through Live, so closing an already closed index raises nothing here. The GIL is
  // released while the engine closes.
  void Close() {
    if (index_) {
      py::gil_scoped_release nogil;
      index_->Close();
    }
  }

  simdex::Costs Costs() {
    simdex::Index& index = Live();
    // It waits for a call running on another thread, which may need the GIL.
    py::gil_scoped_release nogil;
    return index.last_costs();
  }
  // None until a knn or range runs, and None again after optimize or stats.
  py::object QueryCosts() const { return queryCosts_; }
  int Dim() { return Live().dim(); }
  std::string Kind() { return KindName(Live().kind()); }
  std::string DType() { return DTypeName(Live().dtype()); }
  std::string Directory() { return Live().directory(); }
  std::string ClassName() { return Live().class_name(); }
  // Never raises, which lets __repr__ test it before calling accessors that go through Live.
  bool Closed() const { return !index_ || index_->closed(); }

 private:
  std::unique_ptr<simdex::Index> index_;
  // The (n, 3) cost array of the last knn or range, or None.
  py::object queryCosts_ = py::none();
};

}  // namespace

// errors.base is made first, because every other exception type lists it as a base.
PYBIND11_MODULE(_simdex, m) {
  m.doc() = "Simdex: disk-based similarity search in metric spaces (the compiled part).";

  errors.base =
      NewException(m, "Error", "A failed Simdex call; the message says why.", PyExc_Exception);
  // A two-type tuple, so each exception derives from both simdex.Error and a built-in type, and
  // catching ValueError also catches InvalidArgumentError.
  auto bases = [](PyObject* a, PyObject* b) {
    return py::make_tuple(py::handle(a), py::handle(b)).release().ptr();
  };
  errors.notFound = NewException(m, "NotFoundError", "A missing directory, index or class.",
                                 bases(errors.base, PyExc_FileNotFoundError));
  errors.invalid = NewException(m, "InvalidArgumentError",
                                "Bad input: a wrong dimension, NaN, a bad k or radius.",
                                bases(errors.base, PyExc_ValueError));
  errors.precondition = NewException(
      m, "PreconditionError",
      "A call the index cannot serve in its state: closed, or statistics not measured.",
      bases(errors.base, PyExc_RuntimeError));
  errors.exists = NewException(m, "AlreadyExistsError", "The directory already holds an index.",
                               bases(errors.base, PyExc_FileExistsError));
  // Corruption and cancellation have a single base, so only simdex.Error catches them.
  errors.corruption =
      NewException(m, "CorruptionError", "A damaged index or statistics file.", errors.base);
  errors.io =
      NewException(m, "IOError", "A read or write that failed.", bases(errors.base, PyExc_OSError));
  errors.unsupported =
      NewException(m, "NotSupportedError", "A metric, dimension or element type no class serves.",
                   bases(errors.base, PyExc_NotImplementedError));
  errors.cancelled =
      NewException(m, "CancelledError", "A progress callback answered False.", errors.base);

  py::class_<simdex::Costs>(m, "Costs", "Distance computations, page reads and page writes.")
      .def_readonly("distances", &simdex::Costs::distances)
      .def_readonly("page_reads", &simdex::Costs::page_reads)
      .def_readonly("page_writes", &simdex::Costs::page_writes)
      .def("__eq__", [](const simdex::Costs& a, const simdex::Costs& b) { return a == b; })
      .def("__iter__",
           [](const simdex::Costs& c) {
             // Lets a Costs unpack as distances, page_reads, page_writes = index.costs.
             return py::iter(py::make_tuple(c.distances, c.page_reads, c.page_writes));
           })
      .def("__repr__", [](const simdex::Costs& c) {
        return "Costs(distances=" + std::to_string(c.distances) +
               ", page_reads=" + std::to_string(c.page_reads) +
               ", page_writes=" + std::to_string(c.page_writes) + ")";
      });

  py::class_<PyIndex>(m, "Index", R"(An index directory of vectors, strings or bit codes.

Make one with Index.create or open one with Index.open; never construct it
directly. Every method raises a simdex.Error subclass with the reason when it
fails. The index is closed by close(), by leaving a `with` block, or when the
object goes away.)")
      .def_static("create", &PyIndex::Create, py::arg("path"), py::arg("metric") = "l2",
                  py::arg("dim") = py::none(), py::arg("dtype") = "float64", py::kw_only(),
                  py::arg("cls") = "", py::arg("max_distance") = py::none(),
                  py::arg("overwrite") = false,
                  R"(Create a new, empty index in the directory `path` (made when missing).

metric, dim, dtype: the objects:
  "l2", "l1", "linf", "angular": vectors of `dim` values stored as dtype
      (float32 or float64);
  "edit": strings (str) of at most `dim` UTF-8 bytes (default 64) under the
      edit distance over code points;
  "hamming": bit codes of `dim` bits (a multiple of 8, 64 to 4096), given as
      bytes of dim / 8 (or the rows of an n x dim/8 uint8 array).
cls: an object class by name ("VectorA"), ProgID or braced identifier,
instead of metric/dim/dtype.
max_distance: the largest distance between two objects (the range of the
distance distribution of approximate searches); angular, edit and hamming
know theirs; otherwise by default estimated from the first rows added
(twice the largest distance from the first row).
overwrite: replace an index already in `path` (else AlreadyExistsError).)")
      .def_static("open", &PyIndex::Open, py::arg("path"), py::kw_only(), py::arg("cls") = "",
                  R"(Open the index in the directory `path`.

cls overrides the object class recorded in the directory.)")
      .def("add", &PyIndex::Add, py::arg("x"), py::arg("ids") = py::none(), py::kw_only(),
           py::arg("progress") = py::none(), py::arg("bulk") = false, py::arg("fill") = 0.9,
           R"(Insert the rows of x (n x dim, or one row of dim values), or a list of
strings or codes for an index of those.

ids: one identifier per row (0 .. 2**32-1); by default the rows are numbered
on from the number of objects already stored.
progress: None shows progress on a terminal; False never; True always; or a
callable progress(done, total) whose False stops the insertion (the rows
inserted so far stay, and CancelledError says how many).
Rows are checked (dimension, NaN, infinity) before any is inserted.
bulk: build the whole tree at once from x, on an empty index only
(PreconditionError otherwise): far fewer distances than one insertion per
row, and full pages. fill: the share of a page each node fills, in (0, 1]
(bulk only). A bulk build cannot be stopped by the progress callback.)")
      .def("optimize", &PyIndex::Optimize,
           R"(Tighten the tree in place and compact its file.

Moves leaf entries to closer routing objects, sets exact covering radii and
moves nodes down into unused pages; the answers stay the same, searches
usually get cheaper. Returns what it did: moved, radii_tightened,
pages_before, pages_after, pages_moved.)")
      .def("knn", &PyIndex::Knn, py::arg("q"), py::arg("k") = 10, py::kw_only(),
           py::arg("method") = 0, py::arg("threshold") = py::none(), py::arg("threads") = 0,
           R"(The k nearest neighbours of each query row: (D, I).

D (float64) and I (int64) have one row of k per query, nearest first; a
query with fewer than k neighbours ends its row with distance inf and id -1.
method 0 searches exactly; 1 to 4 approximately with `threshold` (methods 1
and 3 need stats() first). threads: 0 uses every core; the answer and the
per-query costs do not depend on it.)")
      .def("range", &PyIndex::Range, py::arg("q"), py::arg("r"), py::kw_only(),
           py::arg("method") = 0, py::arg("threshold") = py::none(), py::arg("threads") = 0,
           R"(Every stored object within distance r of each query row: (lims, D, I).

The results of query i are D[lims[i]:lims[i+1]] and I[lims[i]:lims[i+1]], in
tree order (as FAISS's range_search). Options as for knn.)")
      .def_property_readonly("costs", &PyIndex::Costs,
                             "Costs of the last add, optimize, knn, range or stats (summed "
                             "over queries).")
      .def_property_readonly("query_costs", &PyIndex::QueryCosts,
                             "Costs of each query of the last knn or range: an n x 3 int64 "
                             "array (distances, page reads, page writes).")
      .def("stats", &PyIndex::Stats, py::kw_only(), py::arg("progress") = py::none(),
           R"(Measure the distance distribution of the stored objects.

Samples up to 3000 objects and computes all their pairwise distances; the
approximate methods 1 and 3 then use it. The engine also reports on standard
error. progress as for add (counted in sample rows). Returns the objects
seen, the samples and the costs.)")
      .def("info", &PyIndex::Info,
           "The class, dimension, maximum distance, height, nodes, entries, file size and "
           "per-level shape of the tree (reads every page; costs nothing).")
      .def("check", &PyIndex::CheckTree,
           "Walk the whole tree and return every broken invariant found (an empty list: the "
           "tree is sound).")
      .def("close", &PyIndex::Close, "Close the index; later calls raise PreconditionError.")
      .def_property_readonly("closed", &PyIndex::Closed, "Whether the index is closed.")
      .def_property_readonly("dim", &PyIndex::Dim,
                             "Values per row; for strings the longest in bytes, for codes "
                             "the bits.")
      .def_property_readonly("kind", &PyIndex::Kind,
                             "What the objects are: \"vector\", \"string\" or \"bits\".")
      .def_property_readonly("dtype", &PyIndex::DType,
                             "The stored type of a vector's values: \"float32\" or "
                             "\"float64\".")
      .def_property_readonly("directory", &PyIndex::Directory, "The index directory.")
      .def_property_readonly("class_name", &PyIndex::ClassName, "The object class.")
      .def_property_readonly("ntotal", &PyIndex::Count, "The number of stored objects.")
      .def("__len__", &PyIndex::Count)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyIndex& self, const py::args&) { self.Close(); })
      .def("__repr__", [](PyIndex& self) {
        // Checked first, because Directory, ClassName and Dim go through Live and would raise on a
        // closed index.
        if (self.Closed()) return std::string("<simdex.Index (closed)>");
        return "<simdex.Index " + self.Directory() + ": " + self.ClassName() + ", dim " +
               std::to_string(self.Dim()) + ">";
      });

  // Exposes the engine's default, which threads = 0 in knn and range stands for.
  m.def("default_threads", &simdex::DefaultThreads,
        "The threads a batch search uses by default (the hardware's cores).");
}

// The Python extension simdex._simdex: the public C++ API for numpy users.
// Arrays come in without a copy when they are C-ordered float64 (other
// numeric arrays are converted once); results go out as arrays that own the
// API's buffers. Every call that works on the index releases the GIL.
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
Exceptions errors;

PyObject* NewException(py::module_& m, const char* name, const char* doc, PyObject* bases) {
  const std::string qualified = std::string("simdex.") + name;
  PyObject* type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (!type) throw py::error_already_set();
  m.attr(name) = py::handle(type);
  return type;
}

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

[[noreturn]] void RaiseInvalid(const std::string& message) {
  PyErr_SetString(errors.invalid, message.c_str());
  throw py::error_already_set();
}

// A C-ordered float64 view of a matrix (or of one row) of numbers: the
// array itself when it already is one, else a converted copy.
struct Rows {
  py::array_t<double, py::array::c_style> array;
  std::size_t rows = 0;
  bool single = false;  // a 1-d input: one row
  std::span<const double> values() const {
    return {array.data(), static_cast<std::size_t>(array.size())};
  }
};

Rows AsRows(const py::handle& x, int dim, const char* what) {
  py::array any = py::array::ensure(x);
  if (!any) RaiseInvalid(std::string(what) + " must be an array of numbers");
  const char kind = any.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    RaiseInvalid(std::string(what) + " must hold real numbers, not dtype " +
                 std::string(py::str(any.dtype())));
  }
  Rows out;
  if (any.ndim() == 1) {
    out.single = true;
  } else if (any.ndim() != 2) {
    RaiseInvalid(std::string(what) + " must be a 2-d array (one row per object), not " +
                 std::to_string(any.ndim()) + "-d");
  }
  const py::ssize_t width = any.ndim() == 1 ? any.shape(0) : any.shape(1);
  if (width != dim) {
    RaiseInvalid(std::string(what) + " have " + std::to_string(width) +
                 " values per row; this index holds " + std::to_string(dim));
  }
  out.rows = any.ndim() == 1 ? 1 : static_cast<std::size_t>(any.shape(0));
  out.array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(any);
  if (!out.array) throw py::error_already_set();
  return out;
}

// Moves a vector into a numpy array that owns it.
template <class T>
py::array_t<T> Owning(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* heap = new std::vector<T>(std::move(values));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, heap->data(), owner);
}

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
  const std::string name = py::str(py::dtype::from_args(dtype));
  if (name == "float64") return simdex::DType::kFloat64;
  if (name == "float32") return simdex::DType::kFloat32;
  RaiseInvalid("dtype " + name + ": the element types are float32 and float64");
}

// Reports progress of long work: to a Python callable, or on a terminal as
// one line that rewrites itself; either way Ctrl-C stops the work.
class ProgressBridge {
 public:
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
    return [this](std::size_t done, std::size_t total) {
      py::gil_scoped_acquire gil;
      if (PyErr_CheckSignals() != 0) {
        error_ = std::make_unique<py::error_already_set>();
        return false;
      }
      try {
        if (!callback_.is_none()) {
          py::object answer = callback_(done, total);
          return answer.is_none() || answer.cast<bool>();
        }
        if (!terminal_.is_none()) {
          const int percent = total ? static_cast<int>(100.0 * done / total) : 100;
          terminal_.attr("write")("\r" + label_ + ": " + std::to_string(done) + " of " +
                                  std::to_string(total) + " (" + std::to_string(percent) + "%)" +
                                  (done == total ? "\n" : ""));
          terminal_.attr("flush")();
        }
      } catch (py::error_already_set& e) {
        error_ = std::make_unique<py::error_already_set>(std::move(e));
        return false;
      }
      return true;
    };
  }

  // Re-raises what the callback raised (or the interrupt), else the result.
  void Finish(const simdex::Result& r) {
    if (error_) {
      error_->restore();
      throw py::error_already_set();
    }
    Check(r);
  }

 private:
  py::object callback_;
  py::object terminal_ = py::none();
  std::string label_;
  std::unique_ptr<py::error_already_set> error_;
};

class PyIndex {
 public:
  explicit PyIndex(std::unique_ptr<simdex::Index> index) : index_(std::move(index)) {}

  static PyIndex Create(const std::string& path, const std::string& metric, std::optional<int> dim,
                        const py::object& dtype, const std::string& objectClass,
                        std::optional<double> maxDistance, bool overwrite) {
    simdex::CreateOptions o;
    o.object_class = objectClass;
    o.metric.metric = metric;
    o.metric.dim = dim.value_or(0);
    o.metric.dtype = ParseDType(dtype);
    if (objectClass.empty() && !dim) RaiseInvalid("give dim (the values per row) or cls");
    o.max_distance = maxDistance.value_or(0);
    if (maxDistance && !(*maxDistance > 0)) {
      RaiseInvalid("max_distance must be a positive number");
    }
    o.overwrite = overwrite;
    std::unique_ptr<simdex::Index> index;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = simdex::Index::Create(path, o, &index);
    }
    Check(r);
    return PyIndex(std::move(index));
  }

  static PyIndex Open(const std::string& path, const std::string& objectClass) {
    simdex::OpenOptions o;
    o.object_class = objectClass;
    std::unique_ptr<simdex::Index> index;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = simdex::Index::Open(path, o, &index);
    }
    Check(r);
    return PyIndex(std::move(index));
  }

  simdex::Index& Live() {
    if (!index_ || index_->closed()) {
      Raise(simdex::Result(
          ErrorCode::kFailedPrecondition,
          "the index" + (index_ ? " in " + index_->directory() : std::string()) + " is closed"));
    }
    return *index_;
  }

  void Add(const py::handle& x, const py::object& ids, const py::object& progress) {
    simdex::Index& index = Live();
    Rows rows = AsRows(x, index.dim(), "the rows");
    std::vector<std::uint32_t> idList;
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
        if (id < 0 || id > std::numeric_limits<std::uint32_t>::max()) {
          RaiseInvalid("id " + std::to_string(id) + " (row " + std::to_string(i) +
                       ") is outside 0 .. 4294967295");
        }
        idList.push_back(static_cast<std::uint32_t>(id));
      }
    }
    ProgressBridge bridge(progress, "add");
    simdex::AddOptions o;
    o.progress = bridge.Hook();
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Add(rows.values(), idList, o);
    }
    bridge.Finish(r);
  }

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
    Rows rows = AsRows(q, index.dim(), "the queries");
    simdex::KnnResults res;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Knn(rows.values(), k, Options(method, threshold, threads), &res);
    }
    Check(r);
    queryCosts_ = CostArray(res.costs);
    const auto n = static_cast<py::ssize_t>(res.queries);
    return py::make_tuple(Owning(std::move(res.distances), {n, k}),
                          Owning(std::move(res.ids), {n, k}));
  }

  py::tuple Range(const py::handle& q, double radius, int method, std::optional<double> threshold,
                  int threads) {
    simdex::Index& index = Live();
    Rows rows = AsRows(q, index.dim(), "the queries");
    simdex::RangeResults res;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Range(rows.values(), radius, Options(method, threshold, threads), &res);
    }
    Check(r);
    queryCosts_ = CostArray(res.costs);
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
      r = index.Statistics(bridge.Hook(), &report);
    }
    bridge.Finish(r);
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
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Info(&info);
    }
    Check(r);
    py::dict d;
    d["directory"] = info.directory;
    d["class_name"] = info.class_name;
    d["class_id"] = info.class_id;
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
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Check(&problems);
    }
    Check(r);
    return problems;
  }

  std::int64_t Count() {
    simdex::Index& index = Live();
    std::int64_t n = 0;
    simdex::Result r;
    {
      py::gil_scoped_release nogil;
      r = index.Count(&n);
    }
    Check(r);
    return n;
  }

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
  py::object QueryCosts() const { return queryCosts_; }
  int Dim() { return Live().dim(); }
  std::string Directory() { return Live().directory(); }
  std::string ClassName() { return Live().class_name(); }
  bool Closed() const { return !index_ || index_->closed(); }

 private:
  std::unique_ptr<simdex::Index> index_;
  py::object queryCosts_ = py::none();
};

}  // namespace

PYBIND11_MODULE(_simdex, m) {
  m.doc() = "Simdex: disk-based similarity search in metric spaces (the compiled part).";

  errors.base =
      NewException(m, "Error", "A failed Simdex call; the message says why.", PyExc_Exception);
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
             return py::iter(py::make_tuple(c.distances, c.page_reads, c.page_writes));
           })
      .def("__repr__", [](const simdex::Costs& c) {
        return "Costs(distances=" + std::to_string(c.distances) +
               ", page_reads=" + std::to_string(c.page_reads) +
               ", page_writes=" + std::to_string(c.page_writes) + ")";
      });

  py::class_<PyIndex>(m, "Index", R"(An index directory of vectors.

Make one with Index.create or open one with Index.open; never construct it
directly. Every method raises a simdex.Error subclass with the reason when it
fails. The index is closed by close(), by leaving a `with` block, or when the
object goes away.)")
      .def_static("create", &PyIndex::Create, py::arg("path"), py::arg("metric") = "l2",
                  py::arg("dim") = py::none(), py::arg("dtype") = "float64", py::kw_only(),
                  py::arg("cls") = "", py::arg("max_distance") = py::none(),
                  py::arg("overwrite") = false,
                  R"(Create a new, empty index in the directory `path` (made when missing).

metric, dim, dtype: the objects: metric "l2" (also l1, linf, angular, edit,
hamming once their classes are installed), `dim` values per row, stored as
dtype. Today l2 on 45 or 144 float64 values.
cls: an object class by name ("VectorA"), ProgID or braced identifier,
instead of metric/dim/dtype.
max_distance: the largest distance between two objects (the range of the
distance distribution of approximate searches); by default estimated from
the first rows added (twice the largest distance from the first row).
overwrite: replace an index already in `path` (else AlreadyExistsError).)")
      .def_static("open", &PyIndex::Open, py::arg("path"), py::kw_only(), py::arg("cls") = "",
                  R"(Open the index in the directory `path`.

cls overrides the object class recorded in the directory.)")
      .def("add", &PyIndex::Add, py::arg("x"), py::arg("ids") = py::none(), py::kw_only(),
           py::arg("progress") = py::none(),
           R"(Insert the rows of x (n x dim, or one row of dim values).

ids: one identifier per row (0 .. 2**32-1); by default the rows are numbered
on from the number of objects already stored.
progress: None shows progress on a terminal; False never; True always; or a
callable progress(done, total) whose False stops the insertion (the rows
inserted so far stay, and CancelledError says how many).
Rows are checked (dimension, NaN, infinity) before any is inserted.)")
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
                             "Costs of the last add, knn, range or stats (summed over queries).")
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
      .def_property_readonly("dim", &PyIndex::Dim, "Values per row.")
      .def_property_readonly("directory", &PyIndex::Directory, "The index directory.")
      .def_property_readonly("class_name", &PyIndex::ClassName, "The object class.")
      .def_property_readonly("ntotal", &PyIndex::Count, "The number of stored objects.")
      .def("__len__", &PyIndex::Count)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](PyIndex& self, const py::args&) { self.Close(); })
      .def("__repr__", [](PyIndex& self) {
        if (self.Closed()) return std::string("<simdex.Index (closed)>");
        return "<simdex.Index " + self.Directory() + ": " + self.ClassName() + ", dim " +
               std::to_string(self.Dim()) + ">";
      });

  m.def("default_threads", &simdex::DefaultThreads,
        "The threads a batch search uses by default (the hardware's cores).");
}

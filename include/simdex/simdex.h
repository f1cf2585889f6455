#pragma once
// The Simdex library: one header for programs that build and search indexes.
//
//   #include <simdex/simdex.h>
//   std::unique_ptr<simdex::Index> index;
//   simdex::Result r = simdex::Index::Create("idx", {.object_class = "VectorA",
//                                                   .max_distance = 1.415}, &index);
//   if (r.ok()) r = index->Add(rows);                      // 45 doubles per row
//   simdex::KnnResults knn;
//   if (r.ok()) r = index->Knn(queries, 10, {}, &knn);     // knn.ids, knn.distances
//   if (!r.ok()) std::cerr << r.ToString() << "\n";
//
// An index is a directory: the engine's page file and statistics files, and
// "ObjectClass.txt", which names the object class so that Open needs no
// class. The object class (a plug-in module found in the component
// registry, see `simdex register`) fixes what the objects are and their
// metric: rows of numbers (vectors), UTF-8 strings or bit codes; the calls
// that take std::string objects serve the last two.
//
// No function throws: every failure comes back as a Result with a message
// for the user. Costs are exact counts, the engine's own: distance
// computations, page reads and page writes of the tree (every node read or
// written counts once).
//
// Threads: an Index serialises the calls made on it (a call from a second
// thread waits for the first). Knn and Range run a batch of queries on
// several threads, each with its own reader of the directory; results and
// per-query costs are those of a single-threaded run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simdex {

// The files of an index directory that name it: the page file, and the file
// naming the object class.
inline constexpr const char* kIndexFileName = "index.M3";
inline constexpr const char* kClassFileName = "ObjectClass.txt";
// dir/name, as the engine names the files of an index.
std::string FileIn(const std::string& dir, const std::string& name);

// Objects the statistics pass samples at most.
inline constexpr int kStatisticsSamples = 3000;

// ---- results of calls ----

enum class ErrorCode {
  kOk,
  kNotFound,            // a missing directory, index, file or class
  kCorruption,          // a damaged index or statistics file
  kIOError,             // a read or write that failed
  kInvalidArgument,     // bad input: dimension, NaN, negative k, bad option
  kNotSupported,        // a metric or element type no installed class serves
  kFailedPrecondition,  // a call in the wrong state (closed index, stats missing)
  kAlreadyExists,       // a directory that already holds an index
  kCancelled,           // a progress callback asked to stop
};

class [[nodiscard]] Result {
 public:
  Result() = default;
  Result(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == ErrorCode::kOk; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "OK" or "<kind>: <message>".
  std::string ToString() const;

 private:
  ErrorCode code_ = ErrorCode::kOk;
  std::string message_;
};

// The cost of one query, or of one call.
struct Costs {
  std::int64_t distances = 0;
  std::int64_t page_reads = 0;
  std::int64_t page_writes = 0;
  // The page reads that went to the file (the others came from the page
  // cache): not part of ==, since it depends on what the cache held.
  std::int64_t file_reads = 0;

  Costs& operator+=(const Costs& other);
  friend bool operator==(const Costs& a, const Costs& b) {
    return a.distances == b.distances && a.page_reads == b.page_reads &&
           a.page_writes == b.page_writes;
  }
};

// ---- choosing the object class ----

enum class DType { kFloat32, kFloat64 };

// What an index's objects are.
enum class ObjectKind {
  kVector,  // rows of dim numbers
  kString,  // UTF-8 strings of at most dim bytes
  kBits,    // codes of dim bits, given as dim / 8 bytes, first byte first
};

// A metric, a dimension and an element type: "l2", 45, float64.
//   l2, l1, linf, angular   vectors of dim float32 or float64 values
//   edit                    strings (edit distance over code points); dim is
//                           the longest string in bytes (0: 64), dtype unused
//   hamming                 bit codes; dim is the bits per code (a multiple
//                           of 8, 64 to 4096), dtype unused
struct MetricSpec {
  std::string metric = "l2";
  int dim = 0;
  DType dtype = DType::kFloat64;
};

// The object class serving spec, as Index::Create takes it in
// CreateOptions::object_class, and the largest distance its metric can give
// (0 when the metric is unbounded: the index then needs a maximum distance
// or estimates one from the data): angular 1, edit the longest string,
// hamming the bits per code. Vectors are served by the vector family
// ("Simdex.Vector.L2.F32.128"), strings and codes by their families.
Result ClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound);

// As ClassForMetric, always with the class of the family serving spec
// ("Simdex.Vector.L2.F64.45" where ClassForMetric keeps "VectorA"); a
// dimension the family does not serve is InvalidArgument with the reason
// alone, for the caller to say which of its options it came from.
Result FamilyClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound);

// What a registered class is, as Index::Create takes it in
// CreateOptions::object_class.
struct ClassInfo {
  std::string class_id;  // braced class identifier
  ObjectKind kind = ObjectKind::kVector;
  DType dtype = DType::kFloat64;
  int dim = 0;
  // The largest distance its metric can give, 0 when unbounded (as for
  // ClassForMetric).
  double bound = 0;
};
Result DescribeClass(const std::string& object_class, ClassInfo* info);

// The distances between pairs of rows (row-major, the class's dimension
// each) as an index of object_class measures them: (*distances)[i] is the
// distance between rows pairs[i].first and pairs[i].second.
Result MeasureDistances(const std::string& object_class, std::span<const double> rows,
                        std::span<const std::pair<std::size_t, std::size_t>> pairs,
                        std::vector<double>* distances);

// The first byte of s that is not part of valid UTF-8, or std::string::npos:
// what the string classes accept.
std::size_t InvalidUtf8At(std::string_view s);

// ---- creating and opening ----

struct CreateOptions {
  // "VectorA", "VectorB", a registered ProgID or a braced class identifier.
  // Empty: the class serving `metric`.
  std::string object_class;
  MetricSpec metric;
  // The largest distance between two objects: the range of the distance
  // distribution the approximate searches use. 0: the metric's own bound,
  // else estimated from the first rows added through this Index (twice the
  // largest distance from the first row, which no pair of those rows
  // exceeds); until then, and for an index closed empty, 1.
  double max_distance = 0;
  // Replace an index already in the directory (else AlreadyExists).
  bool overwrite = false;
};

struct OpenOptions {
  // Overrides the class named in the directory (for an index made by a
  // client that did not write ObjectClass.txt).
  std::string object_class;
};

// ---- progress ----

// Called now and then during long work with the work done and the total.
// Returning false stops the work (Add keeps the rows it has inserted and
// says how many; Statistics leaves the previous distribution).
using Progress = std::function<bool(std::size_t done, std::size_t total)>;

// ---- searching ----

struct SearchOptions {
  // 0 exact; 1 to 4 the approximation methods (1 and 3 read the distance
  // distribution measured by Statistics).
  int method = 0;
  // The method's threshold; none: the method searches exactly.
  std::optional<double> threshold;
  // Worker threads for a batch; 0: the hardware's cores. Never more than
  // there are queries.
  int threads = 0;
  // Also return each result's stored object (strings and bit codes only:
  // the string, or the code's bytes).
  bool with_objects = false;
  // Hears, on the calling thread, of the queries answered so far; false
  // stops the batch (Cancelled).
  Progress progress;
};

// k nearest neighbours of every query, nearest first, in rows of k: a query
// with fewer than k neighbours fills its row with id -1 and distance +inf.
struct KnnResults {
  std::size_t queries = 0;
  int k = 0;
  std::vector<double> distances;     // queries * k
  std::vector<std::int64_t> ids;     // queries * k
  std::vector<Costs> costs;          // one per query
  std::vector<std::string> objects;  // queries * k with with_objects, else empty
};

// Every stored object within the radius of each query, in tree order; the
// results of query q are [lims[q], lims[q + 1]).
struct RangeResults {
  std::size_t queries = 0;
  std::vector<std::size_t> lims;  // queries + 1
  std::vector<double> distances;
  std::vector<std::int64_t> ids;
  std::vector<Costs> costs;          // one per query
  std::vector<std::string> objects;  // one per result with with_objects, else empty
};

struct AddOptions {
  Progress progress;
};

// Bulk loading: the whole tree of an empty index built at once from all its
// objects, far fewer distances than inserting them one by one.
struct BulkOptions {
  // Share of a page each node fills, in (0, 1]: full pages make a smaller,
  // faster tree, room left makes later insertions split less.
  double fill = 0.9;
  // Hears of the objects placed so far (stopping is not possible: the
  // return value is ignored).
  Progress progress;
};

// Memory a bulk build needs per object beyond its stored form and its
// 4-byte identifier (the caller's rows not counted).
std::int64_t BulkWorkingBytesPerObject();

struct BulkReport {
  std::int64_t objects = 0;
  int height = 0;  // levels, 1 when the root is a leaf
  std::int64_t leaves = 0;
  std::int64_t internal_nodes = 0;
  int leaf_entries = 0;  // entries of a full leaf
  int node_entries = 0;  // entries of a full internal node
  // Whether distances were measured on the stored bytes (else through
  // plug-in objects).
  bool byte_distance = false;
  Costs costs;
};

struct OptimizeSummary {
  std::int64_t moved = 0;            // leaf entries moved to a closer routing object
  std::int64_t radii_tightened = 0;  // covering radii that shrank
  std::int64_t pages_before = 0;     // length of the page file in pages
  std::int64_t pages_after = 0;
  std::int64_t pages_moved = 0;  // nodes moved down into unused pages
  Costs costs;
};

// ---- describing ----

struct LevelInfo {
  int level = 0;  // 0: leaves
  std::int64_t nodes = 0;
  std::int64_t entries = 0;
  double fill = 0;  // bytes used over the bytes of the level's pages
  // Covering radii of the level's nodes as their parents hold them (none
  // for the root).
  std::int64_t radii = 0;
  double min_radius = 0;
  double mean_radius = 0;
  double max_radius = 0;
};

struct IndexInfo {
  std::string directory;
  std::string class_id;    // braced class identifier
  std::string class_name;  // the name given at creation
  ObjectKind kind = ObjectKind::kVector;
  DType dtype = DType::kFloat64;  // of the stored values of a vector
  int dim = 0;
  double max_distance = 0;
  bool statistics_measured = false;
  int height = 0;
  std::int64_t nodes = 0;
  std::int64_t entries = 0;       // stored objects
  std::int64_t file_size = 0;     // bytes of the page file
  int page_size = 0;              // bytes of one of its pages
  std::vector<LevelInfo> levels;  // from the root's level down
};

struct StatisticsReport {
  std::int64_t objects = 0;  // objects the pass saw in the tree
  std::int64_t samples = 0;  // objects it sampled
  Costs costs;
  // The index's maximum distance, and the largest distance met since the
  // index was opened: above the maximum, the distribution counts it at the
  // maximum (the index wants a larger one).
  double max_distance = 0;
  double largest_distance = 0;
};

// The distance distribution of an index as its directory holds it: the
// density ("Density.dat") and the distribution ("Distribution.dat") sampled
// at positions from min_distance to max_distance, step apart. A new index
// holds a uniform density until the statistics pass measures the real one.
struct DistanceDistribution {
  double min_distance = 0;
  double max_distance = 0;
  double step = 0;
  std::vector<double> positions;
  std::vector<double> density;
  std::vector<double> distribution;
  // Objects below the root at the last statistics pass (0 before the first
  // one, and while the root is the only node).
  std::int64_t objects = 0;
};

// Reads the distribution files of the index in dir with the engine's own
// reader (so it accepts exactly what the index accepts). NotFound names a
// missing file; Corruption one the index would not load either, or two
// files disagreeing on their range.
Result ReadDistanceDistribution(const std::string& dir, DistanceDistribution* out);

// ---- the index ----

class Index {
 public:
  // A new, empty index in dir (made when missing).
  static Result Create(const std::string& dir, const CreateOptions& options,
                       std::unique_ptr<Index>* index);
  // The index in dir.
  static Result Open(const std::string& dir, const OpenOptions& options,
                     std::unique_ptr<Index>* index);
  static Result Open(const std::string& dir, std::unique_ptr<Index>* index) {
    return Open(dir, OpenOptions{}, index);
  }

  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  // Closes the index; every later call but Close fails with
  // FailedPrecondition.
  void Close();
  // Answers at once, even while another thread's call runs.
  bool closed() const;

  const std::string& directory() const;
  // What the objects are; for vectors, the type of the stored values.
  ObjectKind kind() const;
  DType dtype() const;
  // Vectors: the values per row; strings: the longest in bytes; bit codes:
  // the bits per code.
  int dim() const;
  // The class's name as given at creation, and its braced identifier.
  const std::string& class_name() const;
  const std::string& class_id() const;
  // Objects in the index (counted once on first need, by a walk that costs
  // nothing in the counters).
  Result Count(std::int64_t* count);

  // Inserts rows (row-major, dim() values each, finite) under ids (one per
  // row), or when ids is empty under Count(), Count() + 1, ... Rows are
  // checked before any is inserted.
  Result Add(std::span<const double> rows, std::span<const std::uint32_t> ids = {},
             const AddOptions& options = {});
  Result Add(std::span<const float> rows, std::span<const std::uint32_t> ids = {},
             const AddOptions& options = {});
  // Inserts strings or bit codes, one object each.
  Result Add(std::span<const std::string> objects, std::span<const std::uint32_t> ids = {},
             const AddOptions& options = {});

  // Builds the tree of an empty index from all the rows at once (ids as for
  // Add). An index that holds objects is FailedPrecondition: Add to it.
  // Holds every object's stored form in memory during the build.
  Result AddBulk(std::span<const double> rows, std::span<const std::uint32_t> ids = {},
                 const BulkOptions& options = {}, BulkReport* report = nullptr);
  Result AddBulk(std::span<const float> rows, std::span<const std::uint32_t> ids = {},
                 const BulkOptions& options = {}, BulkReport* report = nullptr);
  Result AddBulk(std::span<const std::string> objects, std::span<const std::uint32_t> ids = {},
                 const BulkOptions& options = {}, BulkReport* report = nullptr);

  // Tightens the tree in place (entries moved to closer routing objects,
  // exact covering radii) and compacts its page file. Answers stay the
  // same; searches usually get cheaper.
  Result Optimize(OptimizeSummary* summary = nullptr);

  // k nearest neighbours of each query row.
  Result Knn(std::span<const double> queries, int k, const SearchOptions& options,
             KnnResults* results);
  Result Knn(std::span<const float> queries, int k, const SearchOptions& options,
             KnnResults* results);
  Result Knn(std::span<const std::string> queries, int k, const SearchOptions& options,
             KnnResults* results);
  // Every stored object within radius of each query row.
  Result Range(std::span<const double> queries, double radius, const SearchOptions& options,
               RangeResults* results);
  Result Range(std::span<const float> queries, double radius, const SearchOptions& options,
               RangeResults* results);
  Result Range(std::span<const std::string> queries, double radius, const SearchOptions& options,
               RangeResults* results);

  // Measures the distance distribution of the stored objects (up to 3000
  // sampled, all pairs) for the approximate searches, and rewrites the
  // statistics files. The engine also reports its progress on standard
  // error. `progress` counts sample rows.
  // engine_report: the engine's own report on standard error ("Computing
  // density with ... samples", a row of stars, the file saved), which
  // component clients have always seen; false keeps standard error quiet.
  Result Statistics(const Progress& progress, StatisticsReport* report, bool engine_report = true);

  // Whether a statistics pass has measured the distance distribution (a new
  // index holds a uniform one), which methods 1 and 3 need.
  bool statistics_measured() const;

  // The shape of the tree; reads every page (costs nothing in the counters).
  Result Info(IndexInfo* info);
  // Walks the whole tree and lists every broken invariant in *problems (none:
  // the tree is sound). The Result fails only when the walk cannot run.
  Result Check(std::vector<std::string>* problems);
  // Rebuilds what can be rebuilt, under the exclusive lock: what an
  // interrupted change left, a partial last page, missing page checksums,
  // statistics files that do not load (from the tree). *done receives a
  // line per repair. Pages whose bytes do not match their checksums cannot
  // be repaired (Corruption names them).
  Result Repair(std::vector<std::string>* done);

  // The index's maximum distance, and the largest distance measured since
  // it was opened (above the maximum, the distance distribution counts it
  // at the maximum: the index wants a larger one).
  double max_distance() const;
  double largest_distance() const;

  // The costs of the last Add, AddBulk, Optimize, Knn, Range or Statistics
  // (the sum over its queries for a batch).
  Costs last_costs() const;

 private:
  struct Rep;
  explicit Index(std::unique_ptr<Rep> rep);
  std::unique_ptr<Rep> rep_;
};

// The number of threads a batch uses when SearchOptions::threads is 0.
int DefaultThreads();

// ---- component modules ----
//
// Classes come from plug-in modules registered in the component registry
// ($SIMDEX_REGISTRY, else the user's default).

// The registry file in use.
Result RegistryPath(std::string* path);
// Loads the module at path and runs its own registration entry
// (DllRegisterServer, or DllUnregisterServer when unregistering); the module
// itself prints the cause of a failure.
Result RegisterModule(const std::string& path, bool unregister = false);
// Prints the resources embedded in the module at path (registration script,
// type libraries, version, name) to out, without loading it.
Result PrintModuleResources(const std::string& path, std::FILE* out);

// ---- settings of this process ----
//
// They apply to the indexes created or opened from then on (the component
// service's too).

// How long a call waits for an index that another process (or another
// Index) is writing: 0 (the default) refuses at once with
// FailedPrecondition naming the writer; a negative value waits as long as it
// takes.
void SetLockWait(double seconds);

// What a committed change pushes to disk.
enum class Sync {
  kFull,    // every committed change survives a power loss
  kNormal,  // a power loss may undo the last committed change, never half of it
  kOff,     // (the default) atomic when the process dies, nothing synced
};
void SetSync(Sync sync);

}  // namespace simdex

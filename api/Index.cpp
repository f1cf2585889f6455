/*
 * Puts the metric tree engine behind the public Index API. Each public call that does work runs
 * inside Guard, so exceptions come back as Results, and under Rep::mu, so calls on one Index run
 * one at a time. Caller data (rows of float or double, or strings) becomes an Objects batch. The
 * batch is validated when it is made, and each object is then encoded on demand into the class's
 * form and into an engine handle carrying its identifier. Calls that change the index drop the
 * batch readers, because a reader knows the page file only as it opened it. Searches go through
 * RunBatch, which spreads the queries over the index's own tree and those readers. Rep caches the
 * object count and the costs of the last call.
 */
#include <simdex/simdex.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "api/ObjectClass.h"
#include "api/StatusResult.h"
#include "api/TreeWalk.h"
#include "gist/GiSTlist.h"
#include "gist/PageFile.h"
#include "m_trees/BulkLoader.h"
#include "m_trees/MTentry.h"
#include "m_trees/MTnode.h"
#include "m_trees/MTobjectHandle.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/RangeQuery.h"
#include "m_trees/TreeChecker.h"
#include "m_trees/TreeOptimizer.h"
#include "m_trees/TreeParameters.h"
#include "platform/Coding.h"

namespace simdex {

namespace fs = std::filesystem;
using api::FromStatus;
using api::ObjectClass;

// These checks fail the build if a public constant ever differs from the engine constant it
// mirrors.
static_assert(std::string_view(kIndexFileName) == MetricTree::kIndexFile);
static_assert(std::string_view(kClassFileName) == ObjectClass::kClassFile);
static_assert(kStatisticsSamples == MetricTree::kMaxSamples);

namespace {

// Queries a worker takes at a time: small enough to balance uneven queries,
// large enough that the shared counter is rarely touched.
constexpr std::size_t kQueriesPerTake = 8;

// The maximum distance of an index created without one, until its first rows
// give an estimate.
constexpr double kProvisionalMaxDistance = 1.0;

Result Invalid(std::string message) {
  return Result(ErrorCode::kInvalidArgument, std::move(message));
}

// Runs body, turning anything it throws (allocation failures above all)
// into a Result: nothing crosses the API as an exception.
template <class Body>
Result Guard(Body&& body) noexcept {
  // bad_alloc derives from std::exception, so it must be caught first; otherwise the generic
  // branch would take it.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Result(ErrorCode::kIOError, "out of memory");
  } catch (const std::exception& e) {
    return Result(ErrorCode::kIOError, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return Result(ErrorCode::kIOError, "unexpected failure");
  }
}

// Returns the counters and zeroes them, so each call yields only what happened since the previous
// one. A call made before an operation just discards the counts gathered earlier.
Costs TakeCosts(MetricTree& tree) {
  CostCounters& c = tree.parameters();
  Costs taken{c.computedDistances, c.pageReads, c.pageWrites, c.physicalReads};
  c = CostCounters();
  return taken;
}

// The objects of one call as the caller gave them (rows of numbers, strings
// or codes), each made into its compressed form on demand, so that a batch
// is never copied whole. `error` is set when they do not suit the index
// (checked when the batch is made, before any is used).
struct Objects {
  // Number of objects; encode writes formSize bytes of the form of object i.
  std::size_t n = 0;
  // The lambdas keep the caller's spans and a reference to the class, so the batch must not
  // outlive the call that made it.
  std::function<Status(std::size_t i, unsigned char* form)> encode;
  Result error;
};

// Every object encodes (finite values, strings that fit...): the first that
// does not is the batch's error.
void Validate(const ObjectClass& c, Objects* objects) {
  // Every object is encoded once into a scratch buffer and the bytes are thrown away, so later use
  // encodes each object again. The loop stops at the first error.
  std::vector<unsigned char> form(static_cast<std::size_t>(c.formSize));
  for (std::size_t i = 0; i < objects->n && objects->error.ok(); ++i) {
    objects->error = FromStatus(objects->encode(i, form.data()));
  }
}

// Vector indexes only. For example, with dim 3, nine values make three rows and row i starts at
// values[3 * i]; seven values are refused.
template <class T>
Objects RowsOf(const ObjectClass& c, std::span<const T> values, const char* what) {
  Objects o;
  if (c.kind != ObjectKind::kVector) {
    o.error = Invalid(std::string(what) + ": the index holds " +
                      (c.kind == ObjectKind::kString ? "strings" : "bit codes") +
                      ", not rows of numbers");
    return o;
  }
  const int dim = c.dim;
  if (dim <= 0) {
    o.error = Result(ErrorCode::kFailedPrecondition, "the index has no dimension");
    return o;
  }
  if (values.size() % static_cast<std::size_t>(dim) != 0) {
    o.error = Invalid(std::string(what) + ": " + std::to_string(values.size()) +
                      " values are not whole rows of " + std::to_string(dim));
    return o;
  }
  o.n = values.size() / static_cast<std::size_t>(dim);
  o.encode = [&c, values, what, dim](std::size_t i, unsigned char* form) {
    return c.EncodeRow(values.data() + i * static_cast<std::size_t>(dim), what, i, form);
  };
  Validate(c, &o);
  return o;
}

// One object per string. Vector indexes refuse this batch, since their objects are rows.
Objects ObjectsOf(const ObjectClass& c, std::span<const std::string> objects, const char* what) {
  Objects o;
  if (c.kind == ObjectKind::kVector) {
    o.error = Invalid(std::string(what) + ": the index holds vectors of " + std::to_string(c.dim) +
                      " numbers, not strings or codes");
    return o;
  }
  o.n = objects.size();
  o.encode = [&c, objects, what](std::size_t i, unsigned char* form) {
    return c.EncodeObject(objects[i], what, i, form);
  };
  Validate(c, &o);
  return o;
}

// The engine's handle of object i under oid: its form, then the identifier.
Status HandleOf(const ObjectClass& c, const Objects& objects, std::size_t i, std::uint32_t oid,
                std::unique_ptr<MTobjectHandle>* handle) {
  // The record is laid out as the form's formSize bytes, followed directly by the oid written as a
  // fixed 32-bit value.
  std::vector<std::byte> record(static_cast<std::size_t>(c.formSize) + MTobjectHandle::kOidSize);
  auto* bytes = reinterpret_cast<unsigned char*>(record.data());
  SIMDEX_RETURN_IF_ERROR(objects.encode(i, bytes));
  EncodeFixed32(bytes + c.formSize, oid);
  return MTobjectHandle::FromRecord(record, handle);
}

// A failed open gives false, and so does a read error. Reaching the end of the file is the normal
// way to stop and is not an error.
bool ReadWhole(const std::string& path, std::string* content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The root must load: a page file cut short, a damaged root or an index of
// another class fail the open rather than the first search. Opening counts
// no page transfer, so neither does this check. Under the shared lock, as
// the service opens: whoever takes a lock first rolls back what a crashed
// writer left half done.
Status CheckRoot(MetricTree& tree) {
  // The counters are saved before the lock and load and restored afterwards, so the open adds no
  // costs. If the lock fails, the root is never loaded.
  CostCounters& counters = tree.parameters();
  const CostCounters before = counters;
  std::unique_ptr<MTnode> root;
  Status loaded = tree.Lock(LockMode::kShared);
  if (loaded.ok()) {
    loaded = tree.LoadRoot(&root);
    tree.Unlock();
  }
  counters = before;
  return loaded;
}

}  // namespace

// Everything an Index owns. The public methods take mu before touching any of it, except closed()
// and statistics_measured().
struct Index::Rep {
  std::mutex mu;
  std::string directory;
  ObjectClass objectClass;
  std::string classId;
  std::unique_ptr<MetricTree> tree;  // null once closed
  // Whether tree is set, readable without the lock: a caller asking must
  // not wait for a long call of another thread.
  std::atomic<bool> open{false};
  // Made without a maximum distance: the first rows set it.
  bool provisionalMaxDistance = false;
  // The cached number of entries; empty means unknown. EnsureCount or Info fills it by walking the
  // tree, and calls after which it may be stale reset it.
  std::optional<std::int64_t> count;
  // Readers of the directory for the workers of a batch; dropped whenever
  // the index changes, since a reader knows the page file as it opened it.
  std::vector<std::unique_ptr<MetricTree>> readers;
  // Costs of the most recent call; each operation clears it first.
  Costs last;

  Result NeedOpen() const {
    if (!tree) {
      return Result(ErrorCode::kFailedPrecondition, "the index in " + directory + " is closed");
    }
    return Result();
  }

  // Makes a fresh tree on each call. It is used once for the index's own tree at Open, and once
  // for each batch reader.
  Status OpenTree(std::unique_ptr<MetricTree>* out) const {
    auto t = std::make_unique<MetricTree>();
    // Damaged distribution files must not stop exact searches, nor the
    // statistics pass or the repair that rewrite them.
    t->SetStatisticsOptional(true);
    SIMDEX_RETURN_IF_ERROR(t->Open(directory, objectClass.clsid));
    SIMDEX_RETURN_IF_ERROR(CheckRoot(*t));
    *out = std::move(t);
    return Status::OK();
  }

  // Walks the whole tree only when no count is cached; after that the cached count is used.
  Result EnsureCount() {
    if (count) return Result();
    IndexInfo info;
    Result r = FromStatus(api::WalkTree(*tree, &info));
    if (!r.ok()) return r;
    count = info.entries;
    return Result();
  }

  // Twice the largest distance from the first object to the others: no
  // two of them are farther apart (triangle inequality).
  Status EstimateMaxDistance(const Objects& objects, double* estimate) {
    // Handles are made with oid 0, since only distances matter here. For example, distances 3 and
    // 5 from the first object give far = 5 and an estimate of 2 * 5 * 1.00001 = 10.0001. A single
    // object, or objects all at distance 0, fall back to the provisional maximum.
    std::unique_ptr<MTobjectHandle> first;
    SIMDEX_RETURN_IF_ERROR(HandleOf(objectClass, objects, 0, 0, &first));
    double far = 0;
    for (std::size_t i = 1; i < objects.n; ++i) {
      std::unique_ptr<MTobjectHandle> other;
      SIMDEX_RETURN_IF_ERROR(HandleOf(objectClass, objects, i, 0, &other));
      far = std::max(far, other->Distance(*first));
    }
    // Above the 6 significant digits the statistics files keep.
    *estimate = far > 0 ? 2 * far * (1 + 1e-5) : kProvisionalMaxDistance;
    return Status::OK();
  }

  // Before the first objects of an index made without a maximum distance:
  // the index made again with the estimate from them.
  Result SettleMaxDistance(const Objects& objects) {
    // Needs count to be set; CheckIds sets it before this runs. Recreate replaces the empty tree
    // with one made for the estimate. The provisional flag is cleared only on success, so a failed
    // attempt is tried again on the next call.
    if (!provisionalMaxDistance || *count != 0 || objects.n == 0) return Result();
    double estimate = 0;
    Result r = FromStatus(EstimateMaxDistance(objects, &estimate));
    if (r.ok()) r = FromStatus(Recreate(estimate));
    if (!r.ok()) return r;
    provisionalMaxDistance = false;
    return Result();
  }

  // The objects' identifiers: ids, or Count(), Count() + 1, ...
  Result CheckIds(std::size_t n, std::span<const std::uint32_t> ids, const char* what) {
    // Identifiers are either all absent or one per object. Implicit identifiers continue from the
    // count: with a count of 4294967290, ten more objects would reach 4294967299 and are refused.
    if (!ids.empty() && ids.size() != n) {
      return Invalid(std::to_string(ids.size()) + " identifiers for " + std::to_string(n) + " " +
                     what);
    }
    Result r = EnsureCount();
    if (!r.ok()) return r;
    if (ids.empty() &&
        *count + static_cast<std::int64_t>(n) > std::numeric_limits<std::uint32_t>::max()) {
      return Invalid("identifiers past 4294967295: give the identifiers");
    }
    return Result();
  }

  Status Recreate(double maxDistance) {
    // open goes false while tree is null, so closed() never reports an index without a tree. If
    // Create fails, the index stays closed and later calls get NeedOpen's error.
    readers.clear();
    open = false;
    tree.reset();
    auto t = std::make_unique<MetricTree>();
    SIMDEX_RETURN_IF_ERROR(t->Create(directory, maxDistance, objectClass.clsid));
    tree = std::move(t);
    open = true;
    return Status::OK();
  }

  // With no threshold the list is empty, which replaces any thresholds a reused tree kept from an
  // earlier batch. Always returns ok.
  Result SetApproximation(MetricTree& t, const SearchOptions& options) const {
    t.SetApproximationMethod(options.method);
    std::vector<double> thresholds;
    if (options.threshold) thresholds.push_back(*options.threshold);
    t.SetApproximationThresholds(std::move(thresholds));
    return Result();
  }

  // No readable density file means the statistics were not measured. If the density file can be
  // read but the other file cannot, they count as measured. Otherwise they count as measured only
  // when the two files differ.
  bool StatisticsMeasured() const {
    std::string density;
    std::string creation;
    if (!ReadWhole(MetricTree::FileIn(directory, MetricTree::kDensityFile), &density)) {
      return false;
    }
    if (!ReadWhole(MetricTree::FileIn(directory, MetricTree::kTFile), &creation)) return true;
    return density != creation;
  }

  Result CheckSearch(const SearchOptions& options) const {
    // Methods 1 and 3 also need measured statistics; that file check runs last, after the cheaper
    // argument checks.
    if (options.method < 0 || options.method > 4) {
      return Invalid("approximation method " + std::to_string(options.method) +
                     ": the methods are 0 (exact) to 4");
    }
    if (options.threshold && !std::isfinite(*options.threshold)) {
      return Invalid("the threshold must be a finite number");
    }
    if (options.threads < 0) {
      return Invalid("a thread count of " + std::to_string(options.threads) +
                     ": give 0 (one per core) or more");
    }
    if ((options.method == 1 || options.method == 3) && !StatisticsMeasured()) {
      return Result(ErrorCode::kFailedPrecondition,
                    "approximation method " + std::to_string(options.method) +
                        " uses the distance distribution of the data, which has not been "
                        "measured: run the statistics pass first");
    }
    return Result();
  }

  // Runs search(tree, q) for every query q, on `threads` threads: the
  // calling thread with the index's own tree, the others each with a reader
  // of their own. Every search's costs are its alone: the counters are taken
  // right after it.
  template <class Search>
  Result RunBatch(std::size_t queries, const SearchOptions& options, std::vector<Costs>* costs,
                  Search&& search) {
    // Every query gets a zeroed Costs slot before any search starts.
    costs->assign(queries, Costs());
    std::size_t threads =
        static_cast<std::size_t>(options.threads > 0 ? options.threads : DefaultThreads());
    // For example, 8 threads for 3 queries become 3, and 0 queries still run on 1 thread. Readers
    // are opened only when needed and kept for later batches; a batch uses the first threads - 1
    // of them.
    threads = std::max<std::size_t>(1, std::min(threads, queries));
    while (readers.size() + 1 < threads) {
      std::unique_ptr<MetricTree> reader;
      Result r = FromStatus(OpenTree(&reader));
      if (!r.ok()) return r;
      readers.push_back(std::move(reader));
    }
    std::vector<MetricTree*> trees = {tree.get()};
    for (std::size_t i = 0; i + 1 < threads; ++i) trees.push_back(readers[i].get());
    // Each tree gets this call's approximation settings and zeroed counters, so the cost of the
    // first query starts at nothing.
    for (MetricTree* t : trees) {
      Result r = SetApproximation(*t, options);
      if (!r.ok()) return r;
      TakeCosts(*t);
    }

    // next hands out query indexes, answered counts finished queries for progress, and failed
    // makes workers stop at their next take.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> answered{0};
    std::atomic<bool> failed{false};
    bool stopped = false;
    std::mutex failureMu;
    // A value equal to queries means no failure. The lowest failing query index seen is the one
    // reported.
    std::size_t failedQuery = queries;
    Status failure;
    // Only the calling thread reports progress.
    auto work = [&](MetricTree& t, bool caller) {
      // One shared lock per worker for the whole batch: all its queries see
      // one state of the index, and the page cache serves them all.
      Status locked = t.Lock(LockMode::kShared);
      if (!locked.ok()) {
        std::lock_guard<std::mutex> lock(failureMu);
        // A worker that cannot lock blames query 0, the lowest index, unless query 0 is already
        // the recorded failure.
        if (!failed || failedQuery > 0) {
          failedQuery = 0;
          failure = locked;
        }
        failed = true;
        return;
      }
      const MetricTree::LockHold hold(&t);
      for (;;) {
        // Each take claims kQueriesPerTake indexes. With 20 queries the takes are 0–7, 8–15 and
        // 16–19; the next take begins at 24 and the worker ends. A failure seen elsewhere stops a
        // worker only after its current take.
        const std::size_t begin = next.fetch_add(kQueriesPerTake);
        if (begin >= queries || failed.load()) return;
        const std::size_t end = std::min(queries, begin + kQueriesPerTake);
        for (std::size_t q = begin; q < end; ++q) {
          Status s;
          try {
            s = search(t, q);
          } catch (const std::bad_alloc&) {
            s = Status::IOError("out of memory");
          } catch (...) {
            s = Status::IOError("unexpected failure");
          }
          (*costs)[q] = TakeCosts(t);
          const std::size_t done = answered.fetch_add(1) + 1;
          // Progress is reported only for successful queries, and only by the calling thread. A
          // false answer sets failed as well, so the other workers stop at their next take.
          if (s.ok() && caller && options.progress && !options.progress(done, queries)) {
            stopped = true;
            failed = true;
            return;
          }
          if (!s.ok()) {
            std::lock_guard<std::mutex> lock(failureMu);
            if (q < failedQuery) {
              failedQuery = q;
              failure = s;
            }
            failed = true;
            return;
          }
        }
      }
    };
    {
      // The jthreads join when this block ends, so every worker is done before the costs are
      // summed. Meanwhile the calling thread works through its share on the index's own tree.
      std::vector<std::jthread> workers;
      for (std::size_t i = 1; i < threads; ++i) {
        workers.emplace_back(work, std::ref(*trees[i]), false);
      }
      work(*tree, true);
    }
    last = Costs();
    // last is the sum of the per-query costs of the whole batch.
    for (const Costs& c : *costs) last += c;
    if (stopped) {
      return Result(ErrorCode::kCancelled, "stopped after " + std::to_string(answered.load()) +
                                               " of " + std::to_string(queries) + " queries");
    }
    // The other threads may answer everything before the caller reports:
    // a caller that says stop at the end still hears that it stopped.
    if (!failed && options.progress && queries > 0 && !options.progress(queries, queries)) {
      return Result(ErrorCode::kCancelled, "stopped after " + std::to_string(queries) + " of " +
                                               std::to_string(queries) + " queries");
    }
    if (failed) {
      Result r = FromStatus(failure);
      // The failure's code is kept, and its message is prefixed with the failing query's index.
      return Result(r.code(), "query " + std::to_string(failedQuery) + ": " + r.message());
    }
    return Result();
  }

  Result AddObjects(const Objects& objects, std::span<const std::uint32_t> ids,
                    const AddOptions& options) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    // The batch error is returned only after the closed check and the reset of last.
    if (!objects.error.ok()) return objects.error;
    const std::size_t n = objects.n;
    r = CheckIds(n, ids, "rows");
    if (!r.ok()) return r;
    // An empty batch returns here, before the readers are dropped or the maximum distance is
    // settled.
    if (n == 0) return Result();
    readers.clear();
    r = SettleMaxDistance(objects);
    if (!r.ok()) return r;
    TakeCosts(*tree);
    // Progress is reported about every 1% of the rows: 250 rows report every 2 rows, and fewer
    // than 200 rows report every row.
    const std::size_t every = std::max<std::size_t>(1, n / 100);
    const std::int64_t firstId = *count;
    // Rows go in committed groups, as the command inserts them: one lock and
    // one journal commit per group instead of per row. A row counts as
    // inserted once its group is committed.
    constexpr std::size_t kGroup = 1000;
    std::int64_t committed = *count;
    bool groupOpen = false;
    // If a commit fails, the count goes back to the last committed value, so rows of an
    // uncommitted group are not counted.
    auto commit = [&]() {
      groupOpen = false;
      Status c = tree->CommitBatch();
      if (c.ok()) {
        committed = *count;
      } else {
        *count = committed;
      }
      return c;
    };
    std::size_t done = 0;
    Status s = tree->BeginBatch();
    groupOpen = s.ok();
    bool stopped = false;
    for (; s.ok() && done < n; ++done) {
      // Implicit identifiers continue from the count as it stood at the start of the call.
      const std::uint32_t oid =
          ids.empty() ? static_cast<std::uint32_t>(firstId + static_cast<std::int64_t>(done))
                      : ids[done];
      tree->MakeActive();
      std::unique_ptr<MTobjectHandle> handle;
      s = HandleOf(objectClass, objects, done, oid, &handle);
      if (!s.ok()) break;
      // A leaf entry: radii 0, parent distance not measured yet; the pointer
      // of a leaf entry is the object identifier.
      auto ball = std::make_unique<MTball>(std::move(handle), 0.0, 0.0,
                                           -MTobjectHandle::MaxDistance(), 0, 0);
      // The oid, cast to 32 bits, is the leaf entry's pointer.
      MTentry entry(std::move(ball), static_cast<std::int32_t>(oid));
      entry.SetLevel(0);
      s = tree->Insert(entry);
      last += TakeCosts(*tree);
      if (!s.ok()) break;
      *count += 1;
      // A group is committed every 1000 rows, except after the last row, which the final commit
      // covers. With 2500 rows the loop commits after rows 1000 and 2000, and the final commit
      // takes rows 2001 to 2500.
      if ((done + 1) % kGroup == 0 && done + 1 < n) {
        s = commit();
        if (s.ok()) {
          s = tree->BeginBatch();
          groupOpen = s.ok();
        }
        if (!s.ok()) {
          // This row was inserted before the commit failed, and break skips the loop's increment,
          // so done is raised here to count it.
          ++done;
          break;
        }
      }
      // When progress says stop, done counts the rows handled so far. A stop at the last row is
      // not a cancel, since stopped is set only when rows remain.
      if (options.progress && ((done + 1) % every == 0 || done + 1 == n) &&
          !options.progress(done + 1, n)) {
        ++done;
        stopped = done < n;
        break;
      }
    }
    // The final commit runs even after an error. s keeps the first error, and the commit's status
    // is used only when s is ok.
    if (groupOpen) {
      // The rows before a failed one stay inserted.
      Status c = commit();
      if (s.ok()) s = c;
    }
    if (!s.ok()) {
      Result f = FromStatus(s);
      // The message gives the failing row's index and the rows actually counted, which after a
      // failed commit are only the committed ones.
      return Result(f.code(), "row " + std::to_string(done) + " (" +
                                  std::to_string(*count - firstId) + " of " + std::to_string(n) +
                                  " rows inserted): " + f.message());
    }
    if (stopped) {
      return Result(ErrorCode::kCancelled,
                    "stopped after " + std::to_string(done) + " of " + std::to_string(n) + " rows");
    }
    return Result();
  }

  Result AddBulk(const Objects& objects, std::span<const std::uint32_t> ids,
                 const BulkOptions& options, BulkReport* report) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    if (!objects.error.ok()) return objects.error;
    // Written as a negated test so that a NaN fill is refused too.
    if (!(options.fill > 0 && options.fill <= 1)) {
      return Invalid("a fill of " + std::to_string(options.fill) + ": give a share in (0, 1]");
    }
    const std::size_t n = objects.n;
    r = CheckIds(n, ids, "rows");
    if (!r.ok()) return r;
    // This first check uses the cached count. The tree itself is checked again under the exclusive
    // lock below.
    if (*count > 0) {
      return Result(ErrorCode::kFailedPrecondition,
                    directory + " already holds " + std::to_string(*count) +
                        " objects; bulk loading needs an empty index (Add to it instead)");
    }
    readers.clear();
    r = SettleMaxDistance(objects);
    if (!r.ok()) return r;
    const std::size_t size = static_cast<std::size_t>(objectClass.formSize);
    // All forms go into one contiguous buffer of n * formSize bytes. The index is empty, so
    // implicit identifiers start at 0.
    std::vector<std::byte> forms(n * size);
    std::vector<std::uint32_t> oids(n);
    for (std::size_t i = 0; i < n; ++i) {
      r = FromStatus(objects.encode(i, reinterpret_cast<unsigned char*>(forms.data() + i * size)));
      if (!r.ok()) return r;
      oids[i] = ids.empty() ? static_cast<std::uint32_t>(i) : ids[i];
    }
    BulkLoadOptions load;
    load.fill = options.fill;
    if (options.progress) {
      // The progress answer is ignored: a bulk load is not stopped partway.
      load.progress = [&](std::int64_t placed) {
        (void)options.progress(static_cast<std::size_t>(placed), n);
      };
    }
    // No other writer between the check for an empty tree and the build.
    r = FromStatus(tree->Lock(LockMode::kExclusive));
    if (!r.ok()) return r;
    BulkLoadReport built;
    Status s;
    {
      const MetricTree::LockHold hold(tree.get());
      std::unique_ptr<MTnode> root;
      s = tree->LoadRoot(&root);
      if (s.ok() && (!root->IsLeaf() || root->NumEntries() > 0)) {
        // The cached count was wrong, so it is dropped for a fresh walk later.
        count.reset();
        return Result(ErrorCode::kFailedPrecondition,
                      directory +
                          " already holds objects; bulk loading needs an empty index "
                          "(Add to it instead)");
      }
      TakeCosts(*tree);
      tree->MakeActive();
      // If the root failed to load, the build is skipped and the load error is returned.
      if (s.ok()) s = BulkLoader::Load(*tree, forms, oids, load, &built);
      last = TakeCosts(*tree);
    }
    // The count is dropped before the status is checked, so a failed build leaves no stale count
    // behind.
    count.reset();
    if (!s.ok()) return FromStatus(s);
    count = built.objects;
    if (report) {
      BulkReport rep;
      rep.objects = built.objects;
      // An empty build reports a height of 1.
      rep.height = built.objects > 0 ? built.height + 1 : 1;
      rep.leaves = built.leaves;
      rep.internal_nodes = built.internalNodes;
      rep.leaf_entries = built.leafEntries;
      rep.node_entries = built.nodeEntries;
      rep.byte_distance = built.byteDistance;
      rep.costs = last;
      *report = rep;
    }
    return Result();
  }

  Result Optimize(OptimizeSummary* report) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    readers.clear();
    // An exclusive lock keeps other users of the directory out while the tree is reorganised.
    r = FromStatus(tree->Lock(LockMode::kExclusive));
    if (!r.ok()) return r;
    OptimizeReport done;
    Status s;
    {
      const MetricTree::LockHold hold(tree.get());
      TakeCosts(*tree);
      tree->MakeActive();
      s = TreeOptimizer::Optimize(*tree, &done);
      last = TakeCosts(*tree);
    }
    if (!s.ok()) return FromStatus(s);
    if (report) {
      report->moved = done.moved;
      report->radii_tightened = done.radiiTightened;
      report->pages_before = done.pagesBefore;
      report->pages_after = done.pagesAfter;
      report->pages_moved = done.pagesMoved;
      report->costs = last;
    }
    return Result();
  }

  // Results are stored row-major: query q owns slots q * k to q * k + k - 1. Slots the search does
  // not fill keep distance infinity and id -1.
  Result Knn(const Objects& objects, int k, const SearchOptions& options, KnnResults* out) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    if (k < 1) return Invalid("k = " + std::to_string(k) + ": ask for at least 1 neighbour");
    r = CheckSearch(options);
    if (!r.ok()) return r;
    if (!objects.error.ok()) return objects.error;
    const std::size_t n = objects.n;
    KnnResults res;
    res.queries = n;
    res.k = k;
    const std::size_t width = static_cast<std::size_t>(k);
    res.distances.assign(n * width, std::numeric_limits<double>::infinity());
    res.ids.assign(n * width, -1);
    // Decoded objects are returned only for string and code indexes, never for rows of numbers.
    const bool withObjects = options.with_objects && objectClass.kind != ObjectKind::kVector;
    if (withObjects) res.objects.assign(n * width, std::string());
    r = RunBatch(n, options, &res.costs, [&](MetricTree& t, std::size_t q) -> Status {
      t.MakeActive();
      std::unique_ptr<MTobjectHandle> query;
      SIMDEX_RETURN_IF_ERROR(HandleOf(objectClass, objects, q, 0, &query));
      NearestQuery nearest(k, std::make_unique<ObjectPredicate>(*query));
      GiSTlist<std::unique_ptr<MTentry>> found;
      SIMDEX_RETURN_IF_ERROR(t.SearchNearest(nearest, &found));
      std::size_t slot = q * width;
      // At most k entries are stored per query, even if the search returned more.
      while (!found.IsEmpty() && slot < (q + 1) * width) {
        std::unique_ptr<MTentry> e = found.PopFront();
        res.ids[slot] = e->Ball().Object().Oid();
        res.distances[slot] = e->Ball().coverRadius;
        if (withObjects) {
          std::vector<unsigned char> scratch;
          res.objects[slot] = objectClass.DecodeObject(e->Ball().Object().Form(&scratch));
        }
        ++slot;
      }
      return Status::OK();
    });
    if (!r.ok()) return r;
    *out = std::move(res);
    return Result();
  }

  Result Range(const Objects& objects, double radius, const SearchOptions& options,
               RangeResults* out) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    // NaN fails the >= test, so it is refused along with negative values.
    if (!(radius >= 0) || !std::isfinite(radius)) {
      return Invalid("the radius must be a finite number, 0 or more");
    }
    r = CheckSearch(options);
    if (!r.ok()) return r;
    if (!objects.error.ok()) return objects.error;
    const std::size_t n = objects.n;
    struct Hit {
      std::int64_t id;
      double distance;
      std::string object;
    };
    const bool withObjects = options.with_objects && objectClass.kind != ObjectKind::kVector;
    // Each query gets its own hit list because its size is not known in advance. Each worker
    // writes only the lists of the queries it takes.
    std::vector<std::vector<Hit>> hits(n);
    RangeResults res;
    res.queries = n;
    r = RunBatch(n, options, &res.costs, [&](MetricTree& t, std::size_t q) -> Status {
      t.MakeActive();
      std::unique_ptr<MTobjectHandle> query;
      SIMDEX_RETURN_IF_ERROR(HandleOf(objectClass, objects, q, 0, &query));
      RangeQuery range(0.0, std::make_unique<ObjectPredicate>(*query), radius);
      GiSTlist<std::unique_ptr<MTentry>> found;
      SIMDEX_RETURN_IF_ERROR(t.SearchRange(range, &found));
      while (!found.IsEmpty()) {
        std::unique_ptr<MTentry> e = found.PopFront();
        Hit hit{e->Ball().Object().Oid(), e->Ball().coverRadius, std::string()};
        if (withObjects) {
          std::vector<unsigned char> scratch;
          hit.object = objectClass.DecodeObject(e->Ball().Object().Form(&scratch));
        }
        hits[q].push_back(std::move(hit));
      }
      return Status::OK();
    });
    if (!r.ok()) return r;
    res.lims.assign(n + 1, 0);
    // The results are flattened with offsets: hit counts 2, 0 and 3 give lims 0, 2, 2, 5, and
    // query q's hits lie at lims[q] up to lims[q + 1] - 1.
    for (std::size_t q = 0; q < n; ++q) res.lims[q + 1] = res.lims[q] + hits[q].size();
    res.ids.reserve(res.lims[n]);
    res.distances.reserve(res.lims[n]);
    for (auto& list : hits) {
      for (Hit& h : list) {
        res.ids.push_back(h.id);
        res.distances.push_back(h.distance);
        if (withObjects) res.objects.push_back(std::move(h.object));
      }
    }
    *out = std::move(res);
    return Result();
  }

  Result Statistics(const Progress& progress, bool engineReport, StatisticsReport* report) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    last = Costs();
    readers.clear();
    TakeCosts(*tree);
    bool stopped = false;
    MetricTree::SampleProgress hook;
    if (progress) {
      // The hook passes on the caller's answer, and notes a stop so the cancel can be reported
      // after the pass returns.
      hook = [&](int done, int total) {
        if (progress(static_cast<std::size_t>(done), static_cast<std::size_t>(total))) {
          return true;
        }
        stopped = true;
        return false;
      };
    }
    // Without an engine report, a progress callback that does nothing silences the engine. It is
    // removed again once the pass ends.
    if (!engineReport) tree->SetStatisticsProgress([](std::int64_t, std::int64_t) {});
    Status s = tree->GenerateStatistics(hook);
    tree->SetStatisticsProgress({});
    last = TakeCosts(*tree);
    if (stopped) {
      return Result(ErrorCode::kCancelled,
                    "the statistics pass was stopped; the previous distribution stays");
    }
    if (!s.ok()) return FromStatus(s);
    StatisticsReport rep;
    rep.objects = tree->parameters().totalObjects;
    // The samples reported are the objects, capped at kMaxSamples.
    rep.samples = std::min<std::int64_t>(rep.objects, MetricTree::kMaxSamples);
    rep.costs = last;
    rep.max_distance = tree->parameters().maxDistance;
    rep.largest_distance = tree->parameters().largestDistance;
    if (report) *report = rep;
    return Result();
  }

  Result Info(IndexInfo* out) {
    Result r = NeedOpen();
    if (!r.ok()) return r;
    // One state of the index for the whole walk, served by the page cache.
    r = FromStatus(tree->Lock(LockMode::kShared));
    if (!r.ok()) return r;
    const MetricTree::LockHold hold(tree.get());
    IndexInfo info;
    info.page_size = PageFile::kPageSize;
    info.directory = directory;
    info.class_id = classId;
    info.class_name = objectClass.name;
    info.kind = objectClass.kind;
    info.dtype = objectClass.dtype();
    info.dim = objectClass.dim;
    info.max_distance = tree->parameters().maxDistance;
    info.statistics_measured = StatisticsMeasured();
    std::error_code ec;
    const auto size = fs::file_size(MetricTree::FileIn(directory, MetricTree::kIndexFile), ec);
    // The file size is reported as 0 when it cannot be read.
    info.file_size = ec ? 0 : static_cast<std::int64_t>(size);
    r = FromStatus(api::WalkTree(*tree, &info));
    if (!r.ok()) return r;
    count = info.entries;
    *out = std::move(info);
    return Result();
  }
};

Index::Index(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}

Index::~Index() = default;

Result Index::Create(const std::string& dir, const CreateOptions& options,
                     std::unique_ptr<Index>* index) {
  return Guard([&]() -> Result {
    if (!index) return Invalid("no place for the index (a null pointer)");
    if (dir.empty()) return Invalid("an empty directory name");
    // A maximum distance of 0 is allowed and means the rows estimate it; NaN, negative and
    // infinite values are refused.
    if (std::isnan(options.max_distance) || options.max_distance < 0 ||
        std::isinf(options.max_distance)) {
      return Invalid("the maximum distance must be a positive finite number (or 0: estimated)");
    }
    std::string classText = options.object_class;
    double bound = 0;
    // With no class given, the metric picks one and may supply a distance bound.
    if (classText.empty()) {
      Result r = ClassForMetric(options.metric, &classText, &bound);
      if (!r.ok()) return r;
    }
    auto rep = std::make_unique<Rep>();
    rep->directory = dir;
    Result r = FromStatus(ObjectClass::Resolve(classText, &rep->objectClass));
    if (!r.ok()) return r;
    // The dimension check applies only to an explicitly named class, whose row width is fixed by
    // the class.
    if (!options.object_class.empty() && options.metric.dim > 0 &&
        options.metric.dim != rep->objectClass.dim) {
      return Invalid("class " + classText + " holds " + std::to_string(rep->objectClass.dim) +
                     " values per row, not " + std::to_string(options.metric.dim));
    }
    rep->classId = rep->objectClass.Id();
    // The maximum distance comes from the option first, then from the metric's bound, and
    // otherwise from the provisional value. The provisional flag is set only here, so an index
    // opened later never estimates.
    double maxDistance = options.max_distance > 0 ? options.max_distance : bound;
    if (maxDistance <= 0) {
      maxDistance = kProvisionalMaxDistance;
      rep->provisionalMaxDistance = true;
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!fs::is_directory(dir, ec)) {
      return Result(ErrorCode::kIOError, "cannot make the directory " + dir);
    }
    // An existing index file stops the create unless overwrite is set.
    if (fs::exists(MetricTree::FileIn(dir, MetricTree::kIndexFile), ec) && !options.overwrite) {
      return Result(ErrorCode::kAlreadyExists,
                    dir + " already holds an index: open it, or create with overwrite");
    }
    r = FromStatus(rep->Recreate(maxDistance));
    if (!r.ok()) return r;
    r = FromStatus(rep->objectClass.Write(dir));
    if (!r.ok()) return r;
    // A new index is empty, so its count is known without a walk.
    rep->count = 0;
    index->reset(new Index(std::move(rep)));
    return Result();
  });
}

Result Index::Open(const std::string& dir, const OpenOptions& options,
                   std::unique_ptr<Index>* index) {
  return Guard([&]() -> Result {
    if (!index) return Invalid("no place for the index (a null pointer)");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return Result(ErrorCode::kNotFound, "no directory " + dir);
    if (!fs::exists(MetricTree::FileIn(dir, MetricTree::kIndexFile), ec)) {
      return Result(ErrorCode::kNotFound,
                    "no index in " + dir + " (" + MetricTree::kIndexFile + " is missing)");
    }
    auto rep = std::make_unique<Rep>();
    rep->directory = dir;
    // The class is read from the directory unless the caller names one.
    Result r = FromStatus(options.object_class.empty()
                              ? ObjectClass::Read(dir, &rep->objectClass)
                              : ObjectClass::Resolve(options.object_class, &rep->objectClass));
    if (!r.ok()) return r;
    rep->classId = rep->objectClass.Id();
    r = FromStatus(rep->OpenTree(&rep->tree));
    if (!r.ok()) {
      return Result(r.code(), "cannot open the index in " + dir + ": " + r.message());
    }
    // open is set only after the tree has opened and its root has loaded.
    rep->open = true;
    index->reset(new Index(std::move(rep)));
    return Result();
  });
}

void Index::Close() {
  // Taking mu makes Close wait until a running call has finished.
  std::lock_guard<std::mutex> lock(rep_->mu);
  rep_->open = false;
  rep_->readers.clear();
  rep_->tree.reset();
}

// Reads the atomic flag without mu, so it does not wait behind a long call.
bool Index::closed() const { return !rep_->open; }

// Reads the files without mu, so it may run during another call.
bool Index::statistics_measured() const { return rep_->StatisticsMeasured(); }

const std::string& Index::directory() const { return rep_->directory; }
int Index::dim() const { return rep_->objectClass.dim; }
ObjectKind Index::kind() const { return rep_->objectClass.kind; }
DType Index::dtype() const { return rep_->objectClass.dtype(); }
const std::string& Index::class_name() const { return rep_->objectClass.name; }
const std::string& Index::class_id() const { return rep_->classId; }

// May walk the whole tree when no count is cached.
Result Index::Count(std::int64_t* count) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    Result r = rep_->NeedOpen();
    if (r.ok()) r = rep_->EnsureCount();
    if (r.ok()) *count = *rep_->count;
    return r;
  });
}

// The objects of a call are checked and encoded under the index's lock:
// Close may not run while they are used.
#define SIMDEX_LOCKED_CALL(make, call)          \
  return Guard([&]() -> Result {                \
    std::lock_guard<std::mutex> lock(rep_->mu); \
    const Objects objects = make;               \
    return rep_->call;                          \
  })

// Each public batch call builds and validates its Objects under mu, then hands them to the Rep
// method of the same name.
Result Index::Add(std::span<const double> rows, std::span<const std::uint32_t> ids,
                  const AddOptions& options) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, rows, "rows"), AddObjects(objects, ids, options));
}

Result Index::Add(std::span<const float> rows, std::span<const std::uint32_t> ids,
                  const AddOptions& options) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, rows, "rows"), AddObjects(objects, ids, options));
}

Result Index::Add(std::span<const std::string> items, std::span<const std::uint32_t> ids,
                  const AddOptions& options) {
  SIMDEX_LOCKED_CALL(ObjectsOf(rep_->objectClass, items, "rows"),
                     AddObjects(objects, ids, options));
}

Result Index::AddBulk(std::span<const double> rows, std::span<const std::uint32_t> ids,
                      const BulkOptions& options, BulkReport* report) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, rows, "rows"),
                     AddBulk(objects, ids, options, report));
}

Result Index::AddBulk(std::span<const float> rows, std::span<const std::uint32_t> ids,
                      const BulkOptions& options, BulkReport* report) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, rows, "rows"),
                     AddBulk(objects, ids, options, report));
}

Result Index::AddBulk(std::span<const std::string> items, std::span<const std::uint32_t> ids,
                      const BulkOptions& options, BulkReport* report) {
  SIMDEX_LOCKED_CALL(ObjectsOf(rep_->objectClass, items, "rows"),
                     AddBulk(objects, ids, options, report));
}

Result Index::Knn(std::span<const double> queries, int k, const SearchOptions& options,
                  KnnResults* results) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, queries, "queries"),
                     Knn(objects, k, options, results));
}

Result Index::Knn(std::span<const float> queries, int k, const SearchOptions& options,
                  KnnResults* results) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, queries, "queries"),
                     Knn(objects, k, options, results));
}

Result Index::Knn(std::span<const std::string> queries, int k, const SearchOptions& options,
                  KnnResults* results) {
  SIMDEX_LOCKED_CALL(ObjectsOf(rep_->objectClass, queries, "queries"),
                     Knn(objects, k, options, results));
}

Result Index::Range(std::span<const double> queries, double radius, const SearchOptions& options,
                    RangeResults* results) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, queries, "queries"),
                     Range(objects, radius, options, results));
}

Result Index::Range(std::span<const float> queries, double radius, const SearchOptions& options,
                    RangeResults* results) {
  SIMDEX_LOCKED_CALL(RowsOf(rep_->objectClass, queries, "queries"),
                     Range(objects, radius, options, results));
}

Result Index::Range(std::span<const std::string> queries, double radius,
                    const SearchOptions& options, RangeResults* results) {
  SIMDEX_LOCKED_CALL(ObjectsOf(rep_->objectClass, queries, "queries"),
                     Range(objects, radius, options, results));
}

Result Index::Optimize(OptimizeSummary* summary) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    return rep_->Optimize(summary);
  });
}

#undef SIMDEX_LOCKED_CALL

Result Index::Statistics(const Progress& progress, StatisticsReport* report, bool engine_report) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    return rep_->Statistics(progress, engine_report, report);
  });
}

Result Index::Info(IndexInfo* info) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    return rep_->Info(info);
  });
}

Result Index::Check(std::vector<std::string>* problems) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    Result r = rep_->NeedOpen();
    if (!r.ok()) return r;
    // A shared lock gives the checker one state of the index.
    r = FromStatus(rep_->tree->Lock(LockMode::kShared));
    if (!r.ok()) return r;
    const MetricTree::LockHold hold(rep_->tree.get());
    *problems = TreeChecker::Check(*rep_->tree);
    return Result();
  });
}

Result Index::Repair(std::vector<std::string>* done) {
  return Guard([&]() -> Result {
    std::lock_guard<std::mutex> lock(rep_->mu);
    Result r = rep_->NeedOpen();
    if (!r.ok()) return r;
    // Repair may change the tree, so the readers and the cached count are dropped.
    rep_->readers.clear();
    rep_->count.reset();
    std::vector<std::string> lines;
    // A rebuilt distribution is a statistics pass: no progress lines here.
    rep_->tree->SetStatisticsProgress([](std::int64_t, std::int64_t) {});
    const Status s = TreeChecker::Repair(*rep_->tree, &lines);
    rep_->tree->SetStatisticsProgress({});
    if (done) *done = std::move(lines);
    return FromStatus(s);
  });
}

// Returns 0 when the index is closed; largest_distance below does the same.
double Index::max_distance() const {
  std::lock_guard<std::mutex> lock(rep_->mu);
  return rep_->tree ? rep_->tree->parameters().maxDistance : 0;
}

double Index::largest_distance() const {
  std::lock_guard<std::mutex> lock(rep_->mu);
  return rep_->tree ? rep_->tree->parameters().largestDistance : 0;
}

std::int64_t BulkWorkingBytesPerObject() { return BulkLoader::kWorkingBytesPerObject; }

// A copy is taken under mu, so a running call cannot change it while it is read.
Costs Index::last_costs() const {
  std::lock_guard<std::mutex> lock(rep_->mu);
  return rep_->last;
}

}  // namespace simdex

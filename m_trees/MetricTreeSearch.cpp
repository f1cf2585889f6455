// The two searches of the metric tree: the range search (depth-first, results
// in tree order) and the k-nearest-neighbour search (best-first by the least
// possible distance, results nearest first).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gist/PageFile.h"
#include "m_trees/MTnode.h"
#include "m_trees/MTpageView.h"
#include "m_trees/MetricTree.h"
#include "m_trees/NearestQuery.h"
#include "m_trees/ObjectPredicate.h"
#include "m_trees/RangeQuery.h"
#include "platform/Assert.h"

namespace simdex {
namespace {

// The k-th distance while fewer than k objects are known: no bound yet.
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The child on page `page` of the node at parentPath, whose level is
// parentLevel. The page number and the child's level come from disk: a
// pointer that cannot name a node page, or a child that is not one level
// below its parent, is damage (levels that always fall also keep a damaged
// tree from leading a search round in circles).
Status LoadChildPage(MetricTree& tree, const NodePath& parentPath, std::int32_t parentLevel,
                     std::int32_t page, std::unique_ptr<MTnode>* child) {
  child->reset();
  const std::string where = "page " + std::to_string(parentPath.LastPage());
  if (page <= NodePath::kRootPage || page > PageFile::kMaxPage) {
    return Status::Corruption(where + ": entry points to page " + std::to_string(page));
  }
  NodePath path = parentPath;
  if (!path.Append(page).ok()) {
    return Status::Corruption(where + ": tree deeper than " + std::to_string(NodePath::kMaxLength) +
                              " levels");
  }
  std::unique_ptr<MTnode> loaded;
  SIMDEX_RETURN_IF_ERROR(tree.LoadMTnode(path, &loaded));
  if (loaded->Level() != parentLevel - 1) {
    return Status::Corruption("page " + std::to_string(page) + " has level " +
                              std::to_string(loaded->Level()) + " under " + where + " of level " +
                              std::to_string(parentLevel));
  }
  *child = std::move(loaded);
  return Status::OK();
}

// A search needs an open index, and an approximation method that evaluates
// the distance model needs a model to evaluate (the rules would stop the
// process otherwise).
Status CheckSearchable(MetricTree& tree) {
  if (!tree.IsOpen()) return Status::FailedPrecondition("no index is open");
  const TreeParameters& p = tree.parameters();
  if (approximation::RequiresModel(p.approximationMethod) && !p.thresholds.empty() &&
      !p.approximation->ModelReady()) {
    std::string why = " needs a loaded distance model";
    if (!p.statisticsProblem.empty()) {
      why += ", but " + p.statisticsProblem + ": run `simdex stats " + p.directory +
             "` to measure it again";
    }
    return Status::FailedPrecondition("approximation method " +
                                      std::to_string(p.approximationMethod) + why);
  }
  return Status::OK();
}

// A result entry: a clone of e, detached from its node, carrying its
// distance from the query object as coverRadius.
std::unique_ptr<MTentry> ResultEntry(const MTentry& e, double distance) {
  std::unique_ptr<MTentry> c = e.CloneEntry();
  c->SetNode(nullptr);
  c->Ball().coverRadius = distance;
  return c;
}

// The query's side of the distances a search computes: the query object's
// compressed form and the class's byte-form distance when the class has one
// (stored objects are then measured on their page bytes), else a plug-in
// object made from each stored record and measured through the predicate.
class QueryMeasure {
 public:
  QueryMeasure(const DistancePredicate& predicate, const TreeParameters& p, std::int32_t recordSize)
      : predicate_(predicate), fn_(p.byteDistance), recordSize_(recordSize) {
    const MTobjectHandle* query = predicate.QueryHandle();
    if (fn_.distance == nullptr || query == nullptr || !(p.byteDistanceClass == p.objectClass)) {
      fn_ = MTbyteDistance();
      return;
    }
    query_.resize(static_cast<std::size_t>(fn_.byteSize) + MTobjectHandle::kOidSize);
    if (query->RecordSize() != recordSize_) {
      fn_ = MTbyteDistance();
      return;
    }
    query->WriteRecord(query_);
  }

  // The distance between the query and the object whose key starts at key:
  // one counted computation.
  Status Distance(const unsigned char* key, double* d) const {
    if (fn_.distance != nullptr) {
      *d = fn_.distance(fn_.context, Query(), key);
      MTobjectHandle::CountDistances(1);
      return Status::OK();
    }
    std::unique_ptr<MTobjectHandle> object;
    SIMDEX_RETURN_IF_ERROR(MTobjectHandle::FromRecord(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(key),
                                   static_cast<std::size_t>(recordSize_)),
        &object));
    *d = predicate_.Distance(*object);
    return Status::OK();
  }

  // Distances to count objects whose keys start at first, first + stride, ...
  // into out: count counted computations. A distance above limit may come
  // back as any value that is not at most limit (the class may stop summing
  // once it is sure to exceed it).
  Status Batch(const unsigned char* first, std::size_t stride, int count, double limit,
               double* out) const {
    if (fn_.batch != nullptr && count > 1) {
      Precompute(first, stride, count, limit, out);
      MTobjectHandle::CountDistances(count);
      return Status::OK();
    }
    for (int j = 0; j < count; ++j) {
      SIMDEX_RETURN_IF_ERROR(Distance(first + stride * static_cast<std::size_t>(j), out + j));
    }
    return Status::OK();
  }

  // Whether distances in advance are cheap: the class measures byte forms
  // several at a time.
  bool CanPrecompute() const { return fn_.batch != nullptr; }

  // As Batch, for distances a search may not use: none is counted here; the
  // search counts each one it uses (CountUsed).
  void Precompute(const unsigned char* first, std::size_t stride, int count, double limit,
                  double* out) const {
    if (fn_.bounded != nullptr) {
      fn_.bounded(fn_.context, Query(), first, stride, static_cast<std::size_t>(count), limit,
                  out);
    } else {
      fn_.batch(fn_.context, Query(), first, stride, static_cast<std::size_t>(count), out);
    }
  }
  static void CountUsed() { MTobjectHandle::CountDistances(1); }

 private:
  const unsigned char* Query() const {
    return reinterpret_cast<const unsigned char*>(query_.data());
  }

  const DistancePredicate& predicate_;
  MTbyteDistance fn_;
  std::int32_t recordSize_;
  std::vector<std::byte> query_;
};

// A page read for a view: the cached image it lies in, or the scratch buffer
// it was read into.
struct HeldPage {
  std::vector<std::byte> scratch;
  simdex::PageHold image;
};

// Reads the node at path as a view (one counted page read). Damage is
// Corruption naming the page, as when the node is unpacked.
Status ReadView(MetricTree& tree, const NodePath& path, std::int32_t recordSize, HeldPage* hold,
                MTpageView* view) {
  if (!tree.IsOpen()) return Status::FailedPrecondition("index is not open");
  PageStore* store = tree.Store();
  const std::int32_t page = path.LastPage();
  if (hold->scratch.size() != static_cast<std::size_t>(store->GetPageSize())) {
    hold->scratch.assign(static_cast<std::size_t>(store->GetPageSize()), std::byte{0});
  }
  std::span<const std::byte> bytes;
  SIMDEX_RETURN_IF_ERROR(store->ReadPageView(page, hold->scratch, &bytes, &hold->image));
  Status s = view->Parse(bytes, recordSize);
  if (!s.ok()) {
    if (s.IsCorruption())
      return Status::Corruption("page " + std::to_string(page) + ": " + s.message());
    return s;
  }
  return Status::OK();
}

// The child on page `page` below the node at parentPath (of parentLevel), as
// a view; the checks of LoadChildPage.
Status ReadChildView(MetricTree& tree, const NodePath& parentPath, std::int32_t parentLevel,
                     std::int32_t page, std::int32_t recordSize, NodePath* path, HeldPage* hold,
                     MTpageView* view) {
  // Named only when something is wrong: this runs for every node visited.
  auto where = [&parentPath] { return "page " + std::to_string(parentPath.LastPage()); };
  if (page <= NodePath::kRootPage || page > PageFile::kMaxPage) {
    return Status::Corruption(where() + ": entry points to page " + std::to_string(page));
  }
  *path = parentPath;
  if (path->Length() >= NodePath::kMaxLength) {
    return Status::Corruption(where() + ": tree deeper than " +
                              std::to_string(NodePath::kMaxLength) + " levels");
  }
  SIMDEX_RETURN_IF_ERROR(path->Append(page));
  SIMDEX_RETURN_IF_ERROR(ReadView(tree, *path, recordSize, hold, view));
  if (view->Level() != parentLevel - 1) {
    return Status::Corruption("page " + std::to_string(page) + " has level " +
                              std::to_string(view->Level()) + " under " + where() + " of level " +
                              std::to_string(parentLevel));
  }
  return Status::OK();
}

// A result handed out: a new entry built from entry i's page bytes (its own
// plug-in object), detached from any node, carrying its distance from the
// query object as coverRadius.
Status ResultFromKey(std::span<const std::byte> key, std::int32_t pointer, std::int32_t level,
                     std::int32_t position, double distance, std::unique_ptr<MTentry>* result) {
  auto entry = std::make_unique<MTentry>();
  SIMDEX_RETURN_IF_ERROR(entry->FromPageBytes(key, pointer));
  entry->SetLevel(level);
  entry->SetPosition(position);
  entry->SetNode(nullptr);
  entry->Ball().coverRadius = distance;
  *result = std::move(entry);
  return Status::OK();
}

// The range search over page views: depth-first, entries in index order,
// exactly the tests of RangeQuery::Consistent. The distances of a node's
// entries that pass the parent-distance test are computed together (they do
// not depend on each other's outcome), in runs of neighbouring entries.
class RangeSearch {
 public:
  RangeSearch(MetricTree& tree, const RangeQuery& query, std::int32_t recordSize)
      : tree_(tree),
        rules_(tree.parameters().approximation.get()),
        measure_(query.Predicate(), tree.parameters(), recordSize),
        radius_(query.radius),
        recordSize_(recordSize) {}

  Status Run(GiSTlist<std::unique_ptr<MTentry>>* results) {
    NodePath root = NodePath::Root();
    return Visit(root, 0, results);
  }

 private:
  struct Level {
    HeldPage hold;
    std::vector<double> dist;
    std::vector<unsigned char> wanted;
  };

  Status Visit(const NodePath& path, double toRouting,
               GiSTlist<std::unique_ptr<MTentry>>* results) {
    const int depth = path.Length() - 1;
    if (levels_.size() <= static_cast<std::size_t>(depth)) levels_.resize(depth + 1);
    MTpageView x;
    {
      Level& l = levels_[depth];
      if (depth == 0) {
        SIMDEX_RETURN_IF_ERROR(ReadView(tree_, path, recordSize_, &l.hold, &x));
      } else {
        x = pendingView_;
      }
    }
    const int n = x.NumEntries();
    // levels_ may grow below: take what this level needs by index.
    levels_[depth].dist.resize(static_cast<std::size_t>(n));
    levels_[depth].wanted.assign(static_cast<std::size_t>(n), 0);
    const double c = radius_;
    const double a = toRouting;
    for (int i = 0; i < n; ++i) {
      const double b = x.ParentDist(i);
      const double r = x.CoverRadius(i);
      if (a != 0 && b >= 0) {
        if (rules_ != nullptr && rules_->isPrunableByParent(a, b, c, r)) continue;
        if (std::fabs(a - b) - (r + c) > RangeQuery::Slack(a, b, r, c)) continue;
      }
      levels_[depth].wanted[i] = 1;
    }
    for (int i = 0; i < n;) {
      if (!levels_[depth].wanted[i]) {
        ++i;
        continue;
      }
      int j = i;
      while (j < n && levels_[depth].wanted[j]) ++j;
      // A leaf entry counts only within its radius of the query ball: the
      // exact distance of one further away is not needed.
      double limit = kInfinity;
      if (x.IsLeaf()) {
        double widest = 0;
        for (int e = i; e < j; ++e) widest = std::max(widest, x.CoverRadius(e));
        limit = c + widest;
      }
      SIMDEX_RETURN_IF_ERROR(
          measure_.Batch(x.Key(i), x.Stride(), j - i, limit, levels_[depth].dist.data() + i));
      i = j;
    }
    for (int i = 0; i < n; ++i) {
      if (!levels_[depth].wanted[i]) continue;
      const double xd = levels_[depth].dist[i];
      const double r = x.CoverRadius(i);
      if (x.IsLeaf()) {
        if (!(r + c >= xd)) continue;
        std::unique_ptr<MTentry> result;
        SIMDEX_RETURN_IF_ERROR(ResultFromKey(x.KeyBytes(i), x.Pointer(i), 0, i, xd, &result));
        results->PushBack(std::move(result));
        continue;
      }
      if (rules_ != nullptr && rules_->isPrunable(xd, c, r)) continue;
      if (!(xd <= r + c + RangeQuery::Slack(r, c, 0, 0))) continue;
      if (levels_.size() <= static_cast<std::size_t>(depth + 1)) levels_.resize(depth + 2);
      NodePath childPath;
      SIMDEX_RETURN_IF_ERROR(ReadChildView(tree_, path, x.Level(), x.Pointer(i), recordSize_,
                                           &childPath, &levels_[depth + 1].hold, &pendingView_));
      SIMDEX_RETURN_IF_ERROR(Visit(childPath, xd, results));
    }
    return Status::OK();
  }

  MetricTree& tree_;
  const approximation* rules_;
  QueryMeasure measure_;
  const double radius_;
  const std::int32_t recordSize_;
  std::vector<Level> levels_;
  MTpageView pendingView_;  // the child view read for the next Visit
};

// The state of one k-nearest-neighbour search over page views.
//
// Results: at most k candidates in non-decreasing order of distance, at most
// one per object identifier, each holding a stored object (or a routing copy
// of one) with its true distance. An identifier met again at a smaller
// distance (another object stored under the same identifier) takes the nearer
// object and moves to its place; met at the same distance in a leaf (the data
// object of a routing copy already listed) it takes the leaf's pointer.
// Candidates keep the key bytes they came from; entries with plug-in objects
// are made only for the final results.
//
// Queue: nodes to visit, ordered by dmin, the least distance an object below
// them can have; a new node goes before those with an equal dmin.
class NearestSearch {
 public:
  NearestSearch(MetricTree& tree, const NearestQuery& query, std::int32_t recordSize)
      : tree_(tree),
        rules_(*tree.parameters().approximation),
        measure_(query.Predicate(), tree.parameters(), recordSize),
        k_(static_cast<std::size_t>(query.k())),
        recordSize_(recordSize) {
    found_.reserve(std::min<std::size_t>(k_, 4096));
  }

  Status Run(std::vector<std::unique_ptr<MTentry>>* found) {
    MTpageView node;
    NodePath path = NodePath::Root();
    SIMDEX_RETURN_IF_ERROR(ReadView(tree_, path, recordSize_, &hold_, &node));
    PrepareHints();
    double p = 0;  // the query's distance to the node's routing object
    for (;;) {
      // The node first in the queue now is likely the next one visited: its
      // page header comes from memory while this node is visited.
      if (!queue_.empty()) tree_.Store()->PrefetchPage(queue_.front().page, hints_);
      SIMDEX_RETURN_IF_ERROR(Visit(node, path, p));
      if (rules_.canStop(Dk())) break;
      bool more = false;
      SIMDEX_RETURN_IF_ERROR(NextNode(&node, &path, &p, &more));
      if (!more) break;
    }
    found->clear();
    for (const Candidate& c : found_) {
      std::unique_ptr<MTentry> entry;
      SIMDEX_RETURN_IF_ERROR(ResultFromKey(c.key, c.pointer, c.level, c.position, c.dist, &entry));
      entry->Ball().minRadius = 0;
      found->push_back(std::move(entry));
    }
    return Status::OK();
  }

 private:
  struct Candidate {
    double dist;
    std::uint32_t oid;
    std::int32_t pointer;
    std::int32_t level;
    std::int32_t position;
    std::vector<std::byte> key;
  };
  struct Pending {
    double dmin;
    std::uint64_t order;  // later entries first among equal dmin
    NodePath parentPath;
    std::int32_t parentLevel;
    std::int32_t page;
    double dist;  // the query's distance to the node's routing object
  };
  // Heap order: the least dmin on top, the newest among equals.
  struct Later {
    bool operator()(const Pending& x, const Pending& y) const {
      if (x.dmin != y.dmin) return x.dmin > y.dmin;
      return x.order < y.order;
    }
  };

  double Dk() const { return found_.size() < k_ ? kLargest : found_[k_ - 1].dist; }

  // The page offsets worth fetching ahead in any node: its header and its
  // end offset, both read before anything else. (The entries' stored
  // distances, asked for too, held up more than they saved: dozens of
  // fetches at once fill the processor's miss buffers.)
  void PrepareHints() {
    const auto page = static_cast<std::uint32_t>(tree_.Store()->GetPageSize());
    hints_ = {0, page - 2};
  }

  // Takes queue elements from the top until one is worth visiting and reads
  // its node. *more is false when the queue runs empty.
  Status NextNode(MTpageView* node, NodePath* path, double* p, bool* more) {
    *more = false;
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), Later());
      const Pending pending = queue_.back();
      queue_.pop_back();
      if (!(pending.dmin < Dk()) ||
          rules_.isPrunable(pending.dist, Dk(), pending.dist - pending.dmin)) {
        continue;
      }
      SIMDEX_RETURN_IF_ERROR(ReadChildView(tree_, pending.parentPath, pending.parentLevel,
                                           pending.page, recordSize_, path, &hold_, node));
      *p = pending.dist;
      *more = true;
      return Status::OK();
    }
    return Status::OK();
  }

  // Whether entry i survives the tests on its stored distances, a being the
  // query's distance to the node's routing object and c the k-th distance.
  bool PassesParentTest(const MTpageView& x, int i, double a, double c) const {
    const double b = x.ParentDist(i);
    if (a == 0 || b < 0) return true;
    const double r = x.CoverRadius(i);
    if (rules_.isPrunableByParent(a, b, c, r)) return false;
    return !(std::fabs(a - b) - (r + c) > RangeQuery::Slack(a, b, r, c));
  }

  // RangeQuery::Consistent with the radius at the k-th distance: *d receives
  // the computed distance when the entry passes. The scan meets the entries
  // after i in steps of step (+1 or -1).
  Status Consistent(const MTpageView& x, int i, double a, int step, bool* pass, double* d) {
    *pass = false;
    const double c = Dk();
    if (!PassesParentTest(x, i, a, c)) return Status::OK();
    SIMDEX_RETURN_IF_ERROR(Measure(x, i, a, c, step, d));
    const double r = x.CoverRadius(i);
    if (x.IsLeaf()) {
      *pass = r + c >= *d;
      return Status::OK();
    }
    if (rules_.isPrunable(*d, c, r)) return Status::OK();
    *pass = *d <= r + c + RangeQuery::Slack(r, c, 0, 0);
    return Status::OK();
  }

  // The query's distance to entry i's object: one counted computation. With
  // a byte-form batch, the entries the scan meets next that pass the parent
  // test now are measured with it, several at once (one at a time, each
  // distance waits for the one before). Each distance is counted only when
  // the scan uses it, so the counts are those of a scan measuring one entry at
  // a time; an entry ruled out meanwhile by a lower k-th distance was
  // measured for nothing.
  Status Measure(const MTpageView& x, int i, double a, double c, int step, double* d) {
    if (!measure_.CanPrecompute()) return measure_.Distance(x.Key(i), d);
    if (!known_[static_cast<std::size_t>(i)]) {
      int lo = i;
      int hi = i;
      for (int w = 1; w < kAhead; ++w) {
        const int j = i + step * w;
        if (j < 0 || j >= x.NumEntries() || known_[static_cast<std::size_t>(j)] ||
            !PassesParentTest(x, j, a, c)) {
          break;
        }
        (step > 0 ? hi : lo) = j;
      }
      // A leaf entry further than the k-th distance is dropped, whatever
      // its exact distance (which the class may then not finish): the k-th
      // distance only falls.
      measure_.Precompute(x.Key(lo), x.Stride(), hi - lo + 1, x.IsLeaf() ? c : kInfinity,
                          ahead_.data() + lo);
      std::fill(known_.begin() + lo, known_.begin() + hi + 1, 1);
    }
    *d = ahead_[static_cast<std::size_t>(i)];
    QueryMeasure::CountUsed();
    return Status::OK();
  }

  Status Visit(const MTpageView& x, const NodePath& path, double p) {
    const int n = x.NumEntries();
    if (n == 0) return Status::OK();
    // In a leaf below the root the entries are ordered by their distance to
    // the routing object, so the scan starts where that distance is closest
    // to p and works outwards: near entries first lower the k-th distance
    // soonest. It does not stop where a stored distance passes the k-th
    // distance, since entries further on could still be nearer (exact
    // searches missed their nearest neighbour, about one stored row in
    // seventy at k = 1); the parent test in Consistent skips the far entries
    // without computing a distance. A leaf holding unmeasured distances
    // (damage) is scanned from its first entry.
    // Every entry's stored distances are read below, each on its own cache
    // line: ask for all of them at once rather than wait for each in turn.
    for (int i = 0; i < n; ++i) x.PrefetchFields(i);
    const bool outward = x.IsLeaf() && !path.IsRoot() && x.ParentDist(0) >= 0;
    int s = 0;
    if (outward) {
      int lo = 0;
      int hi = n - 1;
      int kept = -1;
      double best = kLargest;
      while (hi >= lo) {
        const int mid = (lo + hi) / 2;
        const double diff = std::fabs(x.ParentDist(mid) - p);
        if (diff > best) break;
        kept = mid;
        best = diff;
        if (p > x.ParentDist(mid)) {
          lo = mid + 1;
        } else {
          hi = mid - 1;
        }
      }
      s = kept >= 0 ? kept : (n - 1) / 2;
    }
    known_.assign(static_cast<std::size_t>(n), 0);
    ahead_.resize(static_cast<std::size_t>(n));
    int left = s - 1;
    int right = s + 1;
    for (int i = s;;) {
      bool pass = false;
      double d = 0;
      SIMDEX_RETURN_IF_ERROR(Consistent(x, i, p, i < s ? -1 : 1, &pass, &d));
      if (pass) {
        if (d <= Dk()) Offer(x, i, d);
        if (!x.IsLeaf()) Enqueue(x, path, i, d);
      }
      if (right >= n) {
        i = left--;
      } else if (left < 0) {
        i = right++;
      } else if (std::fabs(x.ParentDist(right) - p) > std::fabs(x.ParentDist(left) - p)) {
        i = left--;
      } else {
        i = right++;
      }
      if (i < 0 || i >= n) break;
    }
    return Status::OK();
  }

  // Entry i's object at distance d (<= the k-th distance) as a candidate.
  void Offer(const MTpageView& x, int i, double d) {
    const std::uint32_t oid = x.Oid(i);
    for (std::size_t j = 0; j < found_.size(); ++j) {
      if (found_[j].oid != oid) continue;
      if (d < found_[j].dist) {
        Candidate moved = std::move(found_[j]);
        found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(j));
        Place(x, i, d, std::move(moved.key));
      } else if (d == found_[j].dist && x.IsLeaf()) {
        found_[j].pointer = x.Pointer(i);
      }
      return;
    }
    std::vector<std::byte> key;
    if (found_.size() >= k_) {
      SIMDEX_ASSERT(!found_.empty(), "rear!=NULL");
      key = std::move(found_.back().key);
      found_.pop_back();
    }
    Place(x, i, d, std::move(key));
  }

  // Inserts entry i's candidate before the first one at a distance >= d (a
  // new candidate goes before the results at its own distance); key is a
  // buffer to reuse.
  void Place(const MTpageView& x, int i, double d, std::vector<std::byte> key) {
    const std::span<const std::byte> bytes = x.KeyBytes(i);
    key.assign(bytes.begin(), bytes.end());
    auto at = std::lower_bound(found_.begin(), found_.end(), d,
                               [](const Candidate& c, double v) { return c.dist < v; });
    found_.insert(at, Candidate{d, x.Oid(i), x.Pointer(i), x.Level(), i, std::move(key)});
  }

  void Enqueue(const MTpageView& x, const NodePath& path, int i, double d) {
    const double dmin = d - x.CoverRadius(i);
    // A NaN bound never beats the k-th distance: such a node is never visited.
    if (std::isnan(dmin)) return;
    queue_.push_back(Pending{dmin, order_++, path, x.Level(), x.Pointer(i), d});
    std::push_heap(queue_.begin(), queue_.end(), Later());
  }

  MetricTree& tree_;
  approximation& rules_;
  QueryMeasure measure_;
  const std::size_t k_;
  const std::int32_t recordSize_;
  HeldPage hold_;
  std::vector<Candidate> found_;
  std::vector<Pending> queue_;
  std::uint64_t order_ = 0;
  // Distances measured ahead in the node being visited (Measure).
  static constexpr int kAhead = 8;  // one pass of the widest batch kernel
  std::vector<double> ahead_;
  std::vector<unsigned char> known_;
  std::vector<std::uint32_t> hints_;  // PrepareHints
};

}  // namespace

Status MTnode::SearchNode(RangeQuery& query, GiSTlist<std::unique_ptr<MTentry>>* results) const {
  auto* tree = dynamic_cast<MetricTree*>(Tree());
  if (!IsLeaf() && tree == nullptr) {
    return Status::FailedPrecondition("node belongs to no metric tree");
  }
  const double toRouting = query.lastDist;
  for (int i = 0; i < NumEntries(); ++i) {
    const MTentry& e = Entry(i);
    query.lastDist = toRouting;
    if (!query.Consistent(e)) continue;
    if (IsLeaf()) {
      results->PushBack(ResultEntry(e, query.lastDist));
      continue;
    }
    std::unique_ptr<MTnode> child;
    SIMDEX_RETURN_IF_ERROR(LoadChildPage(*tree, Path(), Level(), e.Pointer(), &child));
    SIMDEX_RETURN_IF_ERROR(child->SearchNode(query, results));
  }
  query.lastDist = toRouting;
  return Status::OK();
}

Status MetricTree::SearchRange(const RangeQuery& query,
                               GiSTlist<std::unique_ptr<MTentry>>* results) {
  *results = GiSTlist<std::unique_ptr<MTentry>>();
  parameters_->approximation->resetTracker();
  MakeActive();
  SIMDEX_RETURN_IF_ERROR(CheckSearchable(*this));
  SIMDEX_RETURN_IF_ERROR(Lock(LockMode::kShared));
  const LockHold hold(this);
  RevalidateUnderLock();
  RangeSearch search(*this, query, MTobjectHandle::PrototypeRecordSize());
  GiSTlist<std::unique_ptr<MTentry>> found;
  SIMDEX_RETURN_IF_ERROR(search.Run(&found));
  *results = std::move(found);
  return Status::OK();
}

Status MetricTree::SearchNearest(const NearestQuery& query,
                                 GiSTlist<std::unique_ptr<MTentry>>* results) {
  *results = GiSTlist<std::unique_ptr<MTentry>>();
  parameters_->approximation->resetTracker();
  MakeActive();
  SIMDEX_RETURN_IF_ERROR(CheckSearchable(*this));
  SIMDEX_RETURN_IF_ERROR(Lock(LockMode::kShared));
  const LockHold hold(this);
  if (query.k() < 1) return Status::OK();
  RevalidateUnderLock();
  std::vector<std::unique_ptr<MTentry>> found;
  NearestSearch search(*this, query, MTobjectHandle::PrototypeRecordSize());
  SIMDEX_RETURN_IF_ERROR(search.Run(&found));
  for (auto& entry : found) results->PushBack(std::move(entry));
  return Status::OK();
}

}  // namespace simdex

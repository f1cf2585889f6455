#include "m_trees/BulkLoader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gist/GiSTnode.h"
#include "m_trees/MTball.h"
#include "m_trees/MTentry.h"
#include "m_trees/MTnode.h"
#include "m_trees/MTobjectHandle.h"
#include "m_trees/TreeParameters.h"
#include "platform/Coding.h"
#include "platform/ComPtr.h"
#include "platform/CostCounters.h"
#include "platform/IMTbyteDistance.h"

namespace simdex {
namespace {

// Node header and end offset, and the pointer after each key.
constexpr std::int32_t kNodeOverhead = GiSTnode::kHeaderSize + 2;
constexpr std::int32_t kPointerSize = 4;
// Most rows of the sample that places a cut (an eighth of the rows), and most
// candidates of a medoid in it (a quarter of its rows): a cut measures
// fewer than one more row in two beyond its final pass.
constexpr std::size_t kCutSample = 128;
constexpr std::size_t kMedoidCandidates = 16;
// Candidates for the routing object of a leaf.
constexpr std::size_t kRoutingCandidates = 12;
// Most leaves gathered together (the leaves below the highest node with at
// most this many): every row of such a window measures a distance to every
// leaf's centre, and the table of those distances takes 12 bytes each.
constexpr std::uint64_t kGatherLeaves = 400;
// Rounds of centres and assignment that gather a node's leaves.
constexpr int kRefinePasses = 1;
// Pivots whose distances order a packed window's rows from the outside in,
// and most candidates of a packed leaf's routing object (all its rows in
// smaller leaves).
constexpr std::size_t kPackPivots = 256;
constexpr std::size_t kPackCentreCandidates = 64;
// The generator of the pivot samples starts from a fixed seed: a build
// repeats exactly.
constexpr std::uint32_t kSeed = 0x5eed;

// Distances between compressed forms of the active index's class, counted in
// the active counters.
class FormDistance {
 public:
  Status Init(TreeParameters& p, std::int32_t formBytes, bool tryBytes) {
    ComPtr<IMTbyteDistance> byteForm;
    if (tryBytes && p.prototype &&
        SUCCEEDED(p.prototype->QueryInterface(IID_IMTbyteDistance, byteForm.PutVoid())) &&
        byteForm && SUCCEEDED(byteForm->GetByteDistance(&bytes_)) && bytes_.distance != nullptr &&
        bytes_.byteSize == formBytes) {
      return Status::OK();
    }
    bytes_ = MTbyteDistance();
    SIMDEX_RETURN_IF_ERROR(
        MTobjectHandle::CreatePluginObject(p.objectClass, MTobjectHandle::kClassContext, &a_));
    return MTobjectHandle::CreatePluginObject(p.objectClass, MTobjectHandle::kClassContext, &b_);
  }

  bool UsesByteForm() const { return bytes_.distance != nullptr; }
  std::int64_t Count() const { return count_; }

  // The distance that an object holding a measures to one holding b.
  double operator()(const unsigned char* a, const unsigned char* b) {
    ++count_;
    if (CostCounters* counters = ActiveCounters()) {
      counters->computedDistances =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(counters->computedDistances) + 1u);
    }
    if (bytes_.distance != nullptr) return bytes_.distance(bytes_.context, a, b);
    // initialize only reads its buffer; the interface just does not say const.
    if (a != lastA_) {
      a_->initialize(const_cast<unsigned char*>(a));
      lastA_ = a;
    }
    b_->initialize(const_cast<unsigned char*>(b));
    double d = 0;
    a_->distance(b_.get(), &d);
    return d;
  }

 private:
  MTbyteDistance bytes_;
  ComPtr<IMTobject> a_;
  ComPtr<IMTobject> b_;
  const unsigned char* lastA_ = nullptr;
  std::int64_t count_ = 0;
};

// A NaN would break the orders below; it sorts last.
double Key(double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; }

class Builder {
 public:
  struct Built {
    std::uint32_t routing = 0;  // row of the routing object
    double radius = 0;
    double minRadius = 0;
    std::int32_t page = 0;
  };

  Builder(MetricTree& tree, std::span<const std::byte> forms, std::span<const std::uint32_t> oids,
          std::int32_t formBytes, const BulkLoadOptions& options, BulkLoadReport* report)
      : tree_(tree),
        forms_(reinterpret_cast<const unsigned char*>(forms.data())),
        oids_(oids),
        formBytes_(formBytes),
        options_(options),
        report_(report),
        rng_(kSeed) {}

  Status Run(int leafEntries, int leafMost, int nodeEntries, int height) {
    leafMost_ = static_cast<std::size_t>(leafMost);
    nodeEntries_ = static_cast<std::size_t>(nodeEntries);
    SIMDEX_RETURN_IF_ERROR(distance_.Init(tree_.parameters(), formBytes_, options_.byteDistance));
    report_->byteDistance = distance_.UsesByteForm();
    const std::size_t n = oids_.size();
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
    key_.assign(n, 0.0);
    capacity_.assign(static_cast<std::size_t>(height) + 1, 0);
    capacity_[0] = leafEntries;
    for (int h = 1; h <= height; ++h) {
      capacity_[h] = std::min<std::uint64_t>(capacity_[h - 1] * nodeEntries, n);
    }
    for (int h = 2; h <= height && capacity_[h] <= kGatherLeaves * capacity_[0]; ++h) {
      gatherHeight_ = h;
    }
    height_ = height;
    Built root;
    Status s = Build(0, n, height, /*isRoot=*/true, &root);
    report_->distances = distance_.Count();
    return s;
  }

 private:
  const unsigned char* Form(std::uint32_t row) const {
    return forms_ + static_cast<std::size_t>(row) * static_cast<std::size_t>(formBytes_);
  }
  double Distance(std::uint32_t a, std::uint32_t b) { return distance_(Form(a), Form(b)); }

  // Reorders order_[begin, end) into groups of `group` rows (the last may hold
  // fewer), each cut at a multiple of group along a generalized hyperplane;
  // appends the end of every group to *ends.
  //
  // The hyperplane of a cut lies between two centres found on an evenly
  // spaced sample of the rows: two far-apart pivots (the farthest from a
  // random row, then the farthest from that) split the sample, and the
  // medoids of its two parts are the centres (a step of 2-medoids, which
  // cuts closer to the data's own clusters than the extreme pivots). Only
  // the final pass measures every row: two distances each.
  void Cut(std::size_t begin, std::size_t end, std::uint64_t group,
           std::vector<std::size_t>* ends) {
    const std::size_t n = end - begin;
    if (n <= group) {
      ends->push_back(end);
      return;
    }
    const std::uint64_t groups = (n + group - 1) / group;
    const std::size_t mid = begin + static_cast<std::size_t>(groups / 2 * group);
    std::vector<std::uint32_t> sample;
    const std::size_t taken =
        std::clamp<std::size_t>(n / 8, std::min<std::size_t>(n, 8), kCutSample);
    for (std::size_t i = 0; i < taken; ++i) sample.push_back(order_[begin + i * n / taken]);
    std::uniform_int_distribution<std::size_t> pick(0, taken - 1);
    const std::uint32_t p1 = Farthest(sample[pick(rng_)], sample);
    const std::uint32_t p2 = Farthest(p1, sample);
    for (std::uint32_t row : sample) key_[row] = Key(Distance(p1, row) - Distance(p2, row));
    const auto sampleMid = static_cast<std::size_t>(
        std::llround(static_cast<double>(taken) * static_cast<double>(mid - begin) / n));
    const std::size_t cut = std::clamp<std::size_t>(sampleMid, 1, taken - 1);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(cut),
                     sample.end(), [this](std::uint32_t a, std::uint32_t b) {
                       return key_[a] < key_[b] || (key_[a] == key_[b] && a < b);
                     });
    const std::uint32_t c1 = Medoid(std::span(sample).first(cut));
    const std::uint32_t c2 = Medoid(std::span(sample).subspan(cut));
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint32_t row = order_[i];
      key_[row] = Key(Distance(c1, row) - Distance(c2, row));
    }
    // Rows nearer the first centre (relative to the second) go left; ties by
    // row keep the result independent of the library's selection.
    std::nth_element(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                     order_.begin() + static_cast<std::ptrdiff_t>(mid),
                     order_.begin() + static_cast<std::ptrdiff_t>(end),
                     [this](std::uint32_t a, std::uint32_t b) {
                       return key_[a] < key_[b] || (key_[a] == key_[b] && a < b);
                     });
    Cut(begin, mid, group, ends);
    Cut(mid, end, group, ends);
  }

  // The row of rows farthest from `from` (the first among equals).
  std::uint32_t Farthest(std::uint32_t from, std::span<const std::uint32_t> rows) {
    std::uint32_t far = from;
    double most = -1;
    for (std::uint32_t row : rows) {
      const double d = Key(Distance(from, row));
      if (d > most) {
        most = d;
        far = row;
      }
    }
    return far;
  }

  // The row of rows with the least sum of distances to the others, among
  // evenly spaced candidates (all of them for small sets).
  std::uint32_t Medoid(std::span<const std::uint32_t> rows) {
    const std::size_t n = rows.size();
    const std::size_t m = std::clamp<std::size_t>(n / 4, 1, kMedoidCandidates);
    std::uint32_t best = rows[0];
    double bestSum = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < m; ++c) {
      const std::uint32_t candidate = rows[c * n / m];
      double sum = 0;
      for (std::uint32_t row : rows) {
        if (row != candidate) sum += Key(Distance(candidate, row));
      }
      if (sum < bestSum) {
        bestSum = sum;
        best = candidate;
      }
    }
    return best;
  }

  // The subtrees of a window, cut down to the leaves before any is built.
  struct Planned {
    std::vector<Planned> kids;
    std::size_t leaf = 0;  // index of a leaf among the window's leaves
  };

  // Moves the rows of the consecutive leaves [begin, ends) between those
  // leaves so that each gathers round a centre (capacity-bounded k-medoids,
  // as in Park and Jun's k-medoids, with a greedy assignment under the page's
  // capacity): the cuts balance the leaves but leave them elongated, and a
  // query pays for every row of a leaf it cannot prune. The number of leaves
  // stays, so the fill does too; a leaf may end with more rows than the fill
  // asks (up to a full page), with fewer, or empty (its end repeats).
  void RefineLeaves(std::size_t begin, std::vector<std::size_t>* ends) {
    const std::size_t k = ends->size();
    if (k < 2) return;
    const std::size_t end = ends->back();
    const std::size_t m = end - begin;
    std::vector<std::uint32_t> seeds(k);
    std::vector<std::vector<std::uint32_t>> groups(k);
    std::size_t from = begin;
    for (std::size_t g = 0; g < k; ++g) {
      groups[g].assign(order_.begin() + static_cast<std::ptrdiff_t>(from),
                       order_.begin() + static_cast<std::ptrdiff_t>((*ends)[g]));
      from = (*ends)[g];
    }
    std::vector<double> d(m * k);
    std::vector<std::uint32_t> pairs(m * k);
    std::vector<std::uint32_t> rows(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                                    order_.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<char> placed(m);
    for (int pass = 0; pass < kRefinePasses; ++pass) {
      for (std::size_t g = 0; g < k; ++g) {
        seeds[g] = groups[g].empty() ? seeds[g] : Medoid(groups[g]);
      }
      for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t g = 0; g < k; ++g) d[i * k + g] = Key(Distance(seeds[g], rows[i]));
      }
      for (std::size_t p = 0; p < m * k; ++p) pairs[p] = static_cast<std::uint32_t>(p);
      std::stable_sort(pairs.begin(), pairs.end(),
                       [&d](std::uint32_t a, std::uint32_t b) { return d[a] < d[b]; });
      for (auto& group : groups) group.clear();
      std::fill(placed.begin(), placed.end(), 0);
      spans_.assign(k, 0.0);
      std::size_t left = m;
      for (std::uint32_t p : pairs) {
        const std::size_t i = p / k;
        const std::size_t g = p % k;
        if (placed[i] || groups[g].size() >= leafMost_) continue;
        placed[i] = 1;
        groups[g].push_back(rows[i]);
        spans_[g] = std::max(spans_[g], d[p]);
        if (--left == 0) break;
      }
    }
    ends->clear();
    std::size_t at = begin;
    centres_ = seeds;
    for (std::size_t g = 0; g < k; ++g) {
      std::copy(groups[g].begin(), groups[g].end(),
                order_.begin() + static_cast<std::ptrdiff_t>(at));
      at += groups[g].size();
      ends->push_back(at);
    }
  }

  // Moves whole leaves of a window between the nodes just above them so
  // that each node gathers round a centre, as RefineLeaves does with rows:
  // the nodes' centres are medoids of their leaves' centres, and a leaf goes
  // to the nearest by its centre's distance plus its span, nearest first,
  // each node taking up to a full page. Then the window's rows are laid out
  // again in plan order, and *leafEnds follows.
  void RegroupLeaves(Planned* top, int height, std::size_t begin,
                     std::vector<std::size_t>* leafEnds) {
    std::vector<Planned*> parents;
    CollectParents(top, height, &parents);
    const std::size_t k = parents.size();
    if (k < 2) return;
    // The rows lie leaf by leaf in plan order.
    std::vector<std::size_t> leafBegins(leafEnds->size(), begin);
    std::size_t at = begin;
    for (Planned* parent : parents) {
      for (const Planned& kid : parent->kids) {
        leafBegins[kid.leaf] = at;
        at = (*leafEnds)[kid.leaf];
      }
    }
    std::vector<std::size_t> leaves;
    std::vector<std::uint32_t> seeds(k);
    for (std::size_t p = 0; p < k; ++p) {
      std::vector<std::uint32_t> centres;
      for (const Planned& kid : parents[p]->kids) {
        if ((*leafEnds)[kid.leaf] == leafBegins[kid.leaf]) continue;
        leaves.push_back(kid.leaf);
        centres.push_back(centres_[kid.leaf]);
      }
      seeds[p] = centres.empty() ? seeds[p == 0 ? 0 : p - 1] : Medoid(centres);
    }
    const std::size_t m = leaves.size();
    std::vector<double> d(m * k);
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t p = 0; p < k; ++p) {
        d[i * k + p] = Key(Distance(seeds[p], centres_[leaves[i]]) + spans_[leaves[i]]);
      }
    }
    std::vector<std::uint32_t> pairs(m * k);
    for (std::size_t q = 0; q < m * k; ++q) pairs[q] = static_cast<std::uint32_t>(q);
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&d](std::uint32_t a, std::uint32_t b) { return d[a] < d[b]; });
    for (Planned* parent : parents) parent->kids.clear();
    std::vector<char> placed(m);
    for (std::uint32_t q : pairs) {
      const std::size_t i = q / k;
      const std::size_t p = q % k;
      if (placed[i] || parents[p]->kids.size() >= leafMost_) continue;
      placed[i] = 1;
      parents[p]->kids.emplace_back();
      parents[p]->kids.back().leaf = leaves[i];
    }
    // Lay the rows out again, leaf by leaf in plan order.
    std::vector<std::uint32_t> rows;
    std::vector<std::size_t> ends(leafEnds->size(), begin);
    for (Planned* parent : parents) {
      for (const Planned& kid : parent->kids) {
        const std::size_t from = leafBegins[kid.leaf];
        rows.insert(rows.end(), order_.begin() + static_cast<std::ptrdiff_t>(from),
                    order_.begin() + static_cast<std::ptrdiff_t>((*leafEnds)[kid.leaf]));
        ends[kid.leaf] = begin + rows.size();
      }
    }
    std::copy(rows.begin(), rows.end(), order_.begin() + static_cast<std::ptrdiff_t>(begin));
    *leafEnds = std::move(ends);
  }

  // The planned nodes of height 1 below node (of height), in plan order.
  static void CollectParents(Planned* node, int height, std::vector<Planned*>* out) {
    if (height == 1) {
      out->push_back(node);
      return;
    }
    for (Planned& kid : node->kids) CollectParents(&kid, height - 1, out);
  }

  void Plan(std::size_t begin, std::size_t end, int height, Planned* node,
            std::vector<std::size_t>* leafEnds) {
    if (height == 0) {
      node->leaf = leafEnds->size();
      leafEnds->push_back(end);
      return;
    }
    std::vector<std::size_t> ends;
    Cut(begin, end, capacity_[height - 1], &ends);
    std::size_t from = begin;
    for (std::size_t to : ends) {
      node->kids.emplace_back();
      Plan(from, to, height - 1, &node->kids.back(), leafEnds);
      from = to;
    }
  }

  // A group of a packed window: a leaf's rows (its routing object first) or
  // a node's children (groups of the level below), its routing row, its
  // covering radius and every row below it.
  struct Group {
    std::vector<std::size_t> kids;
    std::uint32_t routing = 0;
    double radius = 0;
    std::vector<std::uint32_t> rows;
  };

  // Plans a tree that is one window bottom-up (see the header): leaves
  // round seeds taken from the outside in, then each level above by a greedy
  // least-radius cover of the one below, each level regathered once. No
  // level has more groups than a full packing, so the fill holds. Lays the
  // rows out in tree order, records the children of every node below the
  // top for Build, and sets *ends to the top's.
  void Pack(std::size_t begin, std::size_t end, int height, std::vector<std::size_t>* ends) {
    const std::vector<std::uint32_t> rows(order_.begin() + static_cast<std::ptrdiff_t>(begin),
                                          order_.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<std::vector<Group>> levels(static_cast<std::size_t>(height));
    levels[0] = PackLeaves(rows, static_cast<std::size_t>(capacity_[0]));
    Regather(begin, &levels[0]);
    for (int h = 1; h < height; ++h) {
      levels[h] = PackNodes(levels[h - 1], nodeEntries_);
    }
    std::size_t at = begin;
    for (std::size_t g = 0; g < levels[height - 1].size(); ++g) {
      at = LayOut(levels, height - 1, g, at);
      ends->push_back(at);
    }
  }

  std::vector<Group> PackLeaves(const std::vector<std::uint32_t>& rows, std::size_t fill) {
    const std::size_t m = rows.size();
    std::vector<double> rim(m, 0.0);
    const std::size_t pivots = std::min(m, kPackPivots);
    for (std::size_t p = 0; p < pivots; ++p) {
      const std::uint32_t pivot = rows[p * m / pivots];
      for (std::size_t i = 0; i < m; ++i) rim[i] += Key(Distance(pivot, rows[i]));
    }
    std::vector<std::size_t> seeds(m);
    for (std::size_t i = 0; i < m; ++i) seeds[i] = i;
    std::stable_sort(seeds.begin(), seeds.end(),
                     [&rim](std::size_t a, std::size_t b) { return rim[a] > rim[b]; });
    std::vector<std::size_t> left = seeds;  // unplaced, any order
    std::vector<char> placed(m, 0);
    std::vector<double> d(m);
    std::vector<Group> leaves;
    // As few leaves as hold the rows at the fill (some take a row more, up
    // to a full page), so their mean fill is at least the one asked for.
    std::size_t leavesLeft = std::max<std::size_t>({1, m / fill, (m + leafMost_ - 1) / leafMost_});
    for (std::size_t seed : seeds) {
      if (placed[seed]) continue;
      for (std::size_t i : left) d[i] = i == seed ? -1.0 : Key(Distance(rows[seed], rows[i]));
      auto nearer = [&d](std::size_t a, std::size_t b) {
        return d[a] < d[b] || (d[a] == d[b] && a < b);
      };
      const std::size_t take = (left.size() + leavesLeft - 1) / leavesLeft;
      --leavesLeft;
      std::partial_sort(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take), left.end(),
                        nearer);
      Group leaf;
      for (std::size_t j = 0; j < take; ++j) {
        placed[left[j]] = 1;
        leaf.rows.push_back(rows[left[j]]);
      }
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take));
      // The centre first: the medoid of the gathering round below is looked
      // for among evenly spaced rows from the first.
      PlaceCentreFirst(&leaf);
      leaves.push_back(std::move(leaf));
    }
    return leaves;
  }

  // One round of the capacity-bounded k-medoids that cut leaves get
  // (RefineLeaves: a row may move to a leaf with a nearer centre that has
  // room, up to a full page), then each leaf's 1-centre to its front. Leaves
  // left empty are dropped.
  void Regather(std::size_t begin, std::vector<Group>* leaves) {
    std::vector<std::size_t> ends;
    std::size_t at = begin;
    for (const Group& leaf : *leaves) {
      std::copy(leaf.rows.begin(), leaf.rows.end(),
                order_.begin() + static_cast<std::ptrdiff_t>(at));
      at += leaf.rows.size();
      ends.push_back(at);
    }
    RefineLeaves(begin, &ends);
    leaves->clear();
    std::size_t from = begin;
    for (std::size_t to : ends) {
      if (to == from) continue;
      Group leaf;
      leaf.rows.assign(order_.begin() + static_cast<std::ptrdiff_t>(from),
                       order_.begin() + static_cast<std::ptrdiff_t>(to));
      PlaceCentreFirst(&leaf);
      leaves->push_back(std::move(leaf));
      from = to;
    }
  }

  // Moves the leaf's 1-centre (among evenly spaced candidates) to its front,
  // where Build's choice of the routing object finds it.
  void PlaceCentreFirst(Group* leaf) {
    std::vector<std::uint32_t>& rows = leaf->rows;
    const std::size_t k = rows.size();
    const std::size_t candidates = std::min(k, kPackCentreCandidates);
    std::size_t best = 0;
    double bestRadius = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < candidates; ++c) {
      const std::size_t i = c * k / candidates;
      double radius = 0;
      for (std::size_t j = 0; j < k && radius < bestRadius; ++j) {
        if (j != i) radius = std::max(radius, Key(Distance(rows[i], rows[j])));
      }
      if (radius < bestRadius) {
        bestRadius = radius;
        best = i;
      }
    }
    std::rotate(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(best),
                rows.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    leaf->routing = rows[0];
    leaf->radius = bestRadius;
  }

  std::vector<Group> PackNodes(const std::vector<Group>& below, std::size_t fill) {
    const std::size_t k = below.size();
    std::vector<double> between(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) {
      for (std::size_t j = i + 1; j < k; ++j) {
        between[i * k + j] = between[j * k + i] = Key(Distance(below[i].routing, below[j].routing));
      }
    }
    // What covering j from i's routing object takes.
    auto reach = [&](std::size_t i, std::size_t j) {
      return i == j ? below[j].radius : between[i * k + j] + below[j].radius;
    };
    std::vector<std::size_t> left(k);
    for (std::size_t i = 0; i < k; ++i) left[i] = i;
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> others;
    while (!left.empty()) {
      std::size_t seed = left[0];
      if (left.size() > fill) {
        double least = std::numeric_limits<double>::infinity();
        for (std::size_t s : left) {
          others.clear();
          for (std::size_t j : left) others.push_back(j);
          const auto nth = others.begin() + static_cast<std::ptrdiff_t>(fill - 1);
          std::nth_element(others.begin(), nth, others.end(), [&](std::size_t a, std::size_t b) {
            return reach(s, a) < reach(s, b) || (reach(s, a) == reach(s, b) && a < b);
          });
          const double ball = std::max(below[s].radius, reach(s, *nth));
          if (ball < least) {
            least = ball;
            seed = s;
          }
        }
      }
      auto nearer = [&](std::size_t a, std::size_t b) {
        if (a == seed || b == seed) return a == seed && b != seed;
        return reach(seed, a) < reach(seed, b) || (reach(seed, a) == reach(seed, b) && a < b);
      };
      const std::size_t take = std::min(fill, left.size());
      std::partial_sort(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take), left.end(),
                        nearer);
      groups.emplace_back(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take));
      left.erase(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(take));
      std::sort(left.begin(), left.end());
    }
    // The centre of a group: the child whose bound over the others is least.
    auto centre = [&](const std::vector<std::size_t>& kids) {
      std::size_t best = kids[0];
      double bestBound = std::numeric_limits<double>::infinity();
      for (std::size_t i : kids) {
        double bound = below[i].radius;
        for (std::size_t j : kids) bound = std::max(bound, reach(i, j));
        if (bound < bestBound) {
          bestBound = bound;
          best = i;
        }
      }
      return best;
    };
    // One round of capacity-bounded k-medoids, as the leaves get: a child
    // may move to a group with a nearer centre that has room, up to a full
    // page (a greedy cover fills its last groups with what is left).
    if (groups.size() > 1) {
      const std::size_t g = groups.size();
      std::vector<std::size_t> centres(g);
      for (std::size_t c = 0; c < g; ++c) centres[c] = centre(groups[c]);
      std::vector<std::uint32_t> pairs(k * g);
      for (std::size_t q = 0; q < k * g; ++q) pairs[q] = static_cast<std::uint32_t>(q);
      std::stable_sort(pairs.begin(), pairs.end(), [&](std::uint32_t a, std::uint32_t b) {
        return reach(centres[a % g], a / g) < reach(centres[b % g], b / g);
      });
      for (auto& kids : groups) kids.clear();
      std::vector<char> placed(k, 0);
      for (std::uint32_t q : pairs) {
        const std::size_t i = q / g;
        const std::size_t c = q % g;
        // Internal entries are as long as leaf entries: a page holds as many.
        if (placed[i] || groups[c].size() >= leafMost_) continue;
        placed[i] = 1;
        groups[c].push_back(i);
      }
      groups.erase(
          std::remove_if(groups.begin(), groups.end(),
                         [](const std::vector<std::size_t>& kids) { return kids.empty(); }),
          groups.end());
    }
    std::vector<Group> nodes;
    for (auto& kids : groups) {
      Group node;
      node.kids = std::move(kids);
      node.routing = below[centre(node.kids)].routing;
      for (std::size_t i : node.kids) {
        node.rows.insert(node.rows.end(), below[i].rows.begin(), below[i].rows.end());
      }
      node.radius = 0;
      for (std::uint32_t row : node.rows) {
        node.radius = std::max(node.radius, Key(Distance(node.routing, row)));
      }
      nodes.push_back(std::move(node));
    }
    return nodes;
  }

  // Writes group g of levels[h] into order_ from `at`, records the children
  // of every node below the window's top for Build; returns its end.
  std::size_t LayOut(const std::vector<std::vector<Group>>& levels, int h, std::size_t g,
                     std::size_t at) {
    const Group& group = levels[static_cast<std::size_t>(h)][g];
    if (h == 0) {
      std::copy(group.rows.begin(), group.rows.end(),
                order_.begin() + static_cast<std::ptrdiff_t>(at));
      return at + group.rows.size();
    }
    const std::size_t begin = at;
    std::vector<std::size_t> kidEnds;
    for (std::size_t kid : group.kids) {
      at = LayOut(levels, h - 1, kid, at);
      kidEnds.push_back(at);
    }
    planned_[{begin, h}] = std::move(kidEnds);
    return at;
  }

  // Records the ends of the non-empty children of every planned node below
  // the window's top (for Build to take instead of cutting); returns the
  // end of node's rows and sets *ends to its children's.
  std::size_t Settle(const Planned& node, std::size_t begin, int height,
                     const std::vector<std::size_t>& leafEnds, std::vector<std::size_t>* ends) {
    if (height == 0) return leafEnds[node.leaf];
    std::size_t from = begin;
    for (const Planned& kid : node.kids) {
      std::vector<std::size_t> kidEnds;
      const std::size_t to = Settle(kid, from, height - 1, leafEnds, &kidEnds);
      if (to == from) continue;
      if (height > 1) planned_[{from, height - 1}] = std::move(kidEnds);
      ends->push_back(to);
      from = to;
    }
    return from;
  }

  // The children of the node of height over [begin, end): cut, and where the
  // node tops a window, every leaf below it gathered with the others.
  void Children(std::size_t begin, std::size_t end, int height, std::vector<std::size_t>* ends) {
    if (auto it = planned_.find({begin, height}); it != planned_.end()) {
      *ends = std::move(it->second);
      planned_.erase(it);
      return;
    }
    if (height > gatherHeight_) {
      Cut(begin, end, capacity_[height - 1], ends);
      return;
    }
    // A tree of one level above its leaves keeps the cut plan, and with it
    // the leaf count of a full packing.
    if (height >= 2 && height == height_ && begin == 0 && end == order_.size()) {
      Pack(begin, end, height, ends);
      return;
    }
    Planned top;
    std::vector<std::size_t> leafEnds;
    Plan(begin, end, height, &top, &leafEnds);
    RefineLeaves(begin, &leafEnds);
    if (height >= 2) RegroupLeaves(&top, height, begin, &leafEnds);
    Settle(top, begin, height, leafEnds, ends);
  }

  // One entry of a node being assembled.
  struct Slot {
    std::uint32_t row;
    std::int32_t pointer;
    double parentDist;
    double radius;
    double minRadius;
  };

  Status Build(std::size_t begin, std::size_t end, int height, bool isRoot, Built* out) {
    std::vector<Slot> slots;
    if (height == 0) {
      for (std::size_t i = begin; i < end; ++i) {
        slots.push_back({order_[i], static_cast<std::int32_t>(oids_[order_[i]]), 0, 0, 0});
      }
    } else {
      std::vector<std::size_t> ends;
      Children(begin, end, height, &ends);
      std::size_t from = begin;
      for (std::size_t to : ends) {
        Built child;
        SIMDEX_RETURN_IF_ERROR(Build(from, to, height - 1, false, &child));
        slots.push_back({child.routing, child.page, 0, child.radius, child.minRadius});
        from = to;
      }
      // The children's rows, for the exact radius below.
      childRanges_.clear();
      from = begin;
      for (std::size_t to : ends) {
        childRanges_.emplace_back(from, to);
        from = to;
      }
    }

    const double unmeasured = -tree_.parameters().maxDistance;
    if (isRoot) {
      for (Slot& s : slots) s.parentDist = unmeasured;
    } else {
      SIMDEX_RETURN_IF_ERROR(ChooseRouting(&slots, out, height == 0));
      if (height > 0) out->radius = ExactRadius(*out, slots);
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const Slot& a, const Slot& b) { return a.parentDist < b.parentDist; });
    out->minRadius = std::numeric_limits<double>::max();
    for (const Slot& s : slots) {
      const double m = s.parentDist - s.radius;
      out->minRadius = std::min(out->minRadius, m > 0 ? m : 0.0);
    }
    if (slots.empty()) out->minRadius = 0;
    if (height == 0) {
      ++report_->leaves;
      placed_ += static_cast<std::int64_t>(end - begin);
    } else {
      ++report_->internalNodes;
    }
    SIMDEX_RETURN_IF_ERROR(Write(slots, height, isRoot, &out->page));
    if (height == 0 && options_.progress) options_.progress(placed_);
    return Status::OK();
  }

  // The routing object of a non-root node: the slot whose bound (distance
  // plus the other's radius) over its fellows is least, the first among
  // equals. Sets every slot's parentDist and out's routing and radius bound.
  Status ChooseRouting(std::vector<Slot>* slots, Built* out, bool leaf) {
    const std::size_t k = slots->size();
    // Distances measured once, on demand.
    std::vector<double> d(k * k, -1.0);
    auto at = [&](std::size_t i, std::size_t j) {
      if (i == j) return 0.0;
      double& v = d[i * k + j];
      if (v < 0) v = d[j * k + i] = Distance((*slots)[i].row, (*slots)[j].row);
      return v;
    };
    // A leaf tries evenly spaced candidates; a node (of covering balls) all.
    const std::size_t candidates = leaf ? std::min(k, kRoutingCandidates) : k;
    std::size_t best = 0;
    double bestScore = std::numeric_limits<double>::infinity();
    for (std::size_t c = 0; c < candidates; ++c) {
      const std::size_t i = c * k / candidates;
      double score = (*slots)[i].radius;
      for (std::size_t j = 0; j < k; ++j) {
        if (j != i) score = std::max(score, Key(at(i, j) + (*slots)[j].radius));
      }
      if (score < bestScore) {
        bestScore = score;
        best = i;
      }
    }
    out->routing = (*slots)[best].row;
    out->radius = 0;
    for (std::size_t j = 0; j < k; ++j) {
      (*slots)[j].parentDist = at(best, j);
      out->radius = std::max(out->radius, (*slots)[j].parentDist + (*slots)[j].radius);
    }
    return Status::OK();
  }

  // The largest distance from the routing object to a row below the node.
  // A child whose bound (its parent distance plus its radius) cannot raise
  // the largest found so far is skipped.
  double ExactRadius(const Built& node, const std::vector<Slot>& slots) {
    std::vector<std::size_t> byBound(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) byBound[i] = i;
    auto bound = [&slots](std::size_t i) { return slots[i].parentDist + slots[i].radius; };
    std::stable_sort(byBound.begin(), byBound.end(),
                     [&bound](std::size_t a, std::size_t b) { return bound(a) > bound(b); });
    double radius = 0;
    for (std::size_t i : byBound) {
      if (!(bound(i) > radius)) break;
      const auto [from, to] = childRanges_[i];
      for (std::size_t r = from; r < to; ++r) {
        radius = std::max(radius, Distance(node.routing, order_[r]));
      }
    }
    return radius;
  }

  Status Write(const std::vector<Slot>& slots, int height, bool isRoot, std::int32_t* page) {
    std::unique_ptr<GiSTnode> made = tree_.MakeNode();
    auto* node = static_cast<MTnode*>(made.get());
    node->SetTree(&tree_);
    node->SetLevel(height);
    std::vector<std::byte> record(static_cast<std::size_t>(formBytes_) + MTobjectHandle::kOidSize);
    for (const Slot& s : slots) {
      std::memcpy(record.data(), Form(s.row), static_cast<std::size_t>(formBytes_));
      EncodeFixed32(reinterpret_cast<unsigned char*>(record.data()) + formBytes_, oids_[s.row]);
      std::unique_ptr<MTobjectHandle> object;
      SIMDEX_RETURN_IF_ERROR(MTobjectHandle::FromRecord(record, &object));
      MTentry entry(
          std::make_unique<MTball>(std::move(object), s.minRadius, s.radius, s.parentDist),
          s.pointer);
      node->InsertAt(entry, node->NumEntries());
    }
    NodePath path = NodePath::Root();
    *page = NodePath::kRootPage;
    if (!isRoot) {
      SIMDEX_RETURN_IF_ERROR(tree_.Store()->AllocatePage(page));
      SIMDEX_RETURN_IF_ERROR(path.Append(*page));
    }
    node->SetPath(path);
    return tree_.StoreNode(*node);
  }

  MetricTree& tree_;
  const unsigned char* forms_;
  std::span<const std::uint32_t> oids_;
  std::int32_t formBytes_;
  const BulkLoadOptions& options_;
  BulkLoadReport* report_;
  FormDistance distance_;
  std::mt19937 rng_;
  // The rows in build order: every subtree's rows lie in one range.
  std::vector<std::uint32_t> order_;
  // Per row: the cut's key.
  std::vector<double> key_;
  // capacity_[h]: the most rows a subtree of height h holds.
  std::vector<std::uint64_t> capacity_;
  // Row ranges of the children of the node being finished.
  std::vector<std::pair<std::size_t, std::size_t>> childRanges_;
  std::int64_t placed_ = 0;
  // Most entries of a leaf's page, and the entries of a full internal node.
  std::size_t leafMost_ = 0;
  std::size_t nodeEntries_ = 0;
  // Nodes of this height or less gather the leaves below them together.
  int gatherHeight_ = 1;
  // The height of the whole tree.
  int height_ = 0;
  // The centres of the leaves RefineLeaves gathered, and the largest
  // distance from each to a row it took.
  std::vector<std::uint32_t> centres_;
  std::vector<double> spans_;
  // Children of the nodes of a window, by first row and height.
  std::map<std::pair<std::size_t, int>, std::vector<std::size_t>> planned_;
};

}  // namespace

int BulkLoader::EntriesForFill(double fill, std::int32_t recordBytes, std::int32_t pageBytes) {
  const int most = static_cast<int>((pageBytes - kNodeOverhead) / recordBytes);
  const double wanted = std::ceil((fill * pageBytes - kNodeOverhead) / recordBytes);
  return std::clamp(static_cast<int>(std::min<double>(wanted, most)), std::min(2, most), most);
}

Status BulkLoader::Load(MetricTree& tree, std::span<const std::byte> forms,
                        std::span<const std::uint32_t> oids, const BulkLoadOptions& options,
                        BulkLoadReport* report) {
  *report = BulkLoadReport();
  tree.MakeActive();
  if (!tree.IsOpen()) return Status::FailedPrecondition("no index is open");
  if (!(options.fill > 0 && options.fill <= 1)) {
    return Status::InvalidArgument("the fill must lie in (0, 1]");
  }
  const std::int32_t recordSize = MTobjectHandle::PrototypeRecordSize();
  const std::int32_t formBytes = recordSize - MTobjectHandle::kOidSize;
  const std::size_t n = oids.size();
  if (formBytes <= 0 || forms.size() != n * static_cast<std::size_t>(formBytes)) {
    return Status::InvalidArgument(std::to_string(forms.size()) + " bytes of forms for " +
                                   std::to_string(n) + " objects of " + std::to_string(formBytes) +
                                   " bytes");
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return Status::InvalidArgument("more than 4294967295 objects");
  }
  std::unique_ptr<MTnode> root;
  SIMDEX_RETURN_IF_ERROR(tree.LoadRoot(&root));
  if (!root->IsLeaf() || root->NumEntries() != 0) {
    return Status::FailedPrecondition(
        "the index already holds objects; bulk loading needs an "
        "empty index");
  }
  root.reset();
  const std::int32_t pageBytes = tree.Store()->GetPageSize();
  const std::int32_t entryBytes = recordSize + MTball::kFieldsSize + kPointerSize;
  const int entries = EntriesForFill(options.fill, entryBytes, pageBytes);
  if (entries < 2) return Status::InvalidArgument("a page holds fewer than two entries");
  report->objects = static_cast<std::int64_t>(n);
  report->leafEntries = entries;
  report->nodeEntries = entries;
  if (n == 0) return Status::OK();
  // The least height whose subtree holds every object.
  int height = 0;
  for (std::uint64_t holds = static_cast<std::uint64_t>(entries); holds < n; holds *= entries) {
    ++height;
  }
  if (height >= NodePath::kMaxLength) {
    return Status::InvalidArgument(std::to_string(n) + " objects need more than " +
                                   std::to_string(NodePath::kMaxLength) + " levels at this fill");
  }
  report->height = height;
  Builder builder(tree, forms, oids, formBytes, options, report);
  const int leafMost = (pageBytes - kNodeOverhead) / entryBytes;
  return builder.Run(entries, leafMost, entries, height);
}

}  // namespace simdex

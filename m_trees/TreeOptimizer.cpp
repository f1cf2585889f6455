/*
 * Reorganizes an open metric tree in place in two phases. The first walks the tree depth-first.
 * Under each parent of leaves, it moves leaf entries into sibling leaves whose routing object is
 * closer and has room, without growing any sibling's radius. Then, going back up, it sets every
 * entry's covering radius to the true farthest object below and its minRadius from the children,
 * storing only nodes that changed. The second phase, compaction, gathers every live node with its
 * parent and left siblings. It moves the nodes that lie past the live count into unused pages
 * below it, re-pointing the parents and sibling links, and truncates the file. The phases run in
 * that order, and OptimizeReport counts the moves, tightened radii and pages.
 */
#include "m_trees/TreeOptimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gist/GiSTnode.h"
#include "gist/PageStore.h"
#include "m_trees/MTentry.h"
#include "m_trees/MTnode.h"

namespace simdex {
namespace {

// The bound given to entries with no measured distance or radius, so Farthest never skips them.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

NodePath PagePath(std::int32_t page) {
  NodePath path = NodePath::Root();
  // Only the last page of a path is read or written; a path of two pages
  // always has room.
  if (page != NodePath::kRootPage) (void)path.Append(page);
  return path;
}

// The most entries a node of this tree holds.
int Capacity(const MTnode& node, std::int32_t pageSize) {
  // Rounds down. With 100 bytes left after the header and the 2, and 20-byte keys, a node takes
  // 100 / 24 = 4 entries.
  return (pageSize - GiSTnode::kHeaderSize - 2) / (node.KeyLength() + 4);
}

class Optimizer {
 public:
  Optimizer(MetricTree& tree, OptimizeReport* report) : tree_(tree), report_(report) {}

  Status Run() {
    std::unique_ptr<MTnode> root;
    SIMDEX_RETURN_IF_ERROR(tree_.LoadRoot(&root));
    // A root that is a leaf has no radii to set, so the pass goes straight to compaction.
    if (!root->IsLeaf()) SIMDEX_RETURN_IF_ERROR(Visit(*root));
    // Released first, because compaction reloads the root and may move the pages below it.
    root.reset();
    return Compact();
  }

 private:
  // Optimizes the subtree of the internal node, then sets exact radii in
  // its entries and stores it when one changed.
  Status Visit(MTnode& node) {
    std::vector<double> radii(static_cast<std::size_t>(node.NumEntries()));
    std::vector<double> minRadii(radii.size());
    if (node.Level() == 1) {
      SIMDEX_RETURN_IF_ERROR(SlimLeaves(node, &radii, &minRadii));
    } else {
      for (int i = 0; i < node.NumEntries(); ++i) {
        std::unique_ptr<MTnode> child;
        SIMDEX_RETURN_IF_ERROR(tree_.LoadChild(node, i, &child));
        // The child is optimized first, so its radii are exact before Farthest prunes with them.
        SIMDEX_RETURN_IF_ERROR(Visit(*child));
        double farthest = 0;
        // The search starts at distance 0 because the child's routing object is this entry's
        // object, which lets Farthest reuse the child's stored parentDist.
        SIMDEX_RETURN_IF_ERROR(Farthest(node.Entry(i).Ball().Object(), *child, 0, &farthest));
        radii[i] = farthest;
        minRadii[i] = MinRadius(*child);
      }
    }
    bool changed = false;
    for (int i = 0; i < node.NumEntries(); ++i) {
      MTball& ball = node.Entry(i).Ball();
      // Only an exact match skips the entry. Any change marks the node for storing.
      if (ball.coverRadius == radii[i] && ball.minRadius == minRadii[i]) continue;
      // Counts only radii that shrank. Radii that grew are corrected without being counted.
      if (radii[i] < ball.coverRadius) ++report_->radiiTightened;
      ball.coverRadius = radii[i];
      ball.minRadius = minRadii[i];
      changed = true;
    }
    if (changed) SIMDEX_RETURN_IF_ERROR(tree_.StoreNode(node));
    return Status::OK();
  }

  static double MinRadius(const MTnode& node) {
    double least = std::numeric_limits<double>::max();
    for (int i = 0; i < node.NumEntries(); ++i) {
      const MTball& b = node.Entry(i).Ball();
      // Each child keeps its whole ball at least parentDist - coverRadius away, floored at 0. With
      // 5 and 2 this gives 3; with 1 and 2 it gives 0. An empty node leaves the largest double.
      const double m = b.parentDist - b.coverRadius;
      least = std::min(least, m > 0 ? m : 0.0);
    }
    return least;
  }

  // Raises *best to the largest distance from o to an object below node,
  // whose routing object lies at dON from o. Entries whose bound cannot
  // raise it are skipped; at distance 0 the stored parent distances are the
  // distances.
  Status Farthest(const MTobjectHandle& o, const MTnode& node, double dON, double* best) {
    const int n = node.NumEntries();
    std::vector<int> order(static_cast<std::size_t>(n));
    std::vector<double> bound(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const MTball& b = node.Entry(i).Ball();
      order[i] = i;
      // By the triangle inequality, no object under entry i lies farther from o than dON +
      // parentDist + coverRadius.
      bound[i] =
          b.parentDist < 0 || b.coverRadius < 0 ? kInfinity : dON + b.parentDist + b.coverRadius;
    }
    // Sorted by falling bound, so the first bound that cannot beat *best ends the loop. With
    // bounds 9, 7, 4 and *best at 8 after the first entry, the loop stops at 7.
    std::stable_sort(order.begin(), order.end(),
                     [&bound](int a, int b) { return bound[a] > bound[b]; });
    for (int i : order) {
      if (!(bound[i] > *best)) break;
      const MTball& b = node.Entry(i).Ball();
      // At dON 0, o is this node's routing object, so a measured parentDist already is the
      // distance.
      const double d = dON == 0 && b.parentDist >= 0 ? b.parentDist : o.Distance(b.Object());
      if (node.IsLeaf()) {
        *best = std::max(*best, d);
      } else if (!(d + b.coverRadius <= *best)) {
        std::unique_ptr<MTnode> child;
        SIMDEX_RETURN_IF_ERROR(tree_.LoadChild(node, i, &child));
        SIMDEX_RETURN_IF_ERROR(Farthest(o, *child, d, best));
      }
    }
    return Status::OK();
  }

  // Where a leaf entry is: its leaf and position before the pass, and its
  // distance to the routing object of the leaf it is in now.
  struct Item {
    int leaf;
    int position;
    double parentDist;
  };

  // Moves entries among the leaves under parent (slim-down), writes the
  // changed leaves and hands back their exact radii and minRadii.
  Status SlimLeaves(MTnode& parent, std::vector<double>* radii, std::vector<double>* minRadii) {
    // Each leaf is loaded once. room is its free slots, which shrink as entries move in.
    const int k = parent.NumEntries();
    std::vector<std::unique_ptr<MTnode>> leaves(static_cast<std::size_t>(k));
    std::vector<std::vector<Item>> members(static_cast<std::size_t>(k));
    std::vector<int> room(static_cast<std::size_t>(k));
    for (int i = 0; i < k; ++i) {
      SIMDEX_RETURN_IF_ERROR(tree_.LoadChild(parent, i, &leaves[i]));
      for (int p = 0; p < leaves[i]->NumEntries(); ++p) {
        members[i].push_back({i, p, leaves[i]->Entry(p).Ball().parentDist});
      }
      room[i] = Capacity(*leaves[i], tree_.Store()->GetPageSize()) - leaves[i]->NumEntries();
    }
    // An item's parentDist is its distance to its current leaf's routing object, so the largest
    // one is that leaf's exact covering radius. An empty list gives 0.
    auto radius = [&members](int j) {
      double r = 0;
      for (const Item& it : members[j]) r = std::max(r, it.parentDist);
      return r;
    };
    auto routing = [&parent](int j) -> const MTobjectHandle& {
      return parent.Entry(j).Ball().Object();
    };
    if (k > 1) {
      // Distances between the leaves' routing objects bound every candidate.
      std::vector<double> between(static_cast<std::size_t>(k) * k, 0.0);
      for (int i = 0; i < k; ++i) {
        for (int j = i + 1; j < k; ++j) {
          // Filled once for all pairs, symmetric, with zeros on the diagonal.
          between[i * k + j] = between[j * k + i] = routing(i).Distance(routing(j));
        }
      }
      std::vector<double> r(static_cast<std::size_t>(k));
      // An entry moves into leaf j only when it lands within r[j], so no leaf's radius grows
      // through the moves.
      for (int j = 0; j < k; ++j) r[j] = radius(j);
      for (int i = 0; i < k; ++i) {
        // A copy, since members[i] shrinks during the loop. It includes entries that earlier
        // leaves moved into i.
        std::vector<Item> tried = members[i];
        // Farthest first, because those entries set leaf i's radius and gain most from moving.
        std::stable_sort(tried.begin(), tried.end(),
                         [](const Item& a, const Item& b) { return a.parentDist > b.parentDist; });
        for (const Item& it : tried) {
          // The routing entry, at distance 0, never moves, and a leaf is never left with fewer
          // than one entry.
          if (!(it.parentDist > 0) || members[i].size() < 2) continue;
          const MTobjectHandle& object = leaves[it.leaf]->Entry(it.position).Ball().Object();
          int best = -1;
          double bestDistance = it.parentDist;
          for (int j = 0; j < k; ++j) {
            const double dij = between[i * k + j];
            // The triangle inequality: no closer than |dij - parentDist|.
            if (j == i || room[j] == 0 || !(dij < 2 * it.parentDist) ||
                !(std::abs(dij - it.parentDist) <= r[j])) {
              continue;
            }
            const double d = routing(j).Distance(object);
            // Strictly closer than the best so far, starting from the current distance, and inside
            // j's radius.
            if (d < bestDistance && d <= r[j]) {
              best = j;
              bestDistance = d;
            }
          }
          if (best < 0) continue;
          auto& from = members[i];
          from.erase(std::find_if(from.begin(), from.end(), [&it](const Item& m) {
            return m.leaf == it.leaf && m.position == it.position;
          }));
          // The item keeps its original leaf and position, which identify the entry to clone, and
          // takes its distance to j's routing object.
          members[best].push_back({it.leaf, it.position, bestDistance});
          --room[best];
          ++report_->moved;
        }
        // Recomputed after leaf i's moves, so later leaves judge moves into i against its smaller
        // radius.
        r[i] = radius(i);
      }
    }

    // Gains are written before losses, so no object is ever missing.
    std::vector<bool> gains(static_cast<std::size_t>(k), false);
    std::vector<bool> losses(static_cast<std::size_t>(k), false);
    for (int j = 0; j < k; ++j) {
      for (const Item& it : members[j]) {
        if (it.leaf != j) {
          gains[j] = true;
          losses[it.leaf] = true;
        }
      }
    }
    // Gaining leaves are written with their old entries kept. A moved entry sits in both leaves
    // until the losing leaf is rewritten, so a failure in between duplicates an object rather than
    // losing it.
    for (int j = 0; j < k; ++j) {
      if (gains[j]) SIMDEX_RETURN_IF_ERROR(WriteLeaf(j, leaves, members[j], true));
    }
    for (int j = 0; j < k; ++j) {
      if (losses[j]) SIMDEX_RETURN_IF_ERROR(WriteLeaf(j, leaves, members[j], false));
    }
    for (int j = 0; j < k; ++j) {
      (*radii)[j] = radius(j);
      double least = std::numeric_limits<double>::max();
      // Leaf entries have no radius, so the least parentDist, floored at 0, is the minRadius.
      for (const Item& it : members[j])
        least = std::min(least, it.parentDist > 0 ? it.parentDist : 0.0);
      (*minRadii)[j] = least;
    }
    return Status::OK();
  }

  // Writes leaf j holding `now` (its entries after the moves), and with
  // keepOriginals every entry it held before the pass as well.
  Status WriteLeaf(int j, const std::vector<std::unique_ptr<MTnode>>& leaves,
                   const std::vector<Item>& now, bool keepOriginals) {
    const MTnode& old = *leaves[j];
    // A fresh node replaces the old one on the same page, keeping its path and right sibling.
    std::unique_ptr<GiSTnode> made = tree_.MakeNode();
    auto& node = static_cast<MTnode&>(*made);
    node.SetTree(&tree_);
    node.SetLevel(0);
    node.SetRightSibling(old.RightSibling());
    node.SetPath(old.Path());
    std::vector<Item> items;
    if (keepOriginals) {
      for (int p = 0; p < old.NumEntries(); ++p)
        items.push_back({j, p, old.Entry(p).Ball().parentDist});
    }
    for (const Item& it : now) {
      // With keepOriginals, items still in leaf j are already among the originals, so only
      // newcomers are added.
      if (!keepOriginals || it.leaf != j) items.push_back(it);
    }
    // Ascending parentDist keeps the order that TreeChecker requires within a node.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.parentDist < b.parentDist; });
    for (const Item& it : items) {
      std::unique_ptr<MTentry> e = leaves[it.leaf]->Entry(it.position).CloneEntry();
      // The clone comes from the entry's original leaf, so its stored distance is replaced by the
      // one to its new routing object.
      e->Ball().parentDist = it.parentDist;
      node.InsertAt(*e, node.NumEntries());
    }
    return tree_.StoreNode(node);
  }

  // A node of the tree as the compaction sees it.
  struct Live {
    std::int32_t page;
    std::int32_t parent;  // 0 for the root
    std::int32_t level;
  };

  Status Compact() {
    PageStore& store = *tree_.Store();
    std::int64_t filePages = 0;
    Status s = store.PageCount(&filePages);
    // Both counts start at the current size, so an early return reports no change.
    report_->pagesBefore = report_->pagesAfter = filePages;
    // A store that cannot report its size is not compacted, and the pass still succeeds.
    if (s.code() == Status::Code::kNotSupported) return Status::OK();
    SIMDEX_RETURN_IF_ERROR(s);

    std::vector<Live> live;
    std::map<std::int32_t, std::vector<std::int32_t>> leftOf;  // page -> nodes linking to it
    std::vector<bool> used(static_cast<std::size_t>(filePages), false);
    {
      std::unique_ptr<MTnode> root;
      SIMDEX_RETURN_IF_ERROR(tree_.LoadRoot(&root));
      SIMDEX_RETURN_IF_ERROR(Collect(*root, 0, &live, &leftOf, &used));
    }
    // The live nodes plus the header page. Page numbers below keep are the compacted file.
    const std::int64_t keep = static_cast<std::int64_t>(live.size()) + 1;
    if (keep >= filePages) return Status::OK();

    // From here on nothing may be allocated from the list.
    SIMDEX_RETURN_IF_ERROR(store.ClearFreeList());
    std::vector<std::int32_t> holes;
    // There are exactly as many holes as movers. With 10 live nodes, keep is 11, and if 3 nodes
    // sit at page 11 or above, 3 of pages 1 to 10 are free.
    for (std::int64_t p = 1; p < keep; ++p) {
      if (!used[static_cast<std::size_t>(p)]) holes.push_back(static_cast<std::int32_t>(p));
    }
    std::vector<Live> movers;
    for (const Live& l : live) {
      if (l.page >= keep) movers.push_back(l);
    }
    // Children first: a parent is re-pointed while it still sits where its
    // children's walk found it, and moves with their new pointers.
    std::stable_sort(movers.begin(), movers.end(),
                     [](const Live& a, const Live& b) { return a.level < b.level; });
    std::map<std::int32_t, std::int32_t> movedTo;
    // Where a page's node is now, following moves already made.
    auto now = [&movedTo](std::int32_t page) {
      auto it = movedTo.find(page);
      return it == movedTo.end() ? page : it->second;
    };
    for (std::size_t m = 0; m < movers.size(); ++m) {
      const std::int32_t from = movers[m].page;
      const std::int32_t to = holes[m];
      std::unique_ptr<GiSTnode> node;
      SIMDEX_RETURN_IF_ERROR(tree_.LoadNode(PagePath(from), &node));
      node->SetPath(PagePath(to));
      // Storing under the new path writes the node into the hole. Its old page is cut off by the
      // truncation.
      SIMDEX_RETURN_IF_ERROR(tree_.StoreNode(*node));
      std::unique_ptr<GiSTnode> parent;
      SIMDEX_RETURN_IF_ERROR(tree_.LoadNode(PagePath(now(movers[m].parent)), &parent));
      const int i = parent->IndexOfPointer(from);
      // A parent without a pointer to the page means the tree changed since Collect.
      if (i < 0) return Status::Corruption("page " + std::to_string(from) + " lost its parent");
      parent->EntryAt(i)->SetPointer(to);
      SIMDEX_RETURN_IF_ERROR(tree_.StoreNode(*parent));
      // Every node whose right-sibling link named the old page now names the new one.
      for (std::int32_t left : leftOf[from]) {
        std::unique_ptr<GiSTnode> sibling;
        SIMDEX_RETURN_IF_ERROR(tree_.LoadNode(PagePath(now(left)), &sibling));
        sibling->SetRightSibling(to);
        SIMDEX_RETURN_IF_ERROR(tree_.StoreNode(*sibling));
      }
      movedTo[from] = to;
      ++report_->pagesMoved;
    }
    // Runs only after every mover and link is rewritten, so no live page is cut.
    SIMDEX_RETURN_IF_ERROR(store.Truncate(keep));
    report_->pagesAfter = keep;
    return Status::OK();
  }

  Status Collect(const MTnode& node, std::int32_t parent, std::vector<Live>* live,
                 std::map<std::int32_t, std::vector<std::int32_t>>* leftOf,
                 std::vector<bool>* used) {
    const std::int32_t page = node.Path().LastPage();
    // A page out of range or met twice stops compaction, since moving it could overwrite a live
    // node.
    if (page < 1 || page >= static_cast<std::int64_t>(used->size()) || (*used)[page]) {
      return Status::Corruption("page " + std::to_string(page) +
                                " lies outside the file or is referenced twice");
    }
    (*used)[page] = true;
    live->push_back({page, parent, node.Level()});
    // Records the reverse of each right-sibling link, so a moved node's left neighbours can be
    // found and re-pointed.
    if (node.RightSibling() != 0) (*leftOf)[node.RightSibling()].push_back(page);
    if (node.IsLeaf()) return Status::OK();
    for (int i = 0; i < node.NumEntries(); ++i) {
      std::unique_ptr<MTnode> child;
      SIMDEX_RETURN_IF_ERROR(tree_.LoadChild(node, i, &child));
      SIMDEX_RETURN_IF_ERROR(Collect(*child, page, live, leftOf, used));
    }
    return Status::OK();
  }

  MetricTree& tree_;
  OptimizeReport* report_;
};

}  // namespace

Status TreeOptimizer::Optimize(MetricTree& tree, OptimizeReport* report) {
  *report = OptimizeReport();
  tree.MakeActive();
  if (!tree.IsOpen()) return Status::FailedPrecondition("no index is open");
  return Optimizer(tree, report).Run();
}

}  // namespace simdex

#pragma once
// Tightens an existing metric tree in place, then compacts its file.
//
//   1. Slim-down (in the spirit of the Slim-tree's slim-down of Traina,
//      Traina, Seeger and Faloutsos 2000): among the leaves under one parent,
//      a leaf entry moves to a sibling leaf whose routing object is strictly
//      closer to it and already covers it (its radius does not grow), when
//      that leaf has room. Entries are tried farthest first, so the entries
//      that set the covering radii go first. The routing entry never moves,
//      and no leaf is emptied.
//   2. Exact covering radii, bottom-up: every routing entry gets the largest
//      distance from its object to any object below it (a descent that skips
//      subtrees whose bound cannot raise the largest found), and its
//      minRadius anew.
//   3. Compaction: nodes on pages past the live ones move down into the
//      unused pages (the parent re-pointed after the copy is written, left
//      siblings too), the free list is emptied first, and the file is cut
//      after the last live page.
//
// Crash safety, as far as the page file allows: every change is a node write
// through the tree (LoadNode/StoreNode), ordered so that the tree on disk is
// always a sound, searchable tree that holds every object. Moved entries are
// first written into their new leaves and only then removed from their old
// ones (an interruption between the two leaves copies of some objects in two
// leaves, never loses one); radii are lowered only after the leaves below are
// written; a moved node is copied before its parent points to the copy; the
// file is cut last. A rollback journal under the page file would make the
// whole pass atomic without changes here.
#include <cstdint>

#include "m_trees/MetricTree.h"
#include "platform/Status.h"

namespace simdex {

struct OptimizeReport {
  // Leaf entries moved to a closer routing object.
  std::int64_t moved = 0;
  // Routing entries whose covering radius shrank.
  std::int64_t radiiTightened = 0;
  // File length in pages before and after, and nodes moved to lower pages.
  std::int64_t pagesBefore = 0;
  std::int64_t pagesAfter = 0;
  std::int64_t pagesMoved = 0;
};

class TreeOptimizer {
 public:
  // Optimizes the open tree. A store that cannot shrink is left at its
  // length (the tree is still tightened). Page failures and damaged pages
  // come back as they are; what was written before stays sound.
  [[nodiscard]] static Status Optimize(MetricTree& tree, OptimizeReport* report);
};

}  // namespace simdex

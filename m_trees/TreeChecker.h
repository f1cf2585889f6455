#pragma once
// Walks a whole metric tree and reports every broken invariant as a readable
// line; no lines means the tree is sound. Checked:
//   - every page referenced once, inside the index file, never the header;
//   - levels fall by one from parent to child, and every leaf lies at the
//     root's depth;
//   - entries of every node in non-decreasing parentDist order;
//   - entries of the root unmeasured (negative parentDist);
//   - below the root, every stored parentDist equal to the true distance to
//     the node's routing object (the parent's entry object), and an entry
//     at distance 0 from it with parentDist 0 (the routing entry);
//   - every object of a subtree inside the covering radius of every routing
//     entry above it; no radius left invalidated and no split mark left over.
// Pages that cannot be loaded are reported too, and so are: a free list in
// the header that leaves the file, names the root, loops or holds a node of
// the tree; pages that do not match their checksums; distribution files that
// did not load; a TreeStats.dat that counts more objects than the leaves hold
// (nothing removes objects, so the last statistics pass cannot have seen
// more). The tree's cost counters are left as they were.
#include <string>
#include <vector>

#include "m_trees/MetricTree.h"

namespace simdex {

class TreeChecker {
 public:
  // At most this many problems are listed; one more line says how many more.
  static constexpr int kMaxProblems = 100;

  static std::vector<std::string> Check(MetricTree& tree);

  // Rebuilds what can be rebuilt, under the exclusive lock (taking it also
  // rolls back an interrupted change and cuts a partial last page): missing
  // checksums; a bad free list (from the pages the tree does not reach, or,
  // when the tree itself is damaged, emptied so that no page of it is handed
  // out again); and the statistics files from the tree when they do not load
  // or count more objects than the tree holds. *report receives a line per
  // repair. Pages whose bytes do not match their checksums cannot be repaired
  // (Corruption names them); other damage of the tree stays for Check to list.
  [[nodiscard]] static Status Repair(MetricTree& tree, std::vector<std::string>* report);
};

}  // namespace simdex

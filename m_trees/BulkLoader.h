#pragma once
// Builds the whole tree of an empty index from all its objects at once,
// instead of one insertion per object.
//
// Method: top-down recursive generalized-hyperplane partitioning with cuts at
// multiples of the subtree size, in the manner of Sort-Tile-Recursive packing
// (Leutenegger, Lopez and Edgington 1997) carried over to metric spaces:
//   - A subtree of height h holds at most B(h) = L * F^h objects, L objects
//     per leaf and F entries per internal node (the fill targets). The tree
//     gets the least height whose B holds every object.
//   - To build a node of height h over a set S, S is cut into groups of
//     B(h - 1) objects (the last may hold fewer): the set is halved again and
//     again by the generalized hyperplane of two far-apart pivots (Uhlmann
//     1991; the pivots by the farthest-point heuristic of FastMap, Faloutsos
//     and Lin 1995), each cut placed at a multiple of B(h - 1) so that every
//     group but one is full. Each group becomes a child subtree, built the
//     same way. So every node is full but those on one root-to-leaf path.
//   - The leaves under the highest node with at most 400 leaves below it
//     (one node's for large trees of small objects, the whole tree's for
//     small ones) are cut first, then gathered round centres: the medoid of
//     each cut leaf becomes a centre, and the rows go to their nearest
//     centre, nearest pairs first, each leaf taking up to a full page (one
//     round of k-medoids under a capacity, after Park and Jun 2009). Cuts
//     balance the leaves but leave them elongated, and a query pays for
//     every row of a leaf it cannot prune; the number of leaves stays, so
//     their mean fill does too. Where the window spans more than one node
//     above the leaves, whole leaves then move between those nodes the same
//     way (a node's centre the medoid of its leaves' centres, a leaf placed
//     by its centre's distance plus the farthest row it took).
//   - A tree whose rows all fit one such window (at most 400 leaves: the
//     histogram samples, for one) and that has two levels or more above its
//     leaves (one level keeps the cut plan and its leaf count) is planned
//     bottom-up instead of cut,
//     after the nearest-neighbour packing of R-trees (Roussopoulos and
//     Leifker 1985: take the next item in some order and its nearest
//     neighbours as one node) carried over to metric balls, each level then
//     regathered by one round of the capacity-bounded k-medoids above:
//       - Leaves: the rows are taken from the outside in (by their summed
//         distance to 256 evenly spaced pivots, the largest first), and each
//         row not yet placed becomes a seed that takes its nearest unplaced
//         rows, as many as the fill asks (as few leaves as hold the rows at
//         the fill; some take a row more). Peeling the rim first leaves a
//         compact core, and the stragglers gather in the last leaves instead
//         of stretching the others. Then the regathering round, and each
//         leaf's 1-centre (the row whose farthest fellow is nearest) becomes
//         its routing object.
//       - Each level above: among the groups not yet placed, the one whose
//         ball over its nearest fellows (distance plus their radius, up to a
//         node's fill) is least takes them (a greedy least-radius cover; all
//         pairs of the level's routing objects are measured), then the
//         regathering round (a child may move to a group whose centre is
//         nearer, up to a full page).
//     On the 144-bin histogram sample exact 10-NN queries compute a sixth
//     fewer distances than on the cut-and-gathered tree, on the 45-bin one
//     nearly a third fewer, on 3000 and 12000 clustered 45-d rows as many or fewer.
//   - Bottom-up, as the children come back: a leaf's routing object is the
//     object whose farthest fellow is nearest (all pairs measured); an
//     internal node's routing object is the child routing object that
//     minimises the bound d + child radius over its fellows. Covering radii
//     are exact (the largest distance from the routing object to any object
//     below, children whose bound cannot raise it skipped), and every parent
//     distance is measured. Entries go into nodes in parent-distance order.
// The nodes are ordinary MTnode pages packed by the node's own code, so every
// search, later insertion, statistics pass and check works on the result.
//
// Pages: every node but the root is written once to a page from the store's
// AllocatePage, children before parents; the root goes to page 1 last, so an
// interrupted build leaves the empty index it started from (plus unreferenced
// pages at the end of the file).
//
// Distances are computed on the objects' compressed forms: through the
// plug-in's byte-form distance when its prototype answers IMTbyteDistance,
// otherwise through two plug-in objects initialised from the forms. Each one
// counts in the active computedDistances like any other.
//
// Memory: the caller's forms and identifiers, plus kWorkingBytesPerObject
// bytes per object (an order of the objects and one distance each), plus one
// node's entries, a square table of distances of one node's size, and while
// leaves are gathered 12 bytes per pair of a row and a leaf of the window
// (at most 400 x 400 x a full leaf's entries: 77 MB for 40-entry leaves,
// 0.6 MB for the 37 leaves of one node of a large tree of 45-number
// vectors); a tree planned bottom-up takes the same table plus about
// 40 + 4 x height bytes per row and 8 bytes per pair of its leaves (under
// 2 MB for 400 leaves of 40 entries). Nothing else grows with the number of objects.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "m_trees/MetricTree.h"
#include "platform/Status.h"

namespace simdex {

struct BulkLoadOptions {
  // Share of a page's bytes that each node fills (every node but those on one
  // root-to-leaf path); in (0, 1]. At least two entries per node.
  double fill = 0.9;
  // Called after every leaf with the number of objects placed so far.
  std::function<void(std::int64_t)> progress;
  // Use the plug-in's byte-form distance when it has one (false measures
  // through plug-in objects; the result is the same, only slower).
  bool byteDistance = true;
};

struct BulkLoadReport {
  std::int64_t objects = 0;
  // Distances computed (the active 32-bit counter may wrap on huge builds).
  std::int64_t distances = 0;
  std::int64_t leaves = 0;
  std::int64_t internalNodes = 0;
  // Levels above the leaves: 0 when the root is a leaf.
  int height = 0;
  // Entries of a full leaf and of a full internal node.
  int leafEntries = 0;
  int nodeEntries = 0;
  // Whether distances went through the plug-in's byte-form distance.
  bool byteDistance = false;
};

class BulkLoader {
 public:
  static constexpr double kDefaultFill = 0.9;
  // Working bytes per object beyond its form and identifier.
  static constexpr std::int64_t kWorkingBytesPerObject = 12;

  // Fills the open, empty tree (its root an empty leaf) with the objects:
  // forms holds their compressed forms back to back (each as long as the
  // index's prototype's), oids their identifiers, one per form. No objects
  // leave the index empty. A tree that is not open or not empty is
  // FailedPrecondition; forms of another length, a fill outside (0, 1], or
  // more objects than 32-bit positions or 16 levels can hold are
  // InvalidArgument. Page failures come back as they are.
  [[nodiscard]] static Status Load(MetricTree& tree, std::span<const std::byte> forms,
                                   std::span<const std::uint32_t> oids,
                                   const BulkLoadOptions& options, BulkLoadReport* report);

  // Entries per node for fill with records of recordBytes in pages of
  // pageBytes: the least count whose packed node reaches fill of the page,
  // at least 2 and at most what fits.
  static int EntriesForFill(double fill, std::int32_t recordBytes, std::int32_t pageBytes);
};

}  // namespace simdex

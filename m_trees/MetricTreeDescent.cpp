// The insertion's descent through internal nodes, read as page views.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "m_trees/MTentry.h"
#include "m_trees/MTpageView.h"
#include "m_trees/MetricTree.h"
#include "platform/Assert.h"

namespace simdex {

// Picks the child of an internal node that the new entry descends into, reading the page without
// unpacking it; the outputs are cleared first so that an error return leaves no child and no room.
Status MetricTree::DescendThrough(const NodePath& path, std::span<const std::byte> page,
                                  TreeEntry& entry, std::int32_t* childPage, bool* hasRoom) {
  *childPage = 0;
  *hasRoom = false;
  const TreeParameters& p = *parameters_;
  // Without a byte-form distance for the stored object class, the generic descent decides instead.
  if (p.byteDistance.distance == nullptr || !(p.byteDistanceClass == p.objectClass)) {
    return GiST::DescendThrough(path, page, entry, childPage, hasRoom);
  }
  SIMDEX_ASSERT(entry.IsA() == MTentry::MTENTRY_CLASS, "newEntry.IsA()==MTENTRY_CLASS");
  MTball& n = static_cast<MTentry&>(entry).Ball();
  const std::string where = "page " + std::to_string(path.LastPage());
  const std::int32_t recordSize = MTobjectHandle::PrototypeRecordSize();
  MTpageView view;
  Status s = view.Parse(page, recordSize);
  if (!s.ok()) {
    if (s.IsCorruption()) return Status::Corruption(where + ": " + s.message());
    return s;
  }
  const int count = view.NumEntries();
  // An internal node with no entries has no child to pick, so it can only be damage.
  if (count == 0) return Status::Corruption(where + ": internal node is empty");
  // As GiST's HasRoomForOneMore on the unpacked node: header, end offset and
  // the records, plus one more record.
  const std::int64_t record = std::int64_t{recordSize} + MTpageView::kFieldsSize +
                              MTpageView::kPointerSize;
  // The node's packed size: header, a two-byte end offset and count records; there is room if one
  // more record still fits in the page.
  const std::int64_t packed = MTpageView::kHeaderSize + 2 + count * record;
  *hasRoom = packed + record <= Store()->GetPageSize();

  constexpr double kLargest = std::numeric_limits<double>::max();
  const double maxDist = p.maxDistance;
  std::vector<unsigned char> scratch;
  const unsigned char* form = n.Object().Form(&scratch);
  const MTbyteDistance& fn = p.byteDistance;
  int held = -1;
  double heldValue = 0;
  double heldDistance = 0;
  for (int i = 0; i < count; ++i) {
    // MTentry::InsertionCost: the lower bound from the stored distances
    // answers without a distance once a cost is held.
    double value;
    double d;
    bool bounded = false;
    if (held >= 0 && n.parentDist > 0) {
      // Triangle inequality: the new object lies at least |n.parentDist - ParentDist(i)| from
      // child i's routing object, which gives a lower bound on the insertion cost without
      // computing a distance.
      const double lb = std::fabs(n.parentDist - view.ParentDist(i)) - view.CoverRadius(i);
      const double bound = lb >= 0 ? lb : (view.CoverRadius(i) + lb) - maxDist;
      // A bound at or above the held cost (or NaN) rules the child out; the kLargest value below
      // keeps it from being chosen.
      bounded = !(bound < heldValue);
    }
    if (bounded) {
      value = kLargest;
      d = 0.0;
    } else {
      // The cost is how much child i's radius must grow. A child that already encloses the ball
      // gets d - maxDist, which is below any growth. For example, d = 3, cover radius 5, maxDist
      // 10 gives -2, then -7.
      d = fn.distance(fn.context, view.Key(i), form) + n.coverRadius;
      MTobjectHandle::CountDistances(1);
      value = d - view.CoverRadius(i);
      if (value < 0) value = d - maxDist;
    }
    // A strict comparison keeps the earliest entry on ties.
    if (held < 0 || value < heldValue) {
      held = i;
      heldValue = value;
      heldDistance = d;
    }
  }
  // The first entry is never bounded, so held is valid here.
  n.parentDist = heldDistance;
  *childPage = view.Pointer(held);
  return Status::OK();
}

// Leaves *entry empty and returns OK when no entry points to pointer; only the first match is
// built.
Status MetricTree::EntryPointingTo(const NodePath& path, std::span<const std::byte> page,
                                   std::int32_t pointer, std::unique_ptr<TreeEntry>* entry) {
  entry->reset();
  MTpageView view;
  Status s = view.Parse(page, MTobjectHandle::PrototypeRecordSize());
  if (!s.ok()) {
    if (s.IsCorruption()) {
      return Status::Corruption("page " + std::to_string(path.LastPage()) + ": " + s.message());
    }
    return s;
  }
  for (int i = 0; i < view.NumEntries(); ++i) {
    if (view.Pointer(i) != pointer) continue;
    auto found = std::make_unique<MTentry>();
    s = found->FromPageBytes(view.KeyBytes(i), pointer);
    if (!s.ok()) {
      if (s.IsCorruption()) {
        return Status::Corruption("page " + std::to_string(path.LastPage()) + ": " + s.message());
      }
      return s;
    }
    found->SetLevel(view.Level());
    found->SetPosition(i);
    *entry = std::move(found);
    break;
  }
  return Status::OK();
}

}  // namespace simdex

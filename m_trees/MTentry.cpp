/*
 * Implements the metric-tree entry, which owns an MTball key. InsertionCost prices putting a new
 * entry under this one and returns the distance that ChooseChild stores as the new entry's
 * parentDist. CompareOrder keeps node entries sorted by parentDist. ToCompressed and FromPageBytes
 * give the key one byte layout: the object record, then minRadius, coverRadius and parentDist as
 * doubles at offsets 0, 8 and 16, then childSplit and changed as int32 at 24 and 28.
 */
#include "m_trees/MTentry.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "platform/Assert.h"
#include "platform/Coding.h"

namespace simdex {
namespace {

// Returned as the cost of a pruned candidate, so it can never beat the cost already held.
constexpr double kLargest = std::numeric_limits<double>::max();

const MTentry& AsMTentry(const TreeEntry& entry) { return static_cast<const MTentry&>(entry); }

}  // namespace

MTentry::MTentry(std::unique_ptr<MTball> key, std::int32_t pointer) {
  SIMDEX_ASSERT(key != nullptr, "key!=NULL");
  SetKey(std::move(key));
  SetPointer(pointer);
}

// The base copies everything except the key; the key is replaced by the other ball's Clone, so
// each entry owns its own key.
MTentry::MTentry(const MTentry& other) : TreeEntry(other) {
  if (other.HasBall()) SetKey(other.Ball().Clone());
}

MTentry::~MTentry() = default;

std::unique_ptr<TreeEntry> MTentry::Clone() const { return CloneEntry(); }

std::unique_ptr<MTentry> MTentry::CloneEntry() const {
  return std::unique_ptr<MTentry>(new MTentry(*this));
}

MTball& MTentry::Ball() const {
  SIMDEX_ASSERT(Key() != nullptr, "key!=NULL");
  return *static_cast<MTball*>(Key());
}

int MTentry::SameAs(const TreeObject& other) const {
  if (other.IsA() != MTENTRY_CLASS) return 0;
  const MTentry& o = static_cast<const MTentry&>(other);
  if (!HasBall() || !o.HasBall()) return 0;
  const MTball& a = Ball();
  const MTball& b = o.Ball();
  // A ball flagged as changed never counts as the same, even when compared with itself.
  if (a.changed || b.changed) return 0;
  return a.Object().SameObject(b.Object()) && a.minRadius == b.minRadius &&
                 a.coverRadius == b.coverRadius && a.parentDist == b.parentDist
             ? 1
             : 0;
}

std::unique_ptr<CostValue> MTentry::InsertionCost(const TreeEntry& newEntry) const {
  SIMDEX_ASSERT(newEntry.IsA() == MTENTRY_CLASS, "newEntry.IsA()==MTENTRY_CLASS");
  return InsertionCost(newEntry, nullptr);
}

std::unique_ptr<MTinsertCost> MTentry::InsertionCost(const TreeEntry& newEntry,
                                                     const MTinsertCost* best) const {
  SIMDEX_ASSERT(newEntry.IsA() == MTENTRY_CLASS, "newEntry.IsA()==MTENTRY_CLASS");
  const MTball& n = AsMTentry(newEntry).Ball();
  const MTball& e = Ball();
  const double maxDist = MTobjectHandle::MaxDistance();
  // Both parent distances are measured from the same routing object, so the
  // triangle inequality bounds the cost without computing a distance.
  if (best != nullptr && n.parentDist > 0) {
    // Example: n.parentDist 10, e.parentDist 4, e.coverRadius 3 gives lb 3, so the cost is at
    // least 3; if the best is 2, this entry is pruned.
    const double lb = std::fabs(n.parentDist - e.parentDist) - e.coverRadius;
    // A negative lb means the new ball may lie inside e's ball, so the bound moves into the
    // covered band, like the cost below.
    const double bound = lb >= 0 ? lb : (e.coverRadius + lb) - maxDist;
    // Written as !(<) so a NaN bound also prunes.
    if (!(bound < best->Value())) return std::make_unique<MTinsertCost>(kLargest, 0.0);
  }
  // d is the farthest point of the new ball from e's routing object.
  const double d = e.Object().Distance(n.Object()) + n.coverRadius;
  double value = d - e.coverRadius;
  // Two bands, with maxDist 100: d 5 inside cover 8 costs 5-100=-95, below any entry that must
  // grow, such as d 20 with cover 10, which costs 10. Inside the covered band, the nearer object
  // costs less.
  if (value < 0) value = d - maxDist;
  return std::make_unique<MTinsertCost>(value, d);
}

std::int32_t MTentry::CompressedKeyLength() const {
  return Ball().Object().RecordSize() + MTball::kFieldsSize;
}

CompressedEntry MTentry::ToCompressed() const {
  const MTball& b = Ball();
  const std::int32_t record = b.Object().RecordSize();
  CompressedEntry c;
  c.keyLen = record + MTball::kFieldsSize;
  // Zero-filled first, so every byte has a set value before the record and fields are written.
  c.keyBytes.assign(static_cast<std::size_t>(c.keyLen), std::byte{0});
  b.Object().WriteRecord(std::span<std::byte>(c.keyBytes).first(static_cast<std::size_t>(record)));
  auto* p = reinterpret_cast<unsigned char*>(c.keyBytes.data()) + record;
  EncodeDouble(p, b.minRadius);
  EncodeDouble(p + 8, b.coverRadius);
  EncodeDouble(p + 16, b.parentDist);
  EncodeInt32(p + 24, b.childSplit);
  EncodeInt32(p + 28, b.changed);
  c.pointer = Pointer();
  return c;
}

Status MTentry::FromCompressed(const CompressedEntry& compressed) {
  const std::span<const std::byte> bytes(compressed.keyBytes);
  if (bytes.size() != static_cast<std::size_t>(compressed.keyLen)) {
    return Status::Corruption("metric key of " + std::to_string(compressed.keyLen) + " bytes");
  }
  return FromPageBytes(bytes, compressed.pointer);
}

Status MTentry::FromPageBytes(std::span<const std::byte> bytes, std::int32_t pointer) {
  if (bytes.size() < static_cast<std::size_t>(MTball::kFieldsSize)) {
    return Status::Corruption("metric key of " + std::to_string(bytes.size()) + " bytes");
  }
  // The object record is every byte before the fixed fields.
  const std::size_t record = bytes.size() - MTball::kFieldsSize;
  std::unique_ptr<MTobjectHandle> object;
  SIMDEX_RETURN_IF_ERROR(MTobjectHandle::FromRecord(bytes.first(record), &object));
  // The fields follow the object record the plug-in reads, whatever its size.
  const std::size_t used = static_cast<std::size_t>(object->RecordSize());
  // A record that the plug-in reads at a different size would shift the fields, so it is rejected.
  if (used != record) {
    return Status::Corruption("metric key of " + std::to_string(bytes.size()) +
                              " bytes for object records of " + std::to_string(used) + " bytes");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + record;
  SetKey(std::make_unique<MTball>(std::move(object), DecodeDouble(p), DecodeDouble(p + 8),
                                  DecodeDouble(p + 16), DecodeInt32(p + 24), DecodeInt32(p + 28)));
  SetPointer(pointer);
  return Status::OK();
}

int MTentry::CompareOrder(const TreeEntry& other) const {
  SIMDEX_ASSERT(other.IsA() == MTENTRY_CLASS, "entry.IsA()==MTENTRY_CLASS");
  const double diff = Ball().parentDist - AsMTentry(other).Ball().parentDist;
  if (diff > 0) return 1;
  // A NaN difference falls through to -1.
  if (diff == 0) return 0;
  return -1;
}

}  // namespace simdex

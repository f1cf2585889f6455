/*
 * Implements the generic node: an owned array of entries whose size is the capacity and whose
 * first numEntries_ slots are filled, with each entry's owner, level and position kept current by
 * every insert, remove and move. PackPage and UnpackPage convert between that array and the page
 * layout; PackedSize predicts the bytes PackPage needs, and the tree compares it with the page
 * size. PageEntrySpan holds the per-entry offset checks that UnpackPage and PageEntryAt share.
 * SplitNode cuts the array in two by byte size and needs the owning tree to make the sibling.
 */
#include "gist/GiSTnode.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "gist/GiST.h"
#include "gist/PageStore.h"
#include "platform/Assert.h"
#include "platform/Coding.h"

namespace simdex {
namespace {

// Bytes after the entry records: the end offset.
constexpr int kTrailerSize = 2;
// Per entry outside its key: the pointer, plus in variable-length mode the
// entry's slot in the offset table.
constexpr int kPointerSize = 4;
constexpr int kSlotSize = 2;
// 16-bit page offsets cap the page size.
constexpr std::int64_t kMaxPageSize = 65536;

const unsigned char* Bytes(std::span<const std::byte> page) {
  return reinterpret_cast<const unsigned char*>(page.data());
}

std::string EntryName(int index) { return "entry " + std::to_string(index); }

}  // namespace

GiSTnode::GiSTnode(const GiSTnode& other)
    : TreeObject(other),
      path_(other.path_),
      entries_(other.entries_.size()),
      rightSibling_(other.rightSibling_),
      level_(other.level_),
      numEntries_(other.numEntries_),
      tree_(other.tree_) {
  // Only the first numEntries_ slots are cloned; slots from there up to the copied capacity stay
  // empty. Each clone is re-pointed at this copy so that it does not refer to the source node.
  for (int i = 0; i < numEntries_; ++i) {
    if (!other.entries_[i]) continue;
    std::unique_ptr<TreeEntry> clone = other.entries_[i]->Clone();
    clone->SetNode(this);
    entries_[i] = std::move(clone);
  }
}

void GiSTnode::ClearEntries() {
  entries_.clear();
  numEntries_ = 0;
}

// Grows by kGrowth, or further when that is not enough. From capacity 32, index 32 gives 64. From
// capacity 0, index 40 fails 32 > 40 and gives 40 + 32 + 1 = 73.
void GiSTnode::Grow(int index) {
  int capacity = Capacity() + kGrowth;
  if (capacity <= index) capacity = index + kGrowth + 1;
  entries_.resize(static_cast<std::size_t>(capacity));
}

TreeEntry* GiSTnode::EntryAt(int index) const {
  SIMDEX_ASSERT(index >= 0, "index>=0");
  // Unlike SlotAt, a read past the capacity answers null and never grows the array.
  if (index >= Capacity()) return nullptr;
  return entries_[static_cast<std::size_t>(index)].get();
}

std::unique_ptr<TreeEntry>& GiSTnode::SlotAt(int index) {
  SIMDEX_ASSERT(index >= 0, "index>=0");
  if (index >= Capacity()) Grow(index);
  return entries_[static_cast<std::size_t>(index)];
}

int GiSTnode::IndexOfPointer(std::int32_t pointer) const {
  for (int i = 0; i < numEntries_; ++i) {
    if (entries_[i]->Pointer() == pointer) return i;
  }
  return -1;
}

std::unique_ptr<TreeEntry> GiSTnode::FindByPointer(std::int32_t pointer) const {
  int i = IndexOfPointer(pointer);
  if (i < 0) return nullptr;
  return entries_[i]->Clone();
}

Status GiSTnode::ChooseChild(TreeEntry& newEntry, std::int32_t* childPage) {
  *childPage = 0;
  if (numEntries_ == 0) return Status::Corruption("internal node without entries");
  int best = -1;
  std::unique_ptr<CostValue> bestCost;
  for (int i = 0; i < numEntries_; ++i) {
    const TreeEntry* e = entries_[i].get();
    SIMDEX_ASSERT(e->Node() == this, "e->Node()==this");
    std::unique_ptr<CostValue> cost = e->InsertionCost(newEntry);
    // LessThan is strict, so the first entry keeps ties. With costs 3, 1, 1 the choice is index 1.
    if (best < 0 || cost->LessThan(*bestCost)) {
      best = i;
      bestCost = std::move(cost);
    }
  }
  *childPage = entries_[best]->Pointer();
  return Status::OK();
}

GiSTlist<std::unique_ptr<TreeEntry>> GiSTnode::CollectMatches(
    const EntryPredicate& predicate) const {
  GiSTlist<std::unique_ptr<TreeEntry>> matches;
  for (int i = 0; i < numEntries_; ++i) {
    if (predicate.Matches(*entries_[i])) matches.PushBack(entries_[i]->Clone());
  }
  return matches;
}

void GiSTnode::InsertOrdered(const TreeEntry& entry) {
  int i = 0;
  while (i < numEntries_ && entries_[i]->CompareOrder(entry) <= 0) ++i;
  InsertAt(entry, i);
}

void GiSTnode::InsertAt(const TreeEntry& entry, int index) {
  SIMDEX_ASSERT(index >= 0, "index>=0");
  SIMDEX_ASSERT(index <= NumEntries(), "index<=NumEntries()");
  std::unique_ptr<TreeEntry> clone = entry.Clone();
  clone->SetLevel(level_);
  clone->SetPosition(index);
  clone->SetNode(this);
  // Makes slot numEntries_ exist before the shift moves the last entry into it.
  if (numEntries_ >= Capacity()) Grow(numEntries_);
  // Shifts from the back so that no entry is overwritten, and renumbers each moved entry's
  // position.
  for (int j = numEntries_; j > index; --j) {
    entries_[j] = std::move(entries_[j - 1]);
    entries_[j]->SetPosition(j);
  }
  entries_[index] = std::move(clone);
  ++numEntries_;
}

void GiSTnode::RemoveAt(int index) {
  SIMDEX_ASSERT(index >= 0, "index>=0");
  SIMDEX_ASSERT(index < numEntries_, "index<numEntries");
  entries_[index].reset();
  // Each move leaves its source slot null, so the old last slot ends up empty.
  for (int j = index; j + 1 < numEntries_; ++j) {
    entries_[j] = std::move(entries_[j + 1]);
    entries_[j]->SetPosition(j);
  }
  --numEntries_;
}

void GiSTnode::RemoveSet(std::span<int> indices) {
  std::sort(indices.begin(), indices.end());
  // A repeated index would remove the entry that moved into its place.
  SIMDEX_ASSERT(std::adjacent_find(indices.begin(), indices.end()) == indices.end(),
                "indices distinct");
  // Removes from the highest index down, so each removal shifts only entries already handled.
  // Indices {1, 3} remove 3 and then 1.
  for (auto it = indices.rbegin(); it != indices.rend(); ++it) RemoveAt(*it);
}

// Mirrors PackPage's layout: the header, the end-offset trailer, and per entry the key and
// pointer, plus a table slot in variable-length mode. Fixed keys of 8 with 10 entries give 16 + 2
// + 10 * 12 = 138.
std::int32_t GiSTnode::PackedSize() const {
  const std::int32_t fixlen = KeyLength();
  std::int64_t size = kHeaderSize + kTrailerSize;
  if (fixlen > 0) {
    size += std::int64_t{numEntries_} * (fixlen + kPointerSize);
  } else {
    for (int i = 0; i < numEntries_; ++i) {
      size += std::int64_t{entries_[i]->CompressedKeyLength()} + kPointerSize + kSlotSize;
    }
  }
  // The sum is kept in 64 bits and clamped to the int32 maximum, so a huge node still reports as
  // overflowing instead of wrapping.
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

int GiSTnode::Overflows(const PageStore& store) const {
  return PackedSize() > store.GetPageSize() ? 1 : 0;
}

void GiSTnode::PackPage(std::span<std::byte> page) const {
  const auto size = static_cast<std::int64_t>(page.size());
  SIMDEX_ASSERT(size >= kHeaderSize + kTrailerSize && size <= kMaxPageSize, "page.size() in range");
  // Zeroing the page first leaves the reserved bytes 8 to 11 and any unused gap as zero.
  std::fill(page.begin(), page.end(), std::byte{0});
  auto* p = reinterpret_cast<unsigned char*>(page.data());
  EncodeInt32(p, level_);
  EncodeInt32(p + 4, numEntries_);
  EncodeInt32(p + 12, rightSibling_);

  const std::int32_t fixlen = KeyLength();
  // Entry records must end below the trailer (fixed) or the offset table.
  const std::int64_t limit =
      fixlen > 0 ? size - kTrailerSize : size - std::int64_t{kSlotSize} * (numEntries_ + 1);
  std::int64_t offset = kHeaderSize;
  // In variable-length mode the offset table starts at the page end, and each entry's start offset
  // goes two bytes lower: entry i at end - 2(i + 1).
  std::int64_t table = size;
  for (int i = 0; i < numEntries_; ++i) {
    const CompressedEntry compressedEntry = entries_[i]->ToCompressed();
    SIMDEX_ASSERT(fixlen == 0 || fixlen == compressedEntry.keyLen,
                  "fixlen==compressedEntry.keyLen");
    SIMDEX_ASSERT(
        compressedEntry.keyLen >= 0 &&
            compressedEntry.keyBytes.size() == static_cast<std::size_t>(compressedEntry.keyLen),
        "compressedEntry.keyBytes.size()==compressedEntry.keyLen");
    SIMDEX_ASSERT(offset + compressedEntry.keyLen + kPointerSize <= limit,
                  "PackedSize()<=pageSize");
    if (compressedEntry.keyLen > 0) {
      std::memcpy(p + offset, compressedEntry.keyBytes.data(), compressedEntry.keyBytes.size());
    }
    EncodeInt32(p + offset + compressedEntry.keyLen, compressedEntry.pointer);
    if (fixlen == 0) {
      table -= kSlotSize;
      EncodeFixed16(p + table, static_cast<std::uint16_t>(offset));
    }
    offset += compressedEntry.keyLen + kPointerSize;
  }
  // In fixed mode table never moved, so this is the last two bytes of the page. In variable mode
  // it is end - 2(numEntries + 1), just below the last slot. An empty node writes 16 here in both
  // modes.
  EncodeFixed16(p + table - kSlotSize, static_cast<std::uint16_t>(offset));
}

Status GiSTnode::UnpackPage(std::span<const std::byte> page) {
  // Cleared first so that every failing return leaves the node without entries.
  ClearEntries();
  const auto size = static_cast<std::int64_t>(page.size());
  if (size < kHeaderSize + kTrailerSize || size > kMaxPageSize) {
    return Status::InvalidArgument("node page of " + std::to_string(size) + " bytes");
  }
  const unsigned char* p = Bytes(page);
  const std::int32_t level = DecodeInt32(p);
  const std::int32_t count = DecodeInt32(p + 4);
  const std::int32_t rightSibling = DecodeInt32(p + 12);
  // Levels run from 0 at the leaves to at most one less than a path's length.
  if (level < 0 || level >= NodePath::kMaxLength) {
    return Status::Corruption("node level " + std::to_string(level));
  }
  if (rightSibling < 0) {
    return Status::Corruption("right sibling page " + std::to_string(rightSibling));
  }
  const std::int32_t fixlen = KeyLength();
  SIMDEX_ASSERT(fixlen >= 0, "KeyLength()>=0");
  // Every record takes its pointer (and in variable-length mode a table slot).
  const std::int64_t record =
      fixlen > 0 ? std::int64_t{fixlen} + kPointerSize : kPointerSize + kSlotSize;
  // Caps the count by what the page could hold at minimum record size. A 16384-byte page with
  // 8-byte keys allows (16384 - 18) / 12 = 1363 entries; variable keys allow 16366 / 6 = 2727.
  const std::int64_t maxCount = (size - kHeaderSize - kTrailerSize) / record;
  if (count < 0 || count > maxCount) {
    return Status::Corruption("entry count " + std::to_string(count));
  }
  if (fixlen > 0) {
    // Only fixed mode checks the trailer here; in variable mode each entry's offsets are checked
    // by PageEntrySpan.
    const std::int64_t end = DecodeFixed16(p + size - kTrailerSize);
    if (end != kHeaderSize + count * record) {
      return Status::Corruption("end offset " + std::to_string(end) + " does not match " +
                                std::to_string(count) + " entries");
    }
  }
  level_ = level;
  rightSibling_ = rightSibling;
  // Grow(count - 1) guarantees slot count - 1 exists. numEntries_ is set before the loop because a
  // failure's ClearEntries resets it.
  if (count > 0) Grow(count - 1);
  numEntries_ = count;
  for (int i = 0; i < count; ++i) {
    std::span<const std::byte> key;
    std::int32_t pointer = 0;
    Status s = PageEntrySpan(page, i, &key, &pointer);
    std::unique_ptr<TreeEntry> entry;
    if (s.ok()) {
      entry = MakeEntry();
      entry->SetLevel(level_);
      entry->SetPosition(i);
      entry->SetNode(this);
      s = entry->FromPageBytes(key, pointer);
    }
    if (!s.ok()) {
      ClearEntries();
      return Status::Corruption(EntryName(i) + ": " + s.message());
    }
    entries_[i] = std::move(entry);
  }
  return Status::OK();
}

Status GiSTnode::PageEntryAt(std::span<const std::byte> page, int index,
                             CompressedEntry* entry) const {
  *entry = CompressedEntry();
  std::span<const std::byte> key;
  std::int32_t pointer = 0;
  SIMDEX_RETURN_IF_ERROR(PageEntrySpan(page, index, &key, &pointer));
  entry->keyLen = static_cast<std::int32_t>(key.size());
  entry->keyBytes.assign(key.begin(), key.end());
  entry->pointer = pointer;
  return Status::OK();
}

Status GiSTnode::PageEntrySpan(std::span<const std::byte> page, int index,
                               std::span<const std::byte>* key, std::int32_t* pointer) const {
  *key = {};
  *pointer = 0;
  const auto size = static_cast<std::int64_t>(page.size());
  if (size < kHeaderSize + kTrailerSize || size > kMaxPageSize) {
    return Status::InvalidArgument("node page of " + std::to_string(size) + " bytes");
  }
  const unsigned char* p = Bytes(page);
  const std::int32_t count = DecodeInt32(p + 4);
  if (index < 0 || index >= count) {
    return Status::InvalidArgument("page holds no " + EntryName(index));
  }
  const std::int32_t fixlen = KeyLength();
  std::int64_t start;
  std::int64_t end;
  std::int64_t limit;
  if (fixlen > 0) {
    // Fixed-length records sit at computed places. For example, fixlen 8 and index 2 give start 16
    // + 24 = 40 and end 52.
    start = std::int64_t{fixlen + kPointerSize} * index + kHeaderSize;
    end = start + fixlen + kPointerSize;
    limit = size - kTrailerSize;
  } else {
    // The table needs count + 1 slots. A count so large that the table would reach the header is
    // rejected here, before any slot is read.
    limit = size - std::int64_t{kSlotSize} * (std::int64_t{count} + 1);
    if (limit < kHeaderSize) return Status::Corruption("offset table overlaps the node header");
    // Entry i starts at the slot end - 2(i + 1) and ends where the next slot points, which is
    // either the start of entry i + 1 or the end offset. This relies on records being contiguous
    // and in index order, as PackPage writes them.
    start = DecodeFixed16(p + size - kSlotSize * std::int64_t{index} - 2);
    end = DecodeFixed16(p + size - kSlotSize * std::int64_t{index} - 4);
  }
  // Every record must start after the header, hold at least its 4-byte pointer, and end below the
  // trailer or the offset table.
  if (start < kHeaderSize || end - start < kPointerSize || end > limit) {
    return Status::Corruption(EntryName(index) + " spans bytes " + std::to_string(start) + " to " +
                              std::to_string(end) + " of the page");
  }
  const std::int64_t keyLen = end - start - kPointerSize;
  *key = page.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(keyLen));
  *pointer = DecodeInt32(p + start + keyLen);
  return Status::OK();
}

Status GiSTnode::SplitNode(std::unique_ptr<GiSTnode>* sibling) {
  sibling->reset();
  if (tree_ == nullptr) return Status::FailedPrecondition("node belongs to no tree");
  const int n = numEntries_;
  // With at least two entries, keep lies in 1..n-1, so neither half is empty.
  SIMDEX_ASSERT(n >= 2, "NumEntries()>=2");
  const std::int32_t fixlen = KeyLength();
  // before[k] is the byte count of the first k entries, counted the way PackedSize counts them.
  std::vector<std::int64_t> before(static_cast<std::size_t>(n) + 1, 0);
  for (int i = 0; i < n; ++i) {
    const std::int64_t bytes =
        fixlen > 0 ? std::int64_t{fixlen} + kPointerSize
                   : std::int64_t{entries_[i]->CompressedKeyLength()} + kPointerSize + kSlotSize;
    before[i + 1] = before[i] + bytes;
  }
  int keep = 1;
  std::int64_t bestLarger = std::numeric_limits<std::int64_t>::max();
  for (int k = 1; k < n; ++k) {
    const std::int64_t larger = std::max(before[k], before[n] - before[k]);
    // Using <= lets a later cut win ties, which gives the larger first half. Four 10-byte entries
    // cut at 2, since the maxima are 30, 20 and 30. Three entries cut at 2, since both cuts give a
    // maximum of 20.
    if (larger <= bestLarger) {
      bestLarger = larger;
      keep = k;
    }
  }
  std::unique_ptr<GiSTnode> other = tree_->MakeNode();
  other->SetTree(tree_);
  other->path_ = path_;
  other->level_ = level_;
  // Entries from keep onward move to the sibling and are renumbered from 0. The slots left behind
  // here become null, and numEntries_ is lowered after the move.
  for (int i = keep; i < n; ++i) {
    std::unique_ptr<TreeEntry>& slot = other->SlotAt(i - keep);
    slot = std::move(entries_[i]);
    slot->SetNode(other.get());
    slot->SetPosition(i - keep);
    slot->SetLevel(level_);
  }
  other->numEntries_ = n - keep;
  numEntries_ = keep;
  *sibling = std::move(other);
  return Status::OK();
}

}  // namespace simdex

/*
 * Checks a node page's header and end offset, then records the layout the accessors need to read
 * entries at fixed offsets in the page bytes. Parse must succeed before any accessor is used;
 * after a failure base_ is null and count_ is zero.
 */
#include "m_trees/MTpageView.h"

#include <string>

#include "gist/NodePath.h"

namespace simdex {
namespace {

// The two bytes at the page end that hold the end offset of the entries.
constexpr std::int64_t kTrailerSize = 2;

}  // namespace

Status MTpageView::Parse(std::span<const std::byte> page, std::int32_t recordSize) {
  base_ = nullptr;
  count_ = 0;
  const auto size = static_cast<std::int64_t>(page.size());
  // A recordSize below 4 could not even hold the oid.
  if (size < kHeaderSize + kTrailerSize || recordSize < 4) {
    return Status::InvalidArgument("node page of " + std::to_string(size) + " bytes");
  }
  const auto* p = reinterpret_cast<const unsigned char*>(page.data());
  const std::int32_t level = DecodeInt32(p);
  const std::int32_t count = DecodeInt32(p + 4);
  const std::int32_t rightSibling = DecodeInt32(p + 12);
  if (level < 0 || level >= NodePath::kMaxLength) {
    return Status::Corruption("node level " + std::to_string(level));
  }
  if (rightSibling < 0) {
    return Status::Corruption("right sibling page " + std::to_string(rightSibling));
  }
  // Computed in 64 bits, so a huge recordSize cannot overflow the entry arithmetic.
  const std::int64_t keyLength = std::int64_t{recordSize} + kFieldsSize;
  const std::int64_t record = keyLength + kPointerSize;
  // Example: recordSize 24 gives a 56-byte key and a 60-byte stride; a 1018-byte page holds at
  // most (1018 - 18) / 60 = 16 entries.
  const std::int64_t maxCount = (size - kHeaderSize - kTrailerSize) / record;
  if (count < 0 || count > maxCount) {
    return Status::Corruption("entry count " + std::to_string(count));
  }
  const std::int64_t end = DecodeFixed16(p + size - kTrailerSize);
  // The end offset must equal the header plus count whole entries; for 16 entries of 60 bytes it
  // must read 16 + 960 = 976.
  if (end != kHeaderSize + count * record) {
    return Status::Corruption("end offset " + std::to_string(end) + " does not match " +
                              std::to_string(count) + " entries");
  }
  base_ = p + kHeaderSize;
  stride_ = static_cast<std::size_t>(record);
  keyLength_ = static_cast<std::size_t>(keyLength);
  // The object size excludes the 4-byte oid, so Oid() and Fields() find the oid and the key fields
  // right after the compressed form.
  objectSize_ = static_cast<std::size_t>(recordSize) - 4;
  level_ = level;
  rightSibling_ = rightSibling;
  count_ = count;
  return Status::OK();
}

}  // namespace simdex

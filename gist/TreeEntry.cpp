/*
 * Builds a generic entry from stored bytes: page bytes are copied into a CompressedEntry, whose
 * key bytes become the entry's KeyBytes key beside the pointer.
 */
#include "gist/TreeEntry.h"

#include "gist/KeyBytes.h"

namespace simdex {

Status TreeEntry::FromCompressed(const CompressedEntry& compressed) {
  SetKey(std::make_unique<KeyBytes>(compressed.keyBytes));
  SetPointer(compressed.pointer);
  return Status::OK();
}

Status TreeEntry::FromPageBytes(std::span<const std::byte> key, std::int32_t pointer) {
  // Copying here lets the borrowed page bytes go once the call returns.
  CompressedEntry compressed;
  compressed.keyLen = static_cast<std::int32_t>(key.size());
  compressed.keyBytes.assign(key.begin(), key.end());
  compressed.pointer = pointer;
  return FromCompressed(compressed);
}

}  // namespace simdex

#pragma once
// A read-only view of a metric node page: the entries' fields read straight
// from the page bytes, without building entries, keys or plug-in objects.
// The searches, the insertion's descent and the statistics pass read pages
// this way; objects are made only for what leaves the engine.
//
// Parse applies the checks that unpacking a node applies (level, sibling,
// entry count, end offset), with the same messages, so a damaged page is
// Corruption either way. The view borrows the page: it must outlive it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Coding.h"
#include "platform/Status.h"

namespace simdex {

class MTpageView {
 public:
  // Bytes of the node header, and of the pointer after each key.
  static constexpr int kHeaderSize = 16;
  static constexpr int kPointerSize = 4;
  // Bytes of the key after the object record (three doubles, two flags).
  static constexpr int kFieldsSize = 32;

  MTpageView() = default;

  // Reads the header of page, a node of an index whose object records
  // (compressed form and identifier) are recordSize bytes long.
  [[nodiscard]] Status Parse(std::span<const std::byte> page, std::int32_t recordSize);

  std::int32_t Level() const { return level_; }
  bool IsLeaf() const { return level_ == 0; }
  int NumEntries() const { return count_; }
  std::int32_t RightSibling() const { return rightSibling_; }

  // Distance in bytes from one entry to the next.
  std::size_t Stride() const { return stride_; }
  // The key of entry i: the object's compressed form comes first.
  const unsigned char* Key(int i) const { return base_ + stride_ * static_cast<std::size_t>(i); }
  std::span<const std::byte> KeyBytes(int i) const {
    return {reinterpret_cast<const std::byte*>(Key(i)), keyLength_};
  }
  std::size_t KeyLength() const { return keyLength_; }
  std::uint32_t Oid(int i) const { return DecodeFixed32(Key(i) + objectSize_); }
  double MinRadius(int i) const { return DecodeDouble(Fields(i)); }
  double CoverRadius(int i) const { return DecodeDouble(Fields(i) + 8); }
  double ParentDist(int i) const { return DecodeDouble(Fields(i) + 16); }
  std::int32_t ChildSplit(int i) const { return DecodeInt32(Fields(i) + 24); }
  std::int32_t Changed(int i) const { return DecodeInt32(Fields(i) + 28); }
  std::int32_t Pointer(int i) const { return DecodeInt32(Key(i) + keyLength_); }
  // A hint that entry i's radii and stored distance will be read soon.
  void PrefetchFields(int i) const { __builtin_prefetch(Fields(i) + 8); }

 private:
  const unsigned char* Fields(int i) const { return Key(i) + objectSize_ + 4; }

  const unsigned char* base_ = nullptr;  // the first entry
  std::size_t stride_ = 0;
  std::size_t keyLength_ = 0;
  std::size_t objectSize_ = 0;
  std::int32_t level_ = 0;
  std::int32_t rightSibling_ = 0;
  int count_ = 0;
};

}  // namespace simdex

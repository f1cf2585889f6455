#pragma once
// The image of one page as the page cache keeps it and readers borrow it:
// its bytes come from the pool of page blocks (huge-page backed where the
// system allows), and a reader's reference keeps them alive.
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

#include "platform/BlockPool.h"

namespace simdex {

class PageImage {
 public:
  // A copy of bytes.
  explicit PageImage(std::span<const std::byte> bytes) : size_(bytes.size()), data_(Allocate(size_)) {
    std::memcpy(data_.get(), bytes.data(), size_);
  }
  // size bytes of fill.
  PageImage(std::size_t size, std::byte fill) : size_(size), data_(Allocate(size_)) {
    std::memset(data_.get(), static_cast<int>(fill), size_);
  }

  const std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  const std::byte& operator[](std::size_t i) const { return data_[i]; }

 private:
  // Returns a block to the pool it came from, or to the heap.
  struct Release {
    BlockPool* pool = nullptr;
    void operator()(std::byte* p) const {
      if (pool != nullptr) {
        pool->Free(p);
      } else {
        delete[] p;
      }
    }
  };
  using Bytes = std::unique_ptr<std::byte[], Release>;

  static Bytes Allocate(std::size_t size) {
    BlockPool& pool = BlockPool::PageImages();
    if (size == pool.BlockBytes()) return Bytes(static_cast<std::byte*>(pool.Allocate()), Release{&pool});
    return Bytes(new std::byte[size], Release{});
  }

  std::size_t size_;
  Bytes data_;
};

using PageHold = std::shared_ptr<const PageImage>;

}  // namespace simdex

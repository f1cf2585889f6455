/*
 * Hands out fixed-size blocks from regions aligned to their own size, so that masking a block's
 * address gives its region's key. Allocate serves from the region at the back of available_: first
 * its free list, then the next never-used block, and it unlists the region once all perRegion_
 * blocks are in use. Free pushes the block onto its region's free list, lists the region again,
 * and unmaps it once it is empty while another region is listed. All region state is guarded by
 * mutex_. Sanitizer builds bypass regions entirely.
 */
#include "platform/BlockPool.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>

#include "platform/Assert.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SIMDEX_POOL_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIMDEX_POOL_FROM_HEAP 1
#endif
#endif

namespace simdex {
namespace {

std::byte* MapRegion(std::size_t bytes) {
#if defined(__linux__) && !defined(SIMDEX_POOL_FROM_HEAP)
  // Twice the size, then the unaligned ends cut off: an aligned region is
  // what a huge page can back.
  void* raw = mmap(nullptr, 2 * bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::byte*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  // Bytes to skip up to the next multiple of bytes, e.g. with 2 MiB (0x200000) and address
  // 0x7f0000150000: head 0xB0000, tail 0x150000; head + bytes + tail covers the whole 2 * bytes
  // mapping.
  const std::size_t head = (bytes - address % bytes) % bytes;
  if (head != 0) munmap(start, head);
  std::byte* base = start + head;
  const std::size_t tail = bytes - head;
  if (tail != 0) munmap(base + bytes, tail);
#ifdef MADV_HUGEPAGE
  // Advice only: without transparent huge pages the region works as before.
  madvise(base, bytes, MADV_HUGEPAGE);
#endif
  return base;
#else
  // Alignment equal to the size keeps Free's address masking valid on this path too.
  void* p = std::aligned_alloc(bytes, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
#endif
}

void UnmapRegion(std::byte* base, std::size_t bytes) {
#if defined(__linux__) && !defined(SIMDEX_POOL_FROM_HEAP)
  munmap(base, bytes);
#else
  (void)bytes;
  std::free(base);
#endif
}

}  // namespace

BlockPool::BlockPool(std::size_t blockBytes)
    : blockBytes_(blockBytes), perRegion_(kRegionBytes / blockBytes) {
  // A block must hold the free-list link; 16384-byte blocks give 128 per region.
  SIMDEX_ASSERT(blockBytes >= sizeof(void*) && perRegion_ >= 1 && kRegionBytes % blockBytes == 0,
                "block size divides the region");
}

BlockPool::~BlockPool() {
  for (auto& [key, region] : regions_) UnmapRegion(region.base, kRegionBytes);
}

BlockPool& BlockPool::PageImages() {
  // Leaked on purpose so that blocks freed during static destruction still find their pool.
  static BlockPool* pool = new BlockPool(16384);  // never destroyed: see the header
  return *pool;
}

std::size_t BlockPool::Regions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return regions_.size();
}

BlockPool::Region& BlockPool::NewRegionLocked() {
  std::byte* base = MapRegion(kRegionBytes);
  const auto key = reinterpret_cast<std::uintptr_t>(base);
  // The key is the base address, the same value Free computes by masking.
  Region& region = regions_[key];
  region.base = base;
  region.listed = true;
  available_.push_back(key);
  return region;
}

void* BlockPool::Allocate() {
#ifdef SIMDEX_POOL_FROM_HEAP
  return ::operator new(blockBytes_);
#else
  std::lock_guard<std::mutex> lock(mutex_);
  Region* region = nullptr;
  if (available_.empty()) {
    region = &NewRegionLocked();
  } else {
    region = &regions_.at(available_.back());
  }
  void* block = nullptr;
  if (region->freeHead != nullptr) {
    block = region->freeHead;
    void* next = nullptr;
    // The next free block's address is stored in the block's first pointer-sized bytes.
    std::memcpy(&next, block, sizeof next);
    region->freeHead = next;
  } else {
    // Bump carving, used only while the free list is empty: carved 3 with 16384-byte blocks gives
    // offset 49152.
    block = region->base + region->carved * blockBytes_;
    ++region->carved;
  }
  ++region->used;
  // The region in use is always available_'s back, either just pushed or taken from there, so
  // pop_back removes exactly it.
  if (region->used == perRegion_) {
    region->listed = false;
    available_.pop_back();
  }
  return block;
#endif
}

void BlockPool::Free(void* block) noexcept {
  if (block == nullptr) return;
#ifdef SIMDEX_POOL_FROM_HEAP
  ::operator delete(block);
#else
  std::lock_guard<std::mutex> lock(mutex_);
  // Works because kRegionBytes is a power of two: block 0x7f0000234000 gives key 0x7f0000200000.
  const auto key = reinterpret_cast<std::uintptr_t>(block) & ~(kRegionBytes - 1);
  auto it = regions_.find(key);
  SIMDEX_ASSERT(it != regions_.end(), "block of this pool");
  Region& region = it->second;
  std::memcpy(block, &region.freeHead, sizeof region.freeHead);
  region.freeHead = block;
  --region.used;
  if (!region.listed) {
    region.listed = true;
    available_.push_back(key);
  }
  // The freed region is listed now, so a size above 1 means another region with space remains
  // after the release.
  if (region.used == 0 && available_.size() > 1) ReleaseLocked(key);
#endif
}

void BlockPool::ReleaseLocked(std::uintptr_t key) {
  auto it = regions_.find(key);
  // Linear search; available_ holds at most one entry per region.
  available_.erase(std::find(available_.begin(), available_.end(), key));
  UnmapRegion(it->second.base, kRegionBytes);
  regions_.erase(it);
}

}  // namespace simdex

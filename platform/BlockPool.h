#pragma once
// Fixed-size memory blocks carved from 2 MiB regions that the kernel is asked
// to back by huge pages. A search walks hundreds of cached 16 KiB page
// images scattered over the heap; on 4 KiB pages nearly every first touch of
// one is a TLB miss, which cost more than the search's own work. Blocks from
// one region share one TLB entry.
//
// Thread-safe. A region is given back to the system once none of its blocks
// is in use (one spare region is kept, so a block freed and taken again does
// not map and unmap a region each time). Under AddressSanitizer blocks come
// from the ordinary heap, so overruns are still caught.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace simdex {

class BlockPool {
 public:
  // Bytes of one region; a block must divide it.
  static constexpr std::size_t kRegionBytes = std::size_t{2} << 20;

  explicit BlockPool(std::size_t blockBytes);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  std::size_t BlockBytes() const { return blockBytes_; }
  // A block of BlockBytes() bytes; throws std::bad_alloc when the system has
  // no memory.
  void* Allocate();
  // Returns a block from Allocate.
  void Free(void* block) noexcept;
  // Regions currently held (for tests).
  std::size_t Regions() const;

  // The pool of 16384-byte page images; never destroyed (images may be
  // released during static destruction).
  static BlockPool& PageImages();

 private:
  struct Region {
    std::byte* base = nullptr;
    void* freeHead = nullptr;  // blocks given back, linked through their first bytes
    std::size_t carved = 0;    // blocks handed out at least once (bump pointer)
    std::size_t used = 0;
    bool listed = false;  // in available_
  };

  Region& NewRegionLocked();
  void ReleaseLocked(std::uintptr_t key);

  const std::size_t blockBytes_;
  const std::size_t perRegion_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uintptr_t, Region> regions_;  // by base address
  std::vector<std::uintptr_t> available_;               // regions with a free block
};

}  // namespace simdex

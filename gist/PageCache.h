#pragma once
// A bounded cache of page images, shared by every page file of this process
// that has the same underlying file open (threads searching one index each
// through their own tree share it). Images are immutable once cached: a
// reader holds a reference to the image it got and reads it without a copy
// and without a lock, while a writer replaces the image of a page by a new
// one. Eviction is by the clock rule over the cached pages; an evicted image
// lives on until its last reader lets go, so the cache itself never holds
// more than its capacity.
//
// The cache lives while some page file has the file open; the last close
// drops it, so a file reopened later (perhaps changed by someone else in the
// meantime) starts cold. Changes made by other processes while it lives are
// noticed through the file's change stamp (Revalidate).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "gist/PageImage.h"

namespace simdex {

class PageCache {
 public:
  static constexpr std::size_t kPageBytes = 16384;
  using Image = PageImage;  // kPageBytes long
  using ImageRef = PageHold;

  // Capacity in pages (0 disables the cache: Find never hits, Put keeps
  // nothing).
  explicit PageCache(std::size_t capacityPages);
  PageCache(const PageCache&) = delete;
  PageCache& operator=(const PageCache&) = delete;

  // The cache of the file identified by identity (see File::Identity),
  // created with the default capacity when none lives.
  static std::shared_ptr<PageCache> ForFile(const std::string& identity);
  // Capacity in bytes of caches created from now on. The initial default is
  // 256 MiB, or the value of the environment variable SIMDEX_PAGE_CACHE_MB
  // (a whole number of MiB; 0 turns the cache off).
  static void SetDefaultCapacityBytes(std::size_t bytes);
  static std::size_t DefaultCapacityBytes();

  // The image of page, or none.
  ImageRef Find(std::int32_t page);
  // Asks the processor to fetch the bytes of page's image at offsets, when
  // the page is cached (a hint: nothing is read, and the image may be
  // replaced meanwhile). Does not count as a use of the page.
  void Prefetch(std::int32_t page, std::span<const std::uint32_t> offsets) const;
  // Caches image as page's content, replacing what was there.
  void Put(std::int32_t page, ImageRef image);
  // Forgets page (after a failed write: its content on disk is unknown).
  void Erase(std::int32_t page);
  // Forgets everything.
  void Clear();
  // Clears the cache when stamp differs from the one last seen, then keeps
  // stamp. A stamp of 0 (unknown) always clears.
  void Revalidate(std::uint64_t stamp);
  // Takes stamp as the current one without clearing (after our own writes).
  void Acknowledge(std::uint64_t stamp);

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const;

 private:
  struct Slot {
    Slot() = default;
    // Moved only while the cache is held exclusively (the vector grows).
    Slot(Slot&& other) noexcept
        : image(std::move(other.image)),
          referenced(other.referenced.load(std::memory_order_relaxed)) {}
    ImageRef image;
    // Set by readers, who share the cache's lock: atomic.
    std::atomic<bool> referenced{false};
  };
  void EvictOneLocked();

  const std::size_t capacity_;
  // Lookups share it (several threads search at once); changes hold it
  // alone.
  mutable std::shared_mutex mutex_;
  std::vector<Slot> slots_;  // indexed by page number
  std::size_t used_ = 0;
  std::size_t hand_ = 0;  // the clock hand
  std::uint64_t stamp_ = 0;
};

}  // namespace simdex

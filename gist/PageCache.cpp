/*
 * Keeps one shared PageCache per file identity in a process-wide registry of weak pointers, so a
 * cache lives only while some holder keeps a shared_ptr to it. Images sit in a vector indexed by
 * page number and guarded by a shared_mutex. Find and Prefetch take the lock shared and at most
 * set a per-slot atomic reference mark, while Put, Erase, Clear, Revalidate and Acknowledge take
 * it exclusively. When Put fills a new slot while the cache is full, EvictOneLocked's clock hand
 * clears marks until it finds an unmarked image to drop.
 */
#include "gist/PageCache.h"

#include <cstdlib>
#include <map>
#include <string>

namespace simdex {
namespace {

// 256 MiB: the whole tree of a few hundred thousand 45-number vectors, and a
// small share of a machine's memory.
constexpr std::size_t kDefaultBytes = std::size_t{256} << 20;

// An unset or empty variable, one that is not a whole number, or one above 2^30 MiB keeps 256 MiB;
// 0 gives capacity 0. Example: "64" gives 64 << 20 = 67108864 bytes.
std::size_t InitialDefault() {
  const char* text = std::getenv("SIMDEX_PAGE_CACHE_MB");
  if (text == nullptr || *text == '\0') return kDefaultBytes;
  char* end = nullptr;
  const unsigned long long mb = std::strtoull(text, &end, 10);
  // A value that is not a whole number keeps the default rather than
  // silently turning the cache off.
  if (end == text || *end != '\0' || mb > (std::size_t{1} << 30)) return kDefaultBytes;
  return static_cast<std::size_t>(mb) << 20;
}

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<PageCache>> caches;
  std::atomic<std::size_t> defaultBytes{InitialDefault()};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry();  // never destroyed: used until exit
  return *registry;
}

}  // namespace

PageCache::PageCache(std::size_t capacityPages) : capacity_(capacityPages) {}

std::shared_ptr<PageCache> PageCache::ForFile(const std::string& identity) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // operator[] creates an empty entry for a new identity; lock() is null both for that and for a
  // cache whose last holder let go. In either case a fresh cache replaces it, with the default of
  // 256 MiB giving 16384 pages.
  std::weak_ptr<PageCache>& entry = r.caches[identity];
  std::shared_ptr<PageCache> cache = entry.lock();
  if (!cache) {
    cache = std::make_shared<PageCache>(r.defaultBytes.load() / kPageBytes);
    entry = cache;
  }
  // Drop the names of caches no page file holds any more.
  for (auto it = r.caches.begin(); it != r.caches.end();) {
    if (it->second.expired()) {
      it = r.caches.erase(it);
    } else {
      ++it;
    }
  }
  return cache;
}

void PageCache::SetDefaultCapacityBytes(std::size_t bytes) {
  TheRegistry().defaultBytes.store(bytes);
}

std::size_t PageCache::DefaultCapacityBytes() { return TheRegistry().defaultBytes.load(); }

PageCache::ImageRef PageCache::Find(std::int32_t page) {
  if (page < 0) return nullptr;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto i = static_cast<std::size_t>(page);
  if (i >= slots_.size() || !slots_[i].image) return nullptr;
  // Only worth a write when not set yet: the line stays shared otherwise.
  if (!slots_[i].referenced.load(std::memory_order_relaxed)) {
    slots_[i].referenced.store(true, std::memory_order_relaxed);
  }
  return slots_[i].image;
}

void PageCache::Prefetch(std::int32_t page, std::span<const std::uint32_t> offsets) const {
  if (page < 0) return;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto i = static_cast<std::size_t>(page);
  if (i >= slots_.size() || !slots_[i].image) return;
  const PageImage& image = *slots_[i].image;
  for (std::uint32_t offset : offsets) {
    if (offset < image.size()) __builtin_prefetch(image.data() + offset);
  }
}

void PageCache::Put(std::int32_t page, ImageRef image) {
  // Replacing an image that is already cached neither evicts nor changes used_; only filling a new
  // slot can reach capacity.
  if (page < 0 || capacity_ == 0 || !image) return;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  const auto i = static_cast<std::size_t>(page);
  // slots_ grows to the highest page number ever put; Slot's move constructor lets the vector
  // reallocate under the exclusive lock.
  if (i >= slots_.size()) slots_.resize(i + 1);
  if (!slots_[i].image) {
    if (used_ >= capacity_) EvictOneLocked();
    ++used_;
  }
  slots_[i].image = std::move(image);
  // A new image starts unmarked, so it is evicted on the clock's next pass unless a Find reaches
  // it first.
  slots_[i].referenced.store(false, std::memory_order_relaxed);
}

void PageCache::Erase(std::int32_t page) {
  if (page < 0) return;
  std::lock_guard<std::shared_mutex> lock(mutex_);
  const auto i = static_cast<std::size_t>(page);
  if (i >= slots_.size() || !slots_[i].image) return;
  slots_[i].image.reset();
  --used_;
}

void PageCache::Clear() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  slots_.clear();
  used_ = 0;
  hand_ = 0;
}

void PageCache::Revalidate(std::uint64_t stamp) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  // A nonzero stamp equal to the last one keeps everything; 0 or a different stamp drops all
  // slots.
  if (stamp != 0 && stamp == stamp_) return;
  slots_.clear();
  used_ = 0;
  hand_ = 0;
  stamp_ = stamp;
}

void PageCache::Acknowledge(std::uint64_t stamp) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  stamp_ = stamp;
}

std::size_t PageCache::Size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return used_;
}

void PageCache::EvictOneLocked() {
  // Two turns of the clock at most: the first clears every reference mark.
  const std::size_t n = slots_.size();
  // Up to 2n+1 steps: one full turn clears every mark and the next finds an unmarked image.
  // Example: slots 0 and 1 both marked and hand at 0: clear 0, clear 1, evict 0.
  for (std::size_t step = 0; step < 2 * n + 1 && n > 0; ++step) {
    Slot& slot = slots_[hand_];
    // The hand moves past the slot it inspects, so the next eviction starts after it.
    hand_ = (hand_ + 1) % n;
    if (!slot.image) continue;
    if (slot.referenced.load(std::memory_order_relaxed)) {
      slot.referenced.store(false, std::memory_order_relaxed);
      continue;
    }
    slot.image.reset();
    --used_;
    return;
  }
}

}  // namespace simdex

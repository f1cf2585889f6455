#pragma once
// The page store seen by the tree: whole pages addressed by number, page
// allocation, and an open flag. PageFile is the store of this system; tests
// may supply others.
//
// Every operation except IsFileOpen and GetPageSize needs an open store and
// answers FailedPrecondition, doing nothing, on a closed one (AllocatePage then
// yields page 0, which is never a node page).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gist/PageImage.h"
#include "platform/Status.h"

namespace simdex {

class PageStore {
 public:
  virtual ~PageStore() = default;
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;

  // Makes a new store file called name and opens it. An existing file is left
  // untouched (AlreadyExists). Does nothing on an open store.
  [[nodiscard]] virtual Status CreateNew(const std::string& name) = 0;
  // Opens an existing store file after checking its header. Does nothing on an
  // open store.
  [[nodiscard]] virtual Status OpenExisting(const std::string& name) = 0;
  // Closes the store if it is open.
  virtual void CloseFile() = 0;
  // Reads page into buffer (GetPageSize bytes, owned by the caller). A page
  // that the file does not hold in full is an error (Corruption): the bytes
  // that did arrive are at the front of buffer, the rest is left as it was.
  [[nodiscard]] virtual Status ReadPage(std::int32_t page, std::span<std::byte> buffer) = 0;
  // ReadPage without a copy where the store can: *view receives the page's
  // bytes, either an image held in *hold (shared, read-only) or scratch
  // (GetPageSize bytes of the caller's) filled by a read. Counts and errors
  // as ReadPage; on an error *view is empty.
  [[nodiscard]] virtual Status ReadPageView(std::int32_t page, std::span<std::byte> scratch,
                                            std::span<const std::byte>* view,
                                            PageHold* hold) {
    hold->reset();
    *view = {};
    SIMDEX_RETURN_IF_ERROR(ReadPage(page, scratch));
    *view = scratch;
    return Status::OK();
  }
  // A hint that page will be read soon, and of it chiefly the bytes at
  // offsets: a store that keeps pages in memory may have the processor fetch
  // them. Nothing is read or counted.
  virtual void PrefetchPage(std::int32_t page, std::span<const std::uint32_t> offsets) const {
    (void)page;
    (void)offsets;
  }
  // Called by the tree before each operation: a store that keeps pages
  // drops those someone else may have changed since.
  virtual void Revalidate() {}
  // Called by the tree, under its exclusive lock, once its own change is
  // committed: the pages kept are the file's pages now, so the next
  // operation may keep them unless someone else writes in between.
  virtual void AcknowledgeChanges() {}
  // Drops every kept page (after a change was undone or failed half way).
  virtual void ForgetPages() {}
  // Writes buffer (GetPageSize bytes) to page.
  [[nodiscard]] virtual Status WritePage(std::int32_t page, std::span<const std::byte> buffer) = 0;
  // Finds a page the caller may now use and stores its number in *page
  // (0 on failure).
  [[nodiscard]] virtual Status AllocatePage(std::int32_t* page) = 0;
  // Gives a page back for later allocation.
  [[nodiscard]] virtual Status FreePage(std::int32_t page) = 0;

  // Compaction (stores that cannot shrink answer NotSupported):
  // The number of pages the store holds, the header included.
  [[nodiscard]] virtual Status PageCount(std::int64_t* pages) {
    *pages = 0;
    return Status::NotSupported("the page store cannot count its pages");
  }
  // Empties the free list; its pages stay where they are, unused. Done first,
  // it keeps a compaction that stops half-way from leaving pages that are in
  // use on the list.
  [[nodiscard]] virtual Status ClearFreeList() {
    return Status::NotSupported("the page store cannot clear its free list");
  }
  // Cuts the store to its first `pages` pages. The caller vouches that no
  // page cut off is in use or on the free list.
  [[nodiscard]] virtual Status Truncate(std::int64_t pages) {
    (void)pages;
    return Status::NotSupported("the page store cannot shrink");
  }

  // Nonzero while the store is open.
  virtual int IsFileOpen() const { return isOpen_; }
  virtual std::int32_t GetPageSize() const = 0;

 protected:
  void SetOpen(bool open) { isOpen_ = open ? 1 : 0; }

 private:
  int isOpen_ = 0;
};

}  // namespace simdex

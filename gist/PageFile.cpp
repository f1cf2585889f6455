/*
 * Stores fixed-size pages in one file opened through a FileOpener, with page 0 as a header that
 * holds the magic text and the head of a free list threaded through freed pages. CreateNew and
 * OpenExisting write or check that header, mark the store open and join a PageCache shared by the
 * file's identity. Reads try the cache first and fall back to ReadFromFile, which fills the cache;
 * writes go to the file before they replace the cached image. AllocatePage pops the free list or
 * appends a zero page, and FreePage pushes onto it, both by rereading and rewriting the header
 * through ReadPage and WritePage. Revalidate, AcknowledgeChanges and ForgetPages pass the file's
 * commit stamp, or 0, to the cache.
 */
#include "gist/PageFile.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/Coding.h"
#include "platform/CostCounters.h"
#include "platform/PosixFile.h"

namespace simdex {
namespace {

// The array includes its terminating zero, so 15 bytes go to disk, and the free-list head begins
// right after that zero byte.
constexpr char kMagic[PageFile::kMagicLength + 1] = "GiST data file";
static_assert(sizeof(kMagic) == PageFile::kMagicLength + 1 && kMagic[14] == '\0');

// Widening to 64 bits before multiplying is what lets pages past 2 GiB work: page 131072 * 16384
// is 2^31, which overflows int32, while kMaxPage * 16384 stays below 2^45.
std::uint64_t PageOffset(std::int32_t page) {
  return static_cast<std::uint64_t>(page) * PageFile::kPageSize;
}

// The header must be at least kFreeListHeadOffset + 4 bytes long; every caller passes a whole-page
// scratch buffer, and the field is unaligned, hence the byte decode.
std::int32_t ReadFreeListHead(const std::vector<std::byte>& header) {
  return DecodeInt32(reinterpret_cast<const unsigned char*>(header.data()) +
                     PageFile::kFreeListHeadOffset);
}

void WriteFreeListHead(std::vector<std::byte>& header, std::int32_t head) {
  EncodeInt32(reinterpret_cast<unsigned char*>(header.data()) + PageFile::kFreeListHeadOffset,
              head);
}

std::string PageName(std::int32_t page) { return "page " + std::to_string(page); }

}  // namespace

PageFile::PageFile() : PageFile(PosixFile::Opener()) {}

PageFile::PageFile(FileOpener opener) : opener_(std::move(opener)) {}

PageFile::~PageFile() { CloseFile(); }

// On every failure the local file is dropped before it reaches file_, so the store stays closed.
Status PageFile::CreateNew(const std::string& name) {
  if (IsFileOpen()) return Status::FailedPrecondition("page file is already open");
  std::unique_ptr<File> file;
  // An existing file is never overwritten. The exclusive create below would
  // refuse it too; asking first keeps the answer the same for files we could
  // open but not create over.
  if (opener_(name, FileMode::kReadWrite, &file).ok()) {
    return Status::AlreadyExists("page file exists: " + name);
  }
  SIMDEX_RETURN_IF_ERROR(opener_(name, FileMode::kCreateExclusive, &file));
  // Every byte but the magic is zero, so a new file starts with freeListHead 0, an empty free
  // list.
  std::vector<std::byte> header(kPageSize);
  std::memcpy(header.data(), kMagic, kMagicLength);
  Status s = file->WriteAt(0, header);
  if (!s.ok()) return Status::IOError("cannot write the header of " + name + ": " + s.message());
  // file_ must be set before AttachCache, which reads its Identity.
  file_ = std::move(file);
  SetOpen(true);
  AttachCache();
  return Status::OK();
}

Status PageFile::OpenExisting(const std::string& name) {
  if (IsFileOpen()) return Status::FailedPrecondition("page file is already open");
  std::unique_ptr<File> file;
  SIMDEX_RETURN_IF_ERROR(opener_(name, FileMode::kReadWrite, &file));
  std::vector<std::byte> header(kPageSize);
  std::size_t got = 0;
  // A file shorter than the magic reads fewer bytes without failing; a 14-byte file gives got ==
  // 14, which the check below turns into Corruption.
  SIMDEX_RETURN_IF_ERROR(file->ReadAt(0, header, &got));
  if (got < static_cast<std::size_t>(kMagicLength) ||
      std::memcmp(header.data(), kMagic, kMagicLength) != 0) {
    return Status::Corruption("not a page file (bad magic): " + name);
  }
  file_ = std::move(file);
  SetOpen(true);
  AttachCache();
  return Status::OK();
}

void PageFile::AttachCache() {
  // Any cache from an earlier open is released first, so a file that cannot join one reads
  // straight from disk.
  cache_.reset();
  const std::string identity = file_->Identity();
  // A file without an identity, or a configured capacity below one page, gets no cache, and every
  // read then goes to the file.
  if (identity.empty() || PageCache::DefaultCapacityBytes() < PageCache::kPageBytes) return;
  // No check here: every tree operation starts with Revalidate.
  cache_ = PageCache::ForFile(identity);
}

void PageFile::Revalidate() {
  if (!file_) return;
  file_->Refresh();
  // Only a file that vouches for its stamp (every commit raises it, see
  // File::CommitStamp) lets the cache live from one operation to the next;
  // otherwise every operation that takes the index's lock afresh starts from
  // the file. (A stamp from the file's times alone has been seen to miss a
  // commit by a writer thread of this process.)
  if (cache_) cache_->Revalidate(file_->CommitStamp());
}

// Unlike Revalidate, this does not Refresh the file first; it only hands the cache the current
// stamp.
void PageFile::AcknowledgeChanges() {
  if (cache_ && file_) cache_->Acknowledge(file_->CommitStamp());
}

void PageFile::ForgetPages() {
  if (file_) file_->Refresh();
  // Refreshes the file as Revalidate does, but hands the cache 0 instead of the file's stamp.
  if (cache_) cache_->Revalidate(0);
}

void PageFile::CloseFile() {
  if (!IsFileOpen()) return;
  cache_.reset();
  file_.reset();
  SetOpen(false);
}

// The counter is bumped after the open check but before the argument checks, so refused reads on
// an open file still count, and reads on a closed one never do.
Status PageFile::BeginRead(std::int32_t page, std::size_t bufferSize) {
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  if (CostCounters* counters = ActiveCounters()) ++counters->pageReads;
  if (page < 0 || page > kMaxPage) return Status::InvalidArgument("no such " + PageName(page));
  if (bufferSize != static_cast<std::size_t>(kPageSize)) {
    return Status::InvalidArgument("page buffer is not one page long");
  }
  return Status::OK();
}

Status PageFile::ReadPage(std::int32_t page, std::span<std::byte> buffer) {
  SIMDEX_RETURN_IF_ERROR(BeginRead(page, buffer.size()));
  if (cache_) {
    if (PageCache::ImageRef image = cache_->Find(page)) {
      // The cached image is shared and const, so it is copied out and the caller may change its
      // buffer freely.
      std::memcpy(buffer.data(), image->data(), buffer.size());
      return Status::OK();
    }
  }
  SIMDEX_RETURN_IF_ERROR(ReadFromFile(page, buffer));
  // Only a full-length read gets here; a short read returned Corruption above, so a truncated page
  // is never cached.
  if (cache_)
    cache_->Put(page, std::make_shared<const PageCache::Image>(buffer));
  return Status::OK();
}

// view points into a cached image kept alive by hold, or into scratch when there is no cache; the
// caller must keep hold or scratch unchanged for as long as it uses view.
Status PageFile::ReadPageView(std::int32_t page, std::span<std::byte> scratch,
                              std::span<const std::byte>* view,
                              PageHold* hold) {
  *view = {};
  // Both outputs are cleared first, so any failure leaves an empty view and no hold.
  hold->reset();
  SIMDEX_RETURN_IF_ERROR(BeginRead(page, scratch.size()));
  if (cache_) {
    if (PageCache::ImageRef image = cache_->Find(page)) {
      *view = std::span<const std::byte>(image->data(), image->size());
      *hold = std::move(image);
      return Status::OK();
    }
  }
  SIMDEX_RETURN_IF_ERROR(ReadFromFile(page, scratch));
  if (cache_) {
    auto image = std::make_shared<const PageCache::Image>(scratch);
    cache_->Put(page, image);
    *view = std::span<const std::byte>(image->data(), image->size());
    *hold = std::move(image);
    return Status::OK();
  }
  *view = scratch;
  return Status::OK();
}

void PageFile::PrefetchPage(std::int32_t page, std::span<const std::uint32_t> offsets) const {
  if (cache_) cache_->Prefetch(page, offsets);
}

Status PageFile::ReadFromFile(std::int32_t page, std::span<std::byte> buffer) {
  if (CostCounters* counters = ActiveCounters()) ++counters->physicalReads;
  std::size_t got = 0;
  Status s = file_->ReadAt(PageOffset(page), buffer, &got);
  // A file below that checks its pages reports damage as Corruption.
  if (s.IsCorruption()) return Status::Corruption(PageName(page) + ": " + s.message());
  if (!s.ok()) return Status::IOError(PageName(page) + ": " + s.message());
  // For a file of 1.5 pages, reading page 1 gets 8192 bytes and fails here; the buffer beyond
  // those bytes keeps what it held.
  if (got != buffer.size()) {
    return Status::Corruption(PageName(page) + ": short read of " + std::to_string(got) +
                              " bytes (truncated file)");
  }
  return Status::OK();
}

Status PageFile::WritePage(std::int32_t page, std::span<const std::byte> buffer) {
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  if (CostCounters* counters = ActiveCounters()) ++counters->pageWrites;
  if (page < 0 || page > kMaxPage) return Status::InvalidArgument("no such " + PageName(page));
  if (buffer.size() != static_cast<std::size_t>(kPageSize)) {
    return Status::InvalidArgument("page buffer is not one page long");
  }
  Status s = file_->WriteAt(PageOffset(page), buffer);
  if (!s.ok()) {
    // What the file holds now is unknown: the next read must go to it.
    if (cache_) cache_->Erase(page);
    return Status::IOError(PageName(page) + ": " + s.message());
  }
  if (cache_) {
    cache_->Put(page, std::make_shared<const PageCache::Image>(buffer));
  }
  return Status::OK();
}

Status PageFile::AllocatePage(std::int32_t* page) {
  *page = 0;
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  std::vector<std::byte> scratch(kPageSize);
  SIMDEX_RETURN_IF_ERROR(ReadPage(0, scratch));
  std::int32_t head = ReadFreeListHead(scratch);
  if (head != 0) {
    // The head comes from disk: a page number outside the file is damage.
    if (head < 1 || head > kMaxPage) {
      return Status::Corruption("free list names " + PageName(head));
    }
    // The freed page holds the header as it should read once head is taken.
    SIMDEX_RETURN_IF_ERROR(ReadPage(head, scratch));
    SIMDEX_RETURN_IF_ERROR(WritePage(0, scratch));
    *page = head;
    return Status::OK();
  }
  std::uint64_t length = 0;
  SIMDEX_RETURN_IF_ERROR(file_->Size(&length));
  // The next page number comes from the length, so a length of 1.5 pages could not yield one.
  if (length % kPageSize != 0) {
    return Status::Corruption("page file length " + std::to_string(length) +
                              " is not a whole number of pages");
  }
  std::uint64_t next = length / kPageSize;
  // next reaches kMaxPage + 1 only when the file already holds 2^31 pages.
  if (next > static_cast<std::uint64_t>(kMaxPage)) {
    return Status::IOError("page file is full (" + std::to_string(std::int64_t{kMaxPage} + 1) +
                           " pages)");
  }
  std::vector<std::byte> zero(kPageSize);
  // Any image still cached under the new number would hide the zeroes appended below.
  if (cache_) cache_->Erase(static_cast<std::int32_t>(next));
  // Written straight to the file, not through WritePage, so the append is neither counted nor
  // cached.
  Status s = file_->WriteAt(length, zero);
  if (!s.ok()) return Status::IOError("cannot append a page: " + s.message());
  *page = static_cast<std::int32_t>(next);
  return Status::OK();
}

Status PageFile::PageCount(std::int64_t* pages) {
  *pages = 0;
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  std::uint64_t length = 0;
  SIMDEX_RETURN_IF_ERROR(file_->Size(&length));
  *pages = static_cast<std::int64_t>(length / kPageSize);
  return Status::OK();
}

Status PageFile::ClearFreeList() {
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  std::vector<std::byte> scratch(kPageSize);
  SIMDEX_RETURN_IF_ERROR(ReadPage(0, scratch));
  // An already empty list costs one read and no write.
  if (ReadFreeListHead(scratch) == 0) return Status::OK();
  WriteFreeListHead(scratch, 0);
  return WritePage(0, scratch);
}

Status PageFile::Truncate(std::int64_t pages) {
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  std::int64_t now = 0;
  SIMDEX_RETURN_IF_ERROR(PageCount(&now));
  // A file of 6 pages accepts 2 through 6; 1 would cut the root, and 7 would grow the file.
  if (pages < 2 || pages > now) {
    return Status::InvalidArgument("cannot cut a file of " + std::to_string(now) + " pages to " +
                                   std::to_string(pages));
  }
  SIMDEX_RETURN_IF_ERROR(file_->Truncate(static_cast<std::uint64_t>(pages) * kPageSize));
  // Pages cut off must not be served again should the file grow back.
  if (cache_) {
    // The whole cache is cleared, not just the pages cut off.
    cache_->Clear();
  }
  return Status::OK();
}

Status PageFile::FreePage(std::int32_t page) {
  if (!IsFileOpen()) return Status::FailedPrecondition("page file is not open");
  std::uint64_t length = 0;
  SIMDEX_RETURN_IF_ERROR(file_->Size(&length));
  // Freeing the header, or a page the file does not hold, would damage the
  // list; refuse before touching anything.
  if (page < 1 || page > kMaxPage || PageOffset(page) + kPageSize > length) {
    return Status::InvalidArgument("cannot free " + PageName(page));
  }
  std::vector<std::byte> scratch(kPageSize);
  SIMDEX_RETURN_IF_ERROR(ReadPage(0, scratch));
  std::int32_t oldHead = ReadFreeListHead(scratch);
  // The header is written first, naming page; then page receives the same header carrying the old
  // head, so a later AllocatePage that copies page back to 0 restores exactly the list as it was.
  WriteFreeListHead(scratch, page);
  SIMDEX_RETURN_IF_ERROR(WritePage(0, scratch));
  WriteFreeListHead(scratch, oldHead);
  return WritePage(page, scratch);
}

}  // namespace simdex

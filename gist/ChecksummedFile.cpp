/*
 * Wraps a page file so that every whole page read is checked against a CRC32C stored in a sidecar
 * file, and every whole-page write stores the new checksums after the pages. The object opens the
 * sidecar lazily and keeps it open. It caches how many pages the sidecar covers (covered_) and
 * whether every page has a checksum (complete_); Refresh forgets both. Complete fills in missing
 * checksums before a write, and BumpGeneration creates the sidecar if needed. The 64-bit
 * generation in the sidecar header is mixed with the page file's own change stamp to give
 * ChangeStamp and CommitStamp.
 */
#include "gist/ChecksummedFile.h"

#include <algorithm>
#include <cstring>

#include "platform/Coding.h"
#include "platform/Crc32c.h"

namespace simdex {
namespace {

constexpr char kMagic[9] = "SXCRC32C";

// Entries follow the 16-byte header at four bytes per page, so page 3's checksum is at byte 28.
std::uint64_t EntryOffset(std::uint64_t page) { return ChecksummedFile::kHeaderSize + 4 * page; }

}  // namespace

std::string ChecksummedFile::SidecarName(const std::string& pageFile) { return pageFile + ".crc"; }

Status ChecksummedFile::ReadGeneration(FileSystem& fs, const std::string& pageFile,
                                       std::uint64_t* generation) {
  *generation = 0;
  std::unique_ptr<File> sidecar;
  Status s = fs.Open(SidecarName(pageFile), FileMode::kReadWrite, &sidecar);
  if (s.IsNotFound()) return Status::OK();
  SIMDEX_RETURN_IF_ERROR(s);
  unsigned char header[kHeaderSize] = {};
  std::size_t got = 0;
  SIMDEX_RETURN_IF_ERROR(
      sidecar->ReadAt(0, std::as_writable_bytes(std::span<unsigned char>(header)), &got));
  // A sidecar whose header is short or lacks the magic reports generation 0, the same as having no
  // sidecar.
  if (got == kHeaderSize && std::memcmp(header, kMagic, 8) == 0) {
    *generation = DecodeFixed64(header + 8);
  }
  return Status::OK();
}

ChecksummedFile::ChecksummedFile(std::unique_ptr<File> base, std::shared_ptr<FileSystem> fs,
                                 const std::string& pageFile, std::int32_t pageSize)
    : base_(std::move(base)),
      fs_(std::move(fs)),
      pageFile_(pageFile),
      sidecarName_(SidecarName(pageFile)),
      pageSize_(pageSize) {}

Status ChecksummedFile::OpenSidecar(bool create) {
  // Once opened, the sidecar stays open for the object's life and is reused by every later call.
  if (sidecar_) return Status::OK();
  Status s = fs_->Open(sidecarName_, FileMode::kReadWrite, &sidecar_);
  if (s.IsNotFound() && create) {
    s = fs_->Open(sidecarName_, FileMode::kCreateExclusive, &sidecar_);
    // Another writer cannot be at work (we hold the exclusive lock), but a
    // file that appeared in between is as good.
    if (s.code() == Status::Code::kAlreadyExists) {
      s = fs_->Open(sidecarName_, FileMode::kReadWrite, &sidecar_);
    }
  }
  // A missing sidecar is not an error: sidecar_ stays null and callers test it.
  if (s.IsNotFound()) return Status::OK();
  return s;
}

Status ChecksummedFile::CoveredPages(std::uint64_t* pages) {
  *pages = 0;
  if (!sidecar_) return Status::OK();
  if (covered_ != kUnknown) {
    *pages = covered_;
    return Status::OK();
  }
  std::uint64_t size = 0;
  SIMDEX_RETURN_IF_ERROR(sidecar_->Size(&size));
  // A trailing partial entry does not count: a 30-byte sidecar covers (30 - 16) / 4 = 3 pages, and
  // one shorter than the header covers none.
  if (size >= kHeaderSize) *pages = (size - kHeaderSize) / 4;
  covered_ = *pages;
  return Status::OK();
}

void ChecksummedFile::Refresh() {
  complete_ = false;
  covered_ = kUnknown;
}

Status ChecksummedFile::ReadAt(std::uint64_t offset, std::span<std::byte> out,
                               std::size_t* bytesRead) {
  SIMDEX_RETURN_IF_ERROR(base_->ReadAt(offset, out, bytesRead));
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);
  // Only whole pages carry a checksum.
  const std::uint64_t first = (offset + page - 1) / page;
  const std::uint64_t end = (offset + *bytesRead) / page;
  if (first >= end) return Status::OK();
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(false));
  std::uint64_t covered = 0;
  SIMDEX_RETURN_IF_ERROR(CoveredPages(&covered));
  // Pages past the sidecar's coverage have no checksum yet and are passed through as read.
  const std::uint64_t last = std::min(end, covered);
  if (first >= last) return Status::OK();
  std::vector<unsigned char> entries(static_cast<std::size_t>(4 * (last - first)));
  std::size_t got = 0;
  SIMDEX_RETURN_IF_ERROR(
      sidecar_->ReadAt(EntryOffset(first), std::as_writable_bytes(std::span(entries)), &got));
  // Stops at what the sidecar read returned, so a short sidecar only checks the entries that
  // arrived.
  for (std::uint64_t p = first; p < last && 4 * (p - first) + 4 <= got; ++p) {
    const std::uint32_t stored = DecodeFixed32(entries.data() + 4 * (p - first));
    const std::uint32_t actual =
        Crc32c(out.subspan(static_cast<std::size_t>(p * page - offset), pageSize_));
    if (stored != actual) {
      return Status::Corruption("page " + std::to_string(p) + " of " + pageFile_ +
                                " does not match its checksum (damaged on disk)");
    }
  }
  return Status::OK();
}

Status ChecksummedFile::Complete(bool create) {
  // complete_ is trusted only while the sidecar is open.
  if (complete_ && sidecar_) return Status::OK();
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(create));
  if (!sidecar_) return Status::OK();
  covered_ = kUnknown;
  std::uint64_t sidecarSize = 0;
  SIMDEX_RETURN_IF_ERROR(sidecar_->Size(&sidecarSize));
  // A sidecar shorter than its header gets a fresh header with magic and generation 0, and is
  // treated as covering no pages.
  if (sidecarSize < kHeaderSize) {
    unsigned char header[kHeaderSize] = {};
    std::memcpy(header, kMagic, 8);
    SIMDEX_RETURN_IF_ERROR(sidecar_->WriteAt(0, std::as_bytes(std::span(header))));
    sidecarSize = kHeaderSize;
  }
  const std::uint64_t covered = (sidecarSize - kHeaderSize) / 4;
  std::uint64_t size = 0;
  SIMDEX_RETURN_IF_ERROR(base_->Size(&size));
  // A trailing partial page of the page file gets no checksum.
  const std::uint64_t pages = size / static_cast<std::uint64_t>(pageSize_);
  if (covered >= pages) {
    complete_ = true;
    covered_ = covered;
    return Status::OK();
  }
  std::vector<std::byte> buffer(static_cast<std::size_t>(pageSize_));
  std::vector<unsigned char> entries;
  for (std::uint64_t p = covered; p < pages; ++p) {
    std::size_t got = 0;
    SIMDEX_RETURN_IF_ERROR(base_->ReadAt(p * pageSize_, buffer, &got));
    // A page below the file's size that reads short means the file shrank underneath.
    if (got != buffer.size()) return Status::Corruption(pageFile_ + " changed its length");
    unsigned char entry[4];
    EncodeFixed32(entry, Crc32c(buffer));
    entries.insert(entries.end(), entry, entry + 4);
  }
  // All missing entries are written in one call, starting at the first uncovered slot.
  SIMDEX_RETURN_IF_ERROR(sidecar_->WriteAt(EntryOffset(covered), std::as_bytes(std::span(entries))));
  complete_ = true;
  covered_ = pages;
  return Status::OK();
}

Status ChecksummedFile::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);
  // With 4096-byte pages, offset 4096 with 8192 bytes is accepted; offset 100 or 5000 bytes is
  // refused.
  if (offset % page != 0 || data.size() % page != 0) {
    return Status::InvalidArgument("checksummed writes must be whole pages");
  }
  // Filling earlier gaps first keeps the sidecar free of holes before the new entries; after the
  // first call complete_ makes this cheap.
  SIMDEX_RETURN_IF_ERROR(Complete(false));
  Status s = base_->WriteAt(offset, data);
  if (!s.ok()) {
    // The file may have grown by part of the data.
    Refresh();
    return s;
  }
  // Without a sidecar yet, the next generation bump makes it from the pages.
  if (!sidecar_) return Status::OK();
  // Checksums are computed from the data being written, not re-read from the file.
  std::vector<unsigned char> entries(data.size() / page * 4);
  for (std::size_t i = 0; i < data.size() / page; ++i) {
    EncodeFixed32(entries.data() + 4 * i, Crc32c(data.subspan(i * page, page)));
  }
  s = sidecar_->WriteAt(EntryOffset(offset / page), std::as_bytes(std::span(entries)));
  if (!s.ok()) {
    Refresh();
    return s;
  }
  const std::uint64_t end = (offset + data.size()) / page;
  // A write inside the covered range leaves covered_ unchanged; an unknown count stays unknown.
  if (covered_ != kUnknown && end > covered_) covered_ = end;
  return Status::OK();
}

Status ChecksummedFile::Sync() {
  SIMDEX_RETURN_IF_ERROR(base_->Sync());
  if (sidecar_) SIMDEX_RETURN_IF_ERROR(sidecar_->Sync());
  return Status::OK();
}

Status ChecksummedFile::Truncate(std::uint64_t size) {
  // Refresh comes first so CoveredPages reads the sidecar's real length.
  Refresh();
  SIMDEX_RETURN_IF_ERROR(base_->Truncate(size));
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(false));
  std::uint64_t covered = 0;
  SIMDEX_RETURN_IF_ERROR(CoveredPages(&covered));
  const std::uint64_t pages = size / static_cast<std::uint64_t>(pageSize_);
  // Truncating to 2.5 pages keeps the entries for pages 0 and 1; covered_ is forgotten again
  // because the sidecar just shrank.
  if (covered > pages) {
    Refresh();
    SIMDEX_RETURN_IF_ERROR(sidecar_->Truncate(EntryOffset(pages)));
  }
  return Status::OK();
}

std::uint64_t ChecksummedFile::CommitStamp() const {
  std::uint64_t generation = 0;
  // Unlike ChangeStamp, a generation of 0 (no sidecar or an unreadable header) yields no commit
  // stamp.
  if (!ReadGeneration(*fs_, pageFile_, &generation).ok() || generation == 0) return 0;
  return MixedStamp(generation);
}

std::uint64_t ChecksummedFile::ChangeStamp() const {
  std::uint64_t generation = 0;
  if (!ReadGeneration(*fs_, pageFile_, &generation).ok()) return 0;
  return MixedStamp(generation);
}

std::uint64_t ChecksummedFile::MixedStamp(std::uint64_t generation) const {
  const std::uint64_t stamp = base_->ChangeStamp();
  if (stamp == 0) return 0;
  // Multiplying by an odd constant is a bijection modulo 2^64, so distinct stamp ^ generation
  // values stay distinct; 0 means unknown and is mapped to 1.
  const std::uint64_t mixed = (stamp ^ generation) * 1099511628211ull;
  return mixed == 0 ? 1 : mixed;
}

Status ChecksummedFile::BumpGeneration() {
  // Complete(true) guarantees the sidecar exists, so sidecar_ is non-null below.
  SIMDEX_RETURN_IF_ERROR(Complete(true));
  unsigned char header[kHeaderSize] = {};
  std::size_t got = 0;
  SIMDEX_RETURN_IF_ERROR(
      sidecar_->ReadAt(0, std::as_writable_bytes(std::span<unsigned char>(header)), &got));
  // A short header read counts as generation 0, so the first bump writes 1.
  std::uint64_t generation = got == kHeaderSize ? DecodeFixed64(header + 8) : 0;
  std::memcpy(header, kMagic, 8);
  EncodeFixed64(header + 8, generation + 1);
  return sidecar_->WriteAt(0, std::as_bytes(std::span(header)));
}

Status ChecksummedFile::BumpGenerationIfTracked() {
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(false));
  return sidecar_ ? BumpGeneration() : Status::OK();
}

Status ChecksummedFile::Rebuild() {
  Refresh();
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(true));
  std::uint64_t sidecarSize = 0;
  SIMDEX_RETURN_IF_ERROR(sidecar_->Size(&sidecarSize));
  // Cutting back to the header makes Complete recompute every checksum from page 0 while keeping
  // the generation, which is then raised.
  if (sidecarSize > kHeaderSize) SIMDEX_RETURN_IF_ERROR(sidecar_->Truncate(kHeaderSize));
  SIMDEX_RETURN_IF_ERROR(Complete(true));
  return BumpGeneration();
}

Status ChecksummedFile::VerifyAll(std::vector<std::int64_t>* bad, std::int64_t* unchecked) {
  bad->clear();
  *unchecked = 0;
  std::uint64_t size = 0;
  SIMDEX_RETURN_IF_ERROR(base_->Size(&size));
  const std::uint64_t pages = size / static_cast<std::uint64_t>(pageSize_);
  SIMDEX_RETURN_IF_ERROR(OpenSidecar(false));
  std::uint64_t covered = 0;
  SIMDEX_RETURN_IF_ERROR(CoveredPages(&covered));
  std::vector<std::byte> buffer(static_cast<std::size_t>(pageSize_));
  for (std::uint64_t p = 0; p < pages; ++p) {
    // Pages beyond the coverage are counted, not read.
    if (p >= covered) {
      ++*unchecked;
      continue;
    }
    std::size_t got = 0;
    // Goes through this class's ReadAt so the same check applies; Corruption marks the page as
    // bad, and any other error ends the scan.
    Status s = ReadAt(p * pageSize_, buffer, &got);
    if (s.IsCorruption()) {
      bad->push_back(static_cast<std::int64_t>(p));
    } else if (!s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

}  // namespace simdex

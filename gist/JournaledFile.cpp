/*
 * Makes a group of whole-page writes to a ChecksummedFile atomic through a rollback journal.
 * Between Begin and Commit, WriteAt keeps pages in held_ and stores in undo_ the prior held state
 * of each page, which lets RollbackToSavepoint undo writes made since the last Savepoint. While a
 * change is open, ReadAt and Size answer from the held pages and the grown length. Commit journals
 * the original images of the held pages that lie within the pre-change length, writes the pages in
 * runs, and then empties the journal; if a page write fails, it restores the originals itself. The
 * static Recover plays back a journal left behind by a crash and cuts off a partial last page.
 */
#include "gist/JournaledFile.h"

#include <algorithm>
#include <cstring>

#include "platform/Coding.h"
#include "platform/Crc32c.h"

namespace simdex {
namespace {

constexpr char kMagic[9] = "SXJOURNL";
constexpr std::size_t kHeaderSize = 32;

// The CRC of the four page-number bytes is the starting value for the image's CRC, so a change to
// either the number or the bytes fails the check.
std::uint32_t RecordCrc(const unsigned char* pageNumber, std::span<const std::byte> image) {
  return Crc32c(image, Crc32c(std::as_bytes(std::span(pageNumber, 4))));
}

// The existing journal is tried first, and a new one is created only on NotFound; any other
// failure of the first open is returned as it is.
Status OpenOrCreate(FileSystem& fs, const std::string& name, std::unique_ptr<File>* file) {
  Status s = fs.Open(name, FileMode::kReadWrite, file);
  if (s.IsNotFound()) s = fs.Open(name, FileMode::kCreateExclusive, file);
  return s;
}

}  // namespace

std::string JournaledFile::JournalName(const std::string& pageFile) {
  return pageFile + ".journal";
}

JournaledFile::JournaledFile(std::unique_ptr<ChecksummedFile> base, std::shared_ptr<FileSystem> fs,
                             const std::string& pageFile, std::int32_t pageSize, SyncMode sync,
                             std::shared_ptr<JournaledFile*> slot)
    : base_(std::move(base)),
      fs_(std::move(fs)),
      pageFile_(pageFile),
      journalName_(JournalName(pageFile)),
      pageSize_(pageSize),
      sync_(sync),
      slot_(std::move(slot)) {
  // Publishes this object through the shared slot.
  if (slot_) *slot_ = this;
}

JournaledFile::~JournaledFile() {
  // Clears the slot only while it still names this object, so a newer file that took the slot
  // keeps it.
  if (slot_ && *slot_ == this) *slot_ = nullptr;
}

// The base length becomes both the pre-change length, which Commit journals and Recover truncates
// back to, and the starting length that Size and ReadAt use.
Status JournaledFile::Begin() {
  if (inTransaction_) return Status::FailedPrecondition("a change of the index is already open");
  SIMDEX_RETURN_IF_ERROR(base_->Size(&originalSize_));
  size_ = originalSize_;
  held_.clear();
  undo_.clear();
  savepointSize_ = size_;
  inTransaction_ = true;
  return Status::OK();
}

// The generation is raised only when pages were held, because only then can a cache above hold
// images that are now dropped.
void JournaledFile::Rollback() {
  inTransaction_ = false;
  const bool held = !held_.empty();
  held_.clear();
  undo_.clear();
  if (held) Invalidate();
}

void JournaledFile::Invalidate() {
  // Best effort: when even this fails the file is failing, and the next
  // opener starts with a cold cache anyway.
  (void)base_->BumpGeneration();
}

// Clearing undo_ makes the current held pages the point to return to; WriteAt then records a
// page's prior state only on its first write after this.
void JournaledFile::Savepoint() {
  undo_.clear();
  savepointSize_ = size_;
}

void JournaledFile::RollbackToSavepoint() {
  // Each entry is the page's held image as of the savepoint, or none. Example: page 5 held as A at
  // the savepoint, then rewritten as B, and page 9 written for the first time: undo_ is {5: A, 9:
  // none}, so held_ returns to {5: A}.
  for (auto& [page, image] : undo_) {
    if (image) {
      held_[page] = std::move(*image);
    } else {
      held_.erase(page);
    }
  }
  const bool undone = !undo_.empty();
  undo_.clear();
  // Pages appended since the savepoint fall outside the length again.
  size_ = savepointSize_;
  if (undone) Invalidate();
}

Status JournaledFile::ReadAt(std::uint64_t offset, std::span<std::byte> out,
                             std::size_t* bytesRead) {
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);
  // Outside a change, or with nothing held, the base file alone has the content.
  if (!inTransaction_ || held_.empty()) return base_->ReadAt(offset, out, bytesRead);
  *bytesRead = 0;
  if (offset % page != 0) {
    // The two lower_bound calls are equal only when no held page numbered from offset/page to
    // (offset+size)/page exists. Example with 16384-byte pages: offset 100 and 200 bytes checks
    // pages 0 up to 0, that is, only page 0.
    if (held_.lower_bound(offset / page) != held_.lower_bound((offset + out.size()) / page + 1)) {
      return Status::NotSupported("unaligned read of a page written in this change");
    }
    return base_->ReadAt(offset, out, bytesRead);
  }
  // Page by page: held pages from memory, the others from the file.
  while (*bytesRead < out.size() && offset + *bytesRead < size_) {
    const std::uint64_t at = offset + *bytesRead;
    // Each step takes the least of one page, the rest of out and the rest of the file; an aligned
    // start keeps every step inside a single page.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>({page, out.size() - *bytesRead, size_ - at}));
    std::span<std::byte> part = out.subspan(*bytesRead, want);
    auto it = held_.find(at / page);
    if (it != held_.end()) {
      // Held pages are always a full page long, so the first want bytes are present.
      std::memcpy(part.data(), it->second.data(), want);
      *bytesRead += want;
      continue;
    }
    std::size_t got = 0;
    SIMDEX_RETURN_IF_ERROR(base_->ReadAt(at, part, &got));
    *bytesRead += got;
    // A short base read ends the loop and returns the count so far, as a read at end of file does.
    if (got < want) break;
  }
  return Status::OK();
}

Status JournaledFile::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
  if (!inTransaction_) {
    // A change outside a transaction raises the generation too, so that no
    // page cache keeps what it replaced (see File::CommitStamp).
    SIMDEX_RETURN_IF_ERROR(base_->WriteAt(offset, data));
    return base_->BumpGenerationIfTracked();
  }
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);
  // Pages are held whole so that reads and Commit copy images without merging. Example with
  // 16384-byte pages: 32768 bytes at offset 16384 hold pages 1 and 2.
  if (offset % page != 0 || data.size() % page != 0) {
    return Status::InvalidArgument("writes of a change must be whole pages");
  }
  for (std::size_t i = 0; i < data.size() / page; ++i) {
    const std::uint64_t p = offset / page + i;
    auto it = held_.find(p);
    // Only the first write since the savepoint records the prior state (nullopt: not held), so an
    // undo returns to the savepoint rather than to an intermediate write.
    if (undo_.count(p) == 0) {
      undo_[p] = it == held_.end() ? std::nullopt : std::optional<Page>(it->second);
    }
    auto part = data.subspan(i * page, page);
    held_[p].assign(part.begin(), part.end());
  }
  // size_ only grows: rewriting earlier pages leaves it as it is, while writing beyond the end
  // extends it.
  size_ = std::max<std::uint64_t>(size_, offset + data.size());
  return Status::OK();
}

Status JournaledFile::Size(std::uint64_t* size) {
  if (inTransaction_) {
    *size = size_;
    return Status::OK();
  }
  return base_->Size(size);
}

Status JournaledFile::Sync() {
  // Inside a change nothing has reached the file yet; Commit does its own syncing according to
  // sync_.
  if (inTransaction_) return Status::OK();
  return base_->Sync();
}

Status JournaledFile::Truncate(std::uint64_t size) {
  if (inTransaction_) return Status::NotSupported("cannot truncate inside a change");
  SIMDEX_RETURN_IF_ERROR(base_->Truncate(size));
  return base_->BumpGenerationIfTracked();
}

Status JournaledFile::Commit() {
  if (!inTransaction_) return Status::FailedPrecondition("no change of the index is open");
  // The change is closed before any I/O, so every return below, whether it succeeds or fails,
  // leaves the object outside a change with nothing held.
  inTransaction_ = false;
  undo_.clear();
  if (held_.empty()) return Status::OK();
  std::map<std::uint64_t, Page> held = std::move(held_);
  held_.clear();
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);

  // Neighbouring pages move in one transfer each way.
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t existing = 0;  // of its pages, those the file has now
  };
  std::vector<Run> runs;
  // Pages below pagesNow existed before the change and need their originals journaled; truncation
  // to originalSize_ undoes appended ones. Example: 3 pages originally, held pages 1, 2, 3, 4 and
  // 7: runs {1, 4, existing 2} and {7, 1, 0}, with 2 pages journaled.
  const std::uint64_t pagesNow = originalSize_ / page;
  std::uint64_t journaled = 0;
  for (const auto& entry : held) {
    const std::uint64_t p = entry.first;
    if (runs.empty() || runs.back().first + runs.back().count != p) runs.push_back({p, 0, 0});
    ++runs.back().count;
    if (p < pagesNow) {
      ++runs.back().existing;
      ++journaled;
    }
  }

  // The journal: header and the original of every page that exists now,
  // read straight into its records. The buffers stay for the next commit
  // (fresh megabytes at every commit cost page faults and zeroing).
  std::vector<unsigned char>& journal = journalBuffer_;
  // Each record holds 4 bytes of page number, the page itself and 4 bytes of CRC, hence 8 + page
  // bytes per journaled page after the header.
  journal.resize(static_cast<std::size_t>(kHeaderSize + journaled * (8 + page)));
  std::vector<std::pair<std::uint64_t, std::span<const std::byte>>> originals;
  originals.reserve(static_cast<std::size_t>(journaled));
  std::vector<std::byte>& buffer = runBuffer_;
  unsigned char* record = journal.data() + kHeaderSize;
  for (const auto& [first, count, existing] : runs) {
    // A run made only of appended pages has no originals.
    if (existing == 0) continue;
    // The existing pages of a run are its first ones, because a run is consecutive, so one read
    // from first covers all of them.
    buffer.resize(static_cast<std::size_t>(existing * page));
    std::size_t got = 0;
    // A page that fails its checksum is journaled as it is (the read fills
    // the whole run before checking): playing it back restores the damage,
    // not something worse.
    Status s = base_->ReadAt(first * page, buffer, &got);
    if (!s.ok() && !s.IsCorruption()) return s;
    // Fewer bytes means the file is now shorter than the length taken at Begin.
    if (got != buffer.size()) return Status::Corruption(pageFile_ + " changed its length");
    for (std::uint64_t i = 0; i < existing; ++i) {
      const std::span<const std::byte> image =
          std::span<const std::byte>(buffer).subspan(static_cast<std::size_t>(i * page),
                                                     static_cast<std::size_t>(page));
      EncodeFixed32(record, static_cast<std::uint32_t>(first + i));
      std::memcpy(record + 4, image.data(), image.size());
      EncodeFixed32(record + 4 + page, RecordCrc(record, image));
      // These spans point into journal, which is not resized again during this commit, so Restore
      // can write the images back from it.
      originals.emplace_back(first + i, std::as_bytes(std::span(record + 4, page)));
      record += 8 + page;
    }
  }
  // The header is filled last, once the record count is known; its CRC covers the 24 bytes before
  // it.
  std::memcpy(journal.data(), kMagic, 8);
  EncodeFixed64(journal.data() + 8, originalSize_);
  EncodeFixed32(journal.data() + 16, static_cast<std::uint32_t>(pageSize_));
  EncodeFixed32(journal.data() + 20, static_cast<std::uint32_t>(originals.size()));
  EncodeFixed32(journal.data() + 24, Crc32c(std::as_bytes(std::span(journal.data(), 24))));
  // The journal file is opened on the first commit and kept in journal_ for the later ones.
  Status s = journal_ ? Status::OK() : OpenOrCreate(*fs_, journalName_, &journal_);
  if (s.ok()) s = journal_->WriteAt(0, std::as_bytes(std::span(journal)));
  // Unless sync is off, the journal reaches disk before any page is overwritten.
  if (s.ok() && sync_ != SyncMode::kOff) s = journal_->Sync();
  if (!s.ok()) {
    // The page file is untouched; a journal that did get out describes it
    // as it still is.
    Invalidate();
    return Status::IOError("cannot write the journal " + journalName_ + ": " + s.message());
  }

  // next walks held in page order, which is also the order of runs and of pages within them, so
  // each run takes the next count images.
  auto next = held.begin();
  for (const Run& run : runs) {
    // A single page is written straight from its held vector. Longer runs are gathered into
    // runBuffer_ for one write each; reusing that buffer is possible because the originals live in
    // the journal buffer.
    if (run.count == 1) {
      s = base_->WriteAt(run.first * page, (next++)->second);
    } else {
      buffer.resize(static_cast<std::size_t>(run.count * page));
      for (std::uint64_t i = 0; i < run.count; ++i, ++next) {
        std::memcpy(buffer.data() + i * page, next->second.data(), static_cast<std::size_t>(page));
      }
      s = base_->WriteAt(run.first * page, buffer);
    }
    if (!s.ok()) break;
  }
  if (s.ok()) s = base_->BumpGeneration();
  if (s.ok() && sync_ != SyncMode::kOff) s = base_->Sync();
  if (!s.ok()) {
    // Any failure of the writes, the bump or the sync is undone here; only if the restore fails
    // too is the journal left for Recover.
    Status undone = Restore(originals);
    if (!undone.ok()) {
      return Status::IOError("cannot write " + pageFile_ + ": " + s.message() +
                             "; the change stays in " + journalName_ +
                             " and is undone when the index is next opened");
    }
    return Status::IOError("cannot write " + pageFile_ +
                           " (the change was undone): " + s.message());
  }
  // Until the journal is empty, Recover would roll this change back.
  s = journal_->Truncate(0);
  if (!s.ok()) {
    return Status::IOError("cannot empty the journal " + journalName_ + ": " + s.message() +
                           "; the change is undone when the index is next opened");
  }
  // Only kFull syncs the emptied journal; with kNormal a power loss can bring back the full
  // journal and roll back this change.
  if (sync_ == SyncMode::kFull) s = journal_->Sync();
  if (!s.ok()) {
    return Status::IOError("the change was made, but the emptied journal " + journalName_ +
                           " may not be on disk: " + s.message());
  }
  return Status::OK();
}

Status JournaledFile::Restore(
    const std::vector<std::pair<std::uint64_t, std::span<const std::byte>>>& originals) {
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize_);
  // The file is cut and synced before the journal is emptied, so the journal disappears only once
  // the restore is on disk.
  for (const auto& [p, image] : originals) SIMDEX_RETURN_IF_ERROR(base_->WriteAt(p * page, image));
  SIMDEX_RETURN_IF_ERROR(base_->Truncate(originalSize_));
  SIMDEX_RETURN_IF_ERROR(base_->BumpGeneration());
  SIMDEX_RETURN_IF_ERROR(base_->Sync());
  SIMDEX_RETURN_IF_ERROR(journal_->Truncate(0));
  return journal_->Sync();
}

// A failure to open or size either file counts as nothing to recover. Example: a 40000-byte page
// file with 16384-byte pages ends in 7232 bytes of a partial page, so the result is true.
bool JournaledFile::NeedsRecovery(FileSystem& fs, const std::string& pageFile,
                                  std::int32_t pageSize) {
  std::unique_ptr<File> file;
  std::uint64_t size = 0;
  if (fs.Open(JournalName(pageFile), FileMode::kReadWrite, &file).ok() && file->Size(&size).ok() &&
      size > 0) {
    return true;
  }
  return fs.Open(pageFile, FileMode::kReadWrite, &file).ok() && file->Size(&size).ok() &&
         size % static_cast<std::uint64_t>(pageSize) != 0;
}

Status JournaledFile::Recover(FileSystem& fs, const std::string& pageFile, std::int32_t pageSize,
                              std::string* what) {
  what->clear();
  const std::uint64_t page = static_cast<std::uint64_t>(pageSize);
  std::unique_ptr<File> raw;
  SIMDEX_RETURN_IF_ERROR(fs.Open(pageFile, FileMode::kReadWrite, &raw));
  // The no-op deleter lets the wrapper use fs without ever deleting it.
  auto base = std::make_unique<ChecksummedFile>(
      std::move(raw), std::shared_ptr<FileSystem>(&fs, [](FileSystem*) {}), pageFile, pageSize);
  std::uint64_t size = 0;
  SIMDEX_RETURN_IF_ERROR(base->Size(&size));
  // Rounds down to whole pages: with 16384-byte pages, 40000 bytes keeps 32768.
  std::uint64_t keep = size / page * page;

  std::unique_ptr<File> journal;
  std::uint64_t journalSize = 0;
  const std::string journalName = JournalName(pageFile);
  Status s = fs.Open(journalName, FileMode::kReadWrite, &journal);
  // A missing journal is normal and leaves only the partial-page check.
  if (!s.ok() && !s.IsNotFound()) return s;
  if (journal) SIMDEX_RETURN_IF_ERROR(journal->Size(&journalSize));
  if (journalSize > 0) {
    unsigned char header[kHeaderSize] = {};
    std::size_t got = 0;
    SIMDEX_RETURN_IF_ERROR(
        journal->ReadAt(0, std::as_writable_bytes(std::span<unsigned char>(header)), &got));
    // A journal without a sound header was cut short before it was synced,
    // which is before the page file was touched: nothing to play back.
    if (got == kHeaderSize && std::memcmp(header, kMagic, 8) == 0 &&
        DecodeFixed32(header + 24) == Crc32c(std::as_bytes(std::span(header, 24))) &&
        DecodeFixed32(header + 16) == page) {
      // From here on, keep is the recorded pre-change length.
      const std::uint64_t originalSize = DecodeFixed64(header + 8);
      const std::uint32_t records = DecodeFixed32(header + 20);
      std::vector<unsigned char> record(static_cast<std::size_t>(8 + page));
      std::uint32_t played = 0;
      // Records are played in order; the first one that is short, fails its CRC or names a page
      // beyond originalSize stops playback, and the records after it are ignored.
      for (std::uint32_t i = 0; i < records; ++i) {
        SIMDEX_RETURN_IF_ERROR(journal->ReadAt(kHeaderSize + i * (8 + page),
                                               std::as_writable_bytes(std::span(record)), &got));
        if (got != record.size()) break;
        auto image = std::as_bytes(std::span(record.data() + 4, page));
        const std::uint64_t p = DecodeFixed32(record.data());
        if (DecodeFixed32(record.data() + 4 + page) != RecordCrc(record.data(), image) ||
            (p + 1) * page > originalSize) {
          break;
        }
        SIMDEX_RETURN_IF_ERROR(base->WriteAt(p * page, image));
        ++played;
      }
      // Appended pages are cut off even when no record was played.
      keep = originalSize;
      *what = "rolled back an interrupted change (" + std::to_string(played) + " pages)";
    }
  }
  // The file is truncated, bumped and synced only when something changed: a shorter length or a
  // played journal.
  if (keep != size || !what->empty()) {
    SIMDEX_RETURN_IF_ERROR(base->Truncate(keep));
    if (what->empty()) {
      *what = "cut a partial page of " + std::to_string(size - keep) + " bytes off the end";
    }
    SIMDEX_RETURN_IF_ERROR(base->BumpGeneration());
    SIMDEX_RETURN_IF_ERROR(base->Sync());
  }
  // The journal is emptied only after the page file is synced, so a crash before this point plays
  // it again next time, which writes the same originals.
  if (journalSize > 0) {
    SIMDEX_RETURN_IF_ERROR(journal->Truncate(0));
    SIMDEX_RETURN_IF_ERROR(journal->Sync());
  }
  return Status::OK();
}

}  // namespace simdex

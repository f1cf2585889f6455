#pragma once
// Atomic changes of a page file through a rollback journal
// ("<page file>.journal"). Between Begin and Commit, page writes are held in
// memory (reads see them); Commit first writes the original image of every
// page it will overwrite, and the file's original length, to the journal and
// syncs it, then writes the pages and syncs them, then empties the journal.
// A crash at any point leaves either the page file untouched or a complete
// journal, which Recover plays back: the file returns to its state before the
// change. Pages appended by the change are cut off again, and with them a
// partial page at the end of the file.
//
// Journal layout (little-endian):
//   header 32 bytes: "SXJOURNL", original length (64-bit), page size,
//          record count, CRC32C of the 24 bytes before it, 4 zero bytes
//   record: page number (32-bit), the page's original bytes, CRC32C of both
// Journal traffic is not counted as page transfers.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gist/ChecksummedFile.h"
#include "platform/File.h"
#include "platform/FileSystem.h"

namespace simdex {

// What Commit pushes to stable storage.
enum class SyncMode {
  kFull,    // the journal before the pages, the pages before the journal is
            // emptied, and the emptied journal: a committed change survives a
            // power loss
  kNormal,  // as full, but the emptied journal is not synced: after a power
            // loss the last committed change may be rolled back (never half)
  kOff,     // nothing synced: atomic when the process dies, not on power loss
};

class JournaledFile final : public File {
 public:
  static std::string JournalName(const std::string& pageFile);

  // slot (when given) names this file while it lives, so the owner of the
  // page file above can reach it.
  JournaledFile(std::unique_ptr<ChecksummedFile> base, std::shared_ptr<FileSystem> fs,
                const std::string& pageFile, std::int32_t pageSize, SyncMode sync,
                std::shared_ptr<JournaledFile*> slot = nullptr);
  ~JournaledFile() override;

  // Starts holding writes (FailedPrecondition when one is open).
  [[nodiscard]] Status Begin();
  // Writes what was held, atomically. On failure the page file is as before
  // Begin (or the journal is left for Recover, and the message says so).
  [[nodiscard]] Status Commit();
  // Drops what was held.
  void Rollback();
  bool InTransaction() const { return inTransaction_; }
  // Marks the current state of the held writes; RollbackToSavepoint drops
  // what was written after it (one insertion of a batch that failed).
  void Savepoint();
  void RollbackToSavepoint();
  void SetSync(SyncMode sync) { sync_ = sync; }

  // True when pageFile has a journal to play back or ends in a partial page.
  static bool NeedsRecovery(FileSystem& fs, const std::string& pageFile, std::int32_t pageSize);
  // Plays a journal back (the caller holds the exclusive lock) and cuts a
  // partial last page. *what describes what was done (empty: nothing).
  [[nodiscard]] static Status Recover(FileSystem& fs, const std::string& pageFile,
                                      std::int32_t pageSize, std::string* what);

  [[nodiscard]] Status ReadAt(std::uint64_t offset, std::span<std::byte> out,
                              std::size_t* bytesRead) override;
  [[nodiscard]] Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override;
  [[nodiscard]] Status Size(std::uint64_t* size) override;
  [[nodiscard]] Status Sync() override;
  [[nodiscard]] Status Truncate(std::uint64_t size) override;
  std::string Identity() const override { return base_->Identity(); }
  // Held writes do not change it; commits and undone changes do.
  std::uint64_t ChangeStamp() const override { return base_->ChangeStamp(); }
  std::uint64_t CommitStamp() const override { return base_->CommitStamp(); }
  void Refresh() override { base_->Refresh(); }

 private:
  // A page cache above may hold images of held writes that are now dropped:
  // raising the generation makes every cache of the file start again.
  void Invalidate();

  using Page = std::vector<std::byte>;
  // Puts back the originals after pages were partly written.
  [[nodiscard]] Status Restore(
      const std::vector<std::pair<std::uint64_t, std::span<const std::byte>>>& originals);

  std::unique_ptr<ChecksummedFile> base_;
  std::shared_ptr<FileSystem> fs_;
  std::string pageFile_;
  std::string journalName_;
  std::int32_t pageSize_;
  SyncMode sync_;
  std::unique_ptr<File> journal_;
  std::shared_ptr<JournaledFile*> slot_;

  bool inTransaction_ = false;
  std::uint64_t originalSize_ = 0;
  std::uint64_t size_ = 0;
  std::map<std::uint64_t, Page> held_;
  // Kept from one commit to the next: the journal being written, and the
  // originals of one run of neighbouring pages.
  std::vector<unsigned char> journalBuffer_;
  std::vector<std::byte> runBuffer_;
  // Since the savepoint: the held image each page had (none: not held).
  std::map<std::uint64_t, std::optional<Page>> undo_;
  std::uint64_t savepointSize_ = 0;
};

}  // namespace simdex

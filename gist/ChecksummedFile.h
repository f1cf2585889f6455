#pragma once
// A page file with a CRC32C per page kept beside it in a sidecar file
// ("<page file>.crc"), verified on every read of a whole page: a page that
// does not match is Corruption, never silently used. The page file's own
// bytes stay as they were.
//
// Sidecar layout (little-endian):
//   0..7   "SXCRC32C"
//   8..15  generation, unsigned 64-bit: raised by every committed change of
//          the page file, so a process can tell that its cached pages are old
//   16..   CRC32C of page p at 16 + 4p
// Pages beyond the sidecar's end have no checksum yet (an index written
// before checksums existed); the first write fills them in.
//
// Reads and writes of the sidecar are not counted as page transfers.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/File.h"
#include "platform/FileSystem.h"

namespace simdex {

class ChecksummedFile final : public File {
 public:
  static constexpr std::uint64_t kHeaderSize = 16;

  // The sidecar of pageFile.
  static std::string SidecarName(const std::string& pageFile);
  // The generation of pageFile's sidecar; 0 when there is none yet.
  [[nodiscard]] static Status ReadGeneration(FileSystem& fs, const std::string& pageFile,
                                             std::uint64_t* generation);

  // base is the open page file called pageFile; its sidecar is opened (or
  // created at the first write) through fs.
  ChecksummedFile(std::unique_ptr<File> base, std::shared_ptr<FileSystem> fs,
                  const std::string& pageFile, std::int32_t pageSize);

  // Reads through; every whole page read is checked against its checksum.
  [[nodiscard]] Status ReadAt(std::uint64_t offset, std::span<std::byte> out,
                              std::size_t* bytesRead) override;
  // Whole pages at page boundaries only (InvalidArgument otherwise): writes
  // them, then their checksums. Fills in missing checksums first. Without a
  // sidecar (a new index, or one older than checksums) only the pages are
  // written; BumpGeneration makes the sidecar.
  [[nodiscard]] Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override;
  [[nodiscard]] Status Size(std::uint64_t* size) override { return base_->Size(size); }
  // Syncs the page file, then the sidecar.
  [[nodiscard]] Status Sync() override;
  // Cuts the page file and drops the checksums of the pages cut off.
  [[nodiscard]] Status Truncate(std::uint64_t size) override;

  // The page file's identity, so page files over it share one page cache.
  std::string Identity() const override { return base_->Identity(); }
  // The page file's change stamp mixed with the generation: every commit
  // and every undone change (which may leave nothing else behind) shows.
  std::uint64_t ChangeStamp() const override;
  // The change stamp, which the generation makes trustworthy: every commit
  // raises it. 0 without a sidecar.
  std::uint64_t CommitStamp() const override;
  // Forgets the lengths learnt (another process may have written since).
  void Refresh() override;

  // Raises the generation by one (creating the sidecar when missing).
  [[nodiscard]] Status BumpGeneration();
  // BumpGeneration when the sidecar exists (without one, the stamp is 0
  // and no cache trusts it anyway).
  [[nodiscard]] Status BumpGenerationIfTracked();
  // Recomputes every checksum from the pages as they are now.
  [[nodiscard]] Status Rebuild();
  // Checks every whole page: *bad receives the pages that fail, *unchecked
  // the number of pages without a checksum.
  [[nodiscard]] Status VerifyAll(std::vector<std::int64_t>* bad, std::int64_t* unchecked);

 private:
  // Opens the sidecar if it exists (create: makes it when missing).
  [[nodiscard]] Status OpenSidecar(bool create);
  // Makes sure every whole page of the file has a checksum (create: making
  // the sidecar when there is none; otherwise nothing happens then).
  [[nodiscard]] Status Complete(bool create);
  [[nodiscard]] Status CoveredPages(std::uint64_t* pages);
  // The page file's change stamp mixed with generation (0 when unknown).
  std::uint64_t MixedStamp(std::uint64_t generation) const;

  std::unique_ptr<File> base_;
  std::shared_ptr<FileSystem> fs_;
  std::string pageFile_;
  std::string sidecarName_;
  std::int32_t pageSize_;
  std::unique_ptr<File> sidecar_;
  // Within one operation only this object writes the file, so what it learnt
  // about the lengths holds until Refresh: whether every page has its
  // checksum, and how many pages the sidecar covers (kUnknown: ask the file).
  static constexpr std::uint64_t kUnknown = ~std::uint64_t{0};
  bool complete_ = false;
  std::uint64_t covered_ = kUnknown;
};

}  // namespace simdex

/*
 * Reads and replaces small files whole, through any FileSystem. Read sizes the file, refuses it
 * above kMaxBytes and reads it with one ReadAt. Replace writes a temporary file, syncs it when
 * asked and renames it over the target, then removes the temporary file again if a step failed.
 */
#include "platform/WholeFile.h"

#include <memory>
#include <span>

namespace simdex {

Status WholeFile::Read(FileSystem& fs, const std::string& name, std::string* text) {
  // text is cleared first, so it is empty after any failure, including a missing file.
  text->clear();
  std::unique_ptr<File> file;
  SIMDEX_RETURN_IF_ERROR(fs.Open(name, FileMode::kReadWrite, &file));
  std::uint64_t size = 0;
  SIMDEX_RETURN_IF_ERROR(file->Size(&size));
  // The size is checked before the buffer is allocated, so a huge size is refused rather than
  // allocated.
  if (size > kMaxBytes) {
    return Status::Corruption(name + " holds " + std::to_string(size) + " bytes, too many");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  SIMDEX_RETURN_IF_ERROR(
      file->ReadAt(0, std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size())), &got));
  // A file that shrank under us reads as what was there.
  bytes.resize(got);
  *text = std::move(bytes);
  return Status::OK();
}

Status WholeFile::Replace(FileSystem& fs, const std::string& name, std::string_view contents,
                          bool sync) {
  const std::string temporary = TemporaryName(name);
  auto write = [&] {
    // A crash of an earlier writer may have left its temporary file.
    if (fs.Exists(temporary)) SIMDEX_RETURN_IF_ERROR(fs.Remove(temporary));
    std::unique_ptr<File> file;
    // Exclusive creation fails when the name exists, which is why a leftover was removed just
    // above.
    SIMDEX_RETURN_IF_ERROR(fs.Open(temporary, FileMode::kCreateExclusive, &file));
    SIMDEX_RETURN_IF_ERROR(
        file->WriteAt(0, std::as_bytes(std::span<const char>(contents.data(), contents.size()))));
    if (sync) SIMDEX_RETURN_IF_ERROR(file->Sync());
    // The file is closed before it is renamed.
    file.reset();
    return fs.Rename(temporary, name);
  };
  const Status s = write();
  if (!s.ok()) {
    if (fs.Exists(temporary)) {
      Status ignored = fs.Remove(temporary);
      (void)ignored;
    }
    // Every failure becomes an IOError prefixed with the name, whatever code the failing step
    // returned.
    return Status::IOError("cannot write " + name + ": " + s.message());
  }
  return Status::OK();
}

}  // namespace simdex

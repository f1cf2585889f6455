/*
 * Keeps file contents in shared byte vectors, so every MemoryFile that Opener opens on the same
 * name reads and writes the same bytes. Opener's lambda finds a name in the directory, or adds an
 * empty entry for exclusive creation, and wraps that entry's vector. ReadAt, WriteAt, Truncate and
 * Size then work on the vector directly, with no locking.
 */
#include "platform/MemoryFile.h"

#include <algorithm>
#include <cstring>

namespace simdex {

// Beyond this a memory file is surely a runaway offset, not a real index.
static constexpr std::uint64_t kMaxMemoryFileSize = std::uint64_t{1} << 32;

FileOpener MemoryFile::Opener(std::shared_ptr<Directory> directory) {
  // The directory is captured as a shared pointer, so it stays alive as long as the opener does.
  return [directory](const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
    file->reset();
    auto it = directory->find(name);
    if (mode == FileMode::kCreateExclusive) {
      if (it != directory->end()) return Status::AlreadyExists("file exists: " + name);
      it = directory->emplace(name, std::make_shared<Bytes>()).first;
    } else if (it == directory->end()) {
      return Status::NotFound("no such file: " + name);
    }
    *file = std::make_unique<MemoryFile>(it->second);
    return Status::OK();
  };
}

Status MemoryFile::ReadAt(std::uint64_t offset, std::span<std::byte> out, std::size_t* bytesRead) {
  *bytesRead = 0;
  const Bytes& bytes = *contents_;
  // Reading at or past the end is not an error: it reports zero bytes, e.g. offset 10 of a 10-byte
  // file.
  if (offset >= bytes.size()) return Status::OK();
  std::size_t n = std::min<std::uint64_t>(out.size(), bytes.size() - offset);
  if (n > 0) std::memcpy(out.data(), bytes.data() + offset, n);
  *bytesRead = n;
  return Status::OK();
}

Status MemoryFile::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
  // The check subtracts so that offset plus size cannot overflow: 1 byte at offset 2^32 - 1
  // passes, 1 byte at exactly 2^32 fails.
  if (offset > kMaxMemoryFileSize || data.size() > kMaxMemoryFileSize - offset) {
    return Status::IOError("memory file would grow beyond 4 GiB");
  }
  Bytes& bytes = *contents_;
  // A write past the end grows the vector and leaves the gap zero-filled: 2 bytes at offset 5 of a
  // 3-byte file give 7 bytes, with bytes 3 and 4 zero.
  if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
  if (!data.empty()) std::memcpy(bytes.data() + offset, data.data(), data.size());
  return Status::OK();
}

Status MemoryFile::Truncate(std::uint64_t size) {
  // Only shrinking, or keeping the size, is accepted.
  if (size > contents_->size()) return Status::InvalidArgument("cannot lengthen by truncating");
  contents_->resize(size);
  return Status::OK();
}

Status MemoryFile::Size(std::uint64_t* size) {
  *size = contents_->size();
  return Status::OK();
}

}  // namespace simdex

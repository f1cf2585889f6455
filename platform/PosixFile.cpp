/*
 * Implements File over a POSIX descriptor. Open turns a mode into open(2) flags and wraps the
 * descriptor, which the PosixFile owns and closes when destroyed. ReadAt and WriteAt use pread and
 * pwrite at explicit offsets and loop over partial transfers and EINTR, once OffsetFits has
 * refused ranges that a signed off_t cannot reach. Size, Identity and ChangeStamp all come from
 * fstat, and ErrnoStatus maps errno values to Status codes.
 */
#include "platform/PosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace simdex {
namespace {

Status ErrnoStatus(const std::string& what, const std::string& name, int err) {
  std::string msg = what + " " + name + ": " + std::strerror(err);
  // Only these two errno values get their own codes, so callers can tell a missing file from an
  // existing one; every other failure is an IOError.
  if (err == ENOENT) return Status::NotFound(msg);
  if (err == EEXIST) return Status::AlreadyExists(msg);
  return Status::IOError(msg);
}

// pread/pwrite take a signed off_t; refuse offsets it cannot hold.
bool OffsetFits(std::uint64_t offset, std::size_t length) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  // The check subtracts so that offset plus length cannot overflow.
  return offset <= kMax && length <= kMax - offset;
}

}  // namespace

Status PosixFile::Open(const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
  file->reset();
  int flags = O_RDWR | O_CLOEXEC;
  // Without O_CREAT, the read-write mode only opens an existing file, so a missing one gives
  // ENOENT and NotFound; O_EXCL makes creation fail with EEXIST when the name already exists.
  if (mode == FileMode::kCreateExclusive) flags |= O_CREAT | O_EXCL;
  int fd;
  // A signal can interrupt open before it finishes; the call is then retried rather than reported.
  do {
    fd = ::open(name.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("cannot open", name, errno);
  *file = std::make_unique<PosixFile>(fd, name);
  return Status::OK();
}

FileOpener PosixFile::Opener() {
  return [](const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
    return Open(name, mode, file);
  };
}

PosixFile::~PosixFile() { ::close(fd_); }

Status PosixFile::ReadAt(std::uint64_t offset, std::span<std::byte> out, std::size_t* bytesRead) {
  *bytesRead = 0;
  if (!OffsetFits(offset, out.size())) return Status::InvalidArgument("offset too large");
  // pread may return fewer bytes than asked, so it is repeated until out is full or the file ends.
  // A short *bytesRead therefore means end of file: 100 bytes asked at offset 950 of a 1000-byte
  // file give 50.
  while (*bytesRead < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + *bytesRead, out.size() - *bytesRead,
                        static_cast<off_t>(offset + *bytesRead));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("cannot read", name_, errno);
    }
    if (n == 0) break;  // end of file
    *bytesRead += static_cast<std::size_t>(n);
  }
  return Status::OK();
}

Status PosixFile::WriteAt(std::uint64_t offset, std::span<const std::byte> data) {
  if (!OffsetFits(offset, data.size())) return Status::InvalidArgument("offset too large");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("cannot write", name_, errno);
    }
    // A zero return with bytes still left would otherwise loop forever.
    if (n == 0) return Status::IOError("cannot write " + name_ + ": no progress");
    done += static_cast<std::size_t>(n);
  }
  return Status::OK();
}

Status PosixFile::Size(std::uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return ErrnoStatus("cannot stat", name_, errno);
  *size = static_cast<std::uint64_t>(st.st_size);
  return Status::OK();
}

std::string PosixFile::Identity() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {};
  // Device and inode name the file itself, so two paths to one file give the same string; an empty
  // string means fstat failed.
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

std::uint64_t PosixFile::ChangeStamp() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  // A mix, not a sum: any change of one of the parts changes the value in
  // all but a negligible share of cases.
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint64_t part :
       {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtim.tv_sec),
        static_cast<std::uint64_t>(st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_ctim.tv_sec),
        static_cast<std::uint64_t>(st.st_ctim.tv_nsec)}) {
    // Each part is folded in by xor and then multiplication, so the order of the parts matters and
    // a change in one part spreads across all bits.
    h = (h ^ part) * 1099511628211ull;
  }
  // Zero is kept for a failed fstat, so a real stamp that mixes to zero is moved to 1.
  return h == 0 ? 1 : h;
}

Status PosixFile::Sync() {
  if (::fsync(fd_) != 0) return ErrnoStatus("cannot sync", name_, errno);
  return Status::OK();
}

}  // namespace simdex

/*
 * Implements FileSystem over POSIX calls. Opening goes to PosixFile, and renaming and removal go
 * to rename(2) and unlink(2). Locking uses open-file-description record locks, taken through a
 * fresh descriptor for each lock. Lock takes a one-byte lock at offset 0 through TryLock, either
 * polling until a deadline or blocking. An exclusive holder then also locks its pid byte, which
 * Holder reads back for a refused caller. The descriptor moves into a PosixLock, so the locks last
 * as long as that object.
 */
#include "platform/PosixFileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/PosixFile.h"
#include "platform/UniqueFd.h"

namespace simdex {
namespace {

Status Errno(const std::string& what, const std::string& name, int err) {
  std::string msg = what + " " + name + ": " + std::strerror(err);
  if (err == ENOENT) return Status::NotFound(msg);
  return Status::IOError(msg);
}

class PosixLock final : public FileLock {
 public:
  explicit PosixLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;  // closing it releases every lock taken through it
};

struct flock Range(short type, std::int64_t start, std::int64_t length) {
  struct flock fl;
  // The struct is zeroed first, so fields not set below, l_pid among them, start at zero, which
  // open-file-description locks require of l_pid.
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  // A length of 0 reaches from start to any end of file; Holder uses this to search every pid byte
  // at once.
  fl.l_len = static_cast<off_t>(length);
  return fl;
}

// 1: taken, 0: held by another, -1: error (errno set).
int TryLock(int fd, short type, std::int64_t start, bool wait) {
  for (;;) {
    struct flock fl = Range(type, start, 1);
    // F_OFD_SETLKW blocks until the byte is free; F_OFD_SETLK fails at once when another holder
    // has it.
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 1;
    if (errno == EINTR) continue;
    // A held lock is reported as either EAGAIN or EACCES, so both mean another holder rather than
    // an error.
    if (errno == EAGAIN || errno == EACCES) return 0;
    return -1;
  }
}

// The process id an exclusive holder left in its pid byte, 0 if none.
std::int64_t Holder(int fd) {
  struct flock fl = Range(F_WRLCK, PosixFileSystem::kPidBase, 0);
  // Open-file-description locks report no process id, so the holder's id is read from the offset
  // of the conflicting lock: a holder with pid 4242 locked byte kPidBase + 4242, and l_start minus
  // kPidBase gives 4242.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return static_cast<std::int64_t>(fl.l_start) - PosixFileSystem::kPidBase;
}

}  // namespace

std::shared_ptr<FileSystem> FileSystem::Posix() {
  // One instance serves the whole process; it is built once, on the first call.
  static const std::shared_ptr<FileSystem> posix = std::make_shared<PosixFileSystem>();
  return posix;
}

FileOpener FileSystem::Opener() {
  std::shared_ptr<FileSystem> self = shared_from_this();
  // The opener holds the file system by shared pointer, which keeps it alive as long as the
  // opener; shared_from_this requires that the file system is already owned by one.
  return [self](const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
    return self->Open(name, mode, file);
  };
}

Status PosixFileSystem::Open(const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
  return PosixFile::Open(name, mode, file);
}

Status PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  // rename(2) replaces an existing file named to in one step.
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno("cannot rename", from, errno);
  return Status::OK();
}

Status PosixFileSystem::Remove(const std::string& name) {
  if (::unlink(name.c_str()) != 0) return Errno("cannot remove", name, errno);
  return Status::OK();
}

bool PosixFileSystem::Exists(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0;
}

Status PosixFileSystem::Lock(const std::string& name, LockMode mode, double waitSeconds,
                             std::unique_ptr<FileLock>* lock, std::int64_t* holder) {
  lock->reset();
  *holder = 0;
  // Shared locks need only reading; a read-only index can still be searched.
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  // A read lock needs only read access, so a shared lock falls back to a read-only descriptor when
  // write access is refused; an exclusive lock does not fall back.
  if (!fd.valid() && mode == LockMode::kShared && (errno == EACCES || errno == EROFS)) {
    fd.Reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  }
  if (!fd.valid()) return Errno("cannot open", name, errno);
  const short type = mode == LockMode::kShared ? F_RDLCK : F_WRLCK;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration<double>(waitSeconds > 0 ? waitSeconds : 0);
  for (;;) {
    const int got = TryLock(fd.get(), type, 0, waitSeconds < 0);
    if (got < 0) return Errno("cannot lock", name, errno);
    if (got > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      *holder = Holder(fd.get());
      return Status::FailedPrecondition(name + " is locked");
    }
    // A waitSeconds of 0.05 gives about five retries, 10 ms apart, before the refusal.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (mode == LockMode::kExclusive) {
    // Nobody else can hold the pid byte of this process while we hold the
    // exclusive lock, so this never waits.
    if (TryLock(fd.get(), F_WRLCK, kPidBase + ::getpid(), false) < 0) {
      // Returning here closes fd, which also drops the lock on byte 0 that was just taken.
      return Errno("cannot lock", name, errno);
    }
  }
  *lock = std::make_unique<PosixLock>(std::move(fd));
  return Status::OK();
}

}  // namespace simdex

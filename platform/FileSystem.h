#pragma once
// Named files beside the File interface: opening, renaming, removing, and
// locks that order the processes and threads sharing an index. The engine
// reaches every file it writes through one FileSystem, so tests can swap the
// disk for memory, stop it at any write or imitate a power loss.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/File.h"

namespace simdex {

enum class LockMode {
  kShared,     // readers: any number together, no exclusive holder
  kExclusive,  // one writer, nobody else
};

// A held lock; destroying it releases the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};

class FileSystem : public std::enable_shared_from_this<FileSystem> {
 public:
  virtual ~FileSystem() = default;

  // As FileOpener says.
  [[nodiscard]] virtual Status Open(const std::string& name, FileMode mode,
                                    std::unique_ptr<File>* file) = 0;
  // Replaces to by from in one step: a reader sees the old or the new file,
  // never a mix. NotFound when from is missing.
  [[nodiscard]] virtual Status Rename(const std::string& from, const std::string& to) = 0;
  // NotFound when name is missing.
  [[nodiscard]] virtual Status Remove(const std::string& name) = 0;
  // True when name exists.
  virtual bool Exists(const std::string& name) = 0;

  // Takes a lock on the existing file name for the caller. Locks of one
  // FileSystem exclude each other as locks of two processes would, also
  // between threads of one process. waitSeconds 0 answers at once, a
  // negative value waits as long as it takes. A lock still held by another
  // after the wait is FailedPrecondition; *holder then receives the process
  // id of an exclusive holder (0 when it is not known).
  [[nodiscard]] virtual Status Lock(const std::string& name, LockMode mode, double waitSeconds,
                                    std::unique_ptr<FileLock>* lock, std::int64_t* holder) = 0;

  // An opener that opens through this file system (it keeps it alive).
  FileOpener Opener();

  // The real file system of the process (one shared object).
  static std::shared_ptr<FileSystem> Posix();
};

}  // namespace simdex

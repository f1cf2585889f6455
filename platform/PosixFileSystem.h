#pragma once
// The real file system: PosixFile files, rename(2), unlink(2), and
// open-file-description locks (fcntl F_OFD_SETLK) on the first byte of the
// locked file. Such a lock belongs to the descriptor it was taken through, so
// two threads of one process exclude each other like two processes, and a
// process that dies releases its locks. An exclusive holder also locks the
// byte kPidBase + its process id, so a refused caller can name it.
#include "platform/FileSystem.h"

namespace simdex {

class PosixFileSystem final : public FileSystem {
 public:
  // Far beyond any page file offset, so the lock bytes never meet data.
  static constexpr std::int64_t kPidBase = std::int64_t{1} << 40;

  [[nodiscard]] Status Open(const std::string& name, FileMode mode,
                            std::unique_ptr<File>* file) override;
  [[nodiscard]] Status Rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] Status Remove(const std::string& name) override;
  bool Exists(const std::string& name) override;
  [[nodiscard]] Status Lock(const std::string& name, LockMode mode, double waitSeconds,
                            std::unique_ptr<FileLock>* lock, std::int64_t* holder) override;
};

}  // namespace simdex

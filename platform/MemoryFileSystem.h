#pragma once
// Files in memory that remember what was synced, for tests of crashes: the
// file system can stop at any write (every later write, sync, rename and
// removal fails, as if the process had died there) and can forget every
// write that was not synced (a power loss). Creating, renaming and removing
// a file take effect at once and survive a power loss.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace simdex {

class MemoryFileSystem final : public FileSystem {
 public:
  using Bytes = std::vector<std::byte>;

  [[nodiscard]] Status Open(const std::string& name, FileMode mode,
                            std::unique_ptr<File>* file) override;
  [[nodiscard]] Status Rename(const std::string& from, const std::string& to) override;
  [[nodiscard]] Status Remove(const std::string& name) override;
  bool Exists(const std::string& name) override;
  // Locks between the users of this object (holder: this process).
  [[nodiscard]] Status Lock(const std::string& name, LockMode mode, double waitSeconds,
                            std::unique_ptr<FileLock>* lock, std::int64_t* holder) override;

  // Lets k more writes (WriteAt, Truncate, Rename, Remove) through, then
  // fails every write and sync; a negative k lifts the stop.
  void StopAfterWrites(std::int64_t k);
  // Writes done so far (failed ones not counted).
  std::int64_t Writes() const;
  // Every file goes back to its last synced contents; the stop is lifted.
  void PowerLoss();
  // A deep copy of the files (current and synced contents), without locks.
  std::shared_ptr<MemoryFileSystem> Copy() const;
  // The current contents of name (empty when missing).
  Bytes Contents(const std::string& name) const;

  struct Node {
    Bytes current;
    Bytes synced;
  };

 private:
  class MemFile;
  class MemLock;
  friend class MemFile;
  friend class MemLock;
  // False when the stop has come; counts the write otherwise.
  bool Permit();
  bool Stopped() const;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Node>> files_;
  std::int64_t writesLeft_ = -1;
  std::int64_t writes_ = 0;
  // Lock table: shared holders and whether an exclusive one holds it.
  struct LockState {
    int shared = 0;
    bool exclusive = false;
  };
  std::map<std::string, LockState> locks_;
  std::condition_variable released_;
};

}  // namespace simdex

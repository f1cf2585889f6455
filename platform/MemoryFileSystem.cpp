/*
 * Simulates a file system in memory for crash tests. Each name maps to a shared Node that holds
 * its current bytes and its last synced bytes, and one mutex guards the name map, every Node, the
 * lock table and the write budget. The MemFile objects returned by Open reach back into the owning
 * file system for that mutex and for Permit, which uses up the budget set by StopAfterWrites and
 * refuses writes once it reaches zero. Sync copies current bytes into synced ones, and PowerLoss
 * copies them back, so only synced bytes survive. Lock keeps counts per name in locks_ and waits
 * on released_, which MemLock signals when it is destroyed.
 */
#include "platform/MemoryFileSystem.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace simdex {

namespace {
Status StoppedStatus() { return Status::IOError("the file system has stopped"); }
}  // namespace

class MemoryFileSystem::MemFile final : public File {
 public:
  // fs_ is not owned, so the MemoryFileSystem must outlive every MemFile it opens; node_ keeps the
  // Node alive even after its name is removed or renamed over.
  MemFile(MemoryFileSystem* fs, std::shared_ptr<Node> node) : fs_(fs), node_(std::move(node)) {}

  Status ReadAt(std::uint64_t offset, std::span<std::byte> out, std::size_t* bytesRead) override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    *bytesRead = 0;
    const Bytes& bytes = node_->current;
    if (offset >= bytes.size()) return Status::OK();
    const std::size_t n = std::min<std::uint64_t>(out.size(), bytes.size() - offset);
    if (n > 0) std::memcpy(out.data(), bytes.data() + offset, n);
    *bytesRead = n;
    return Status::OK();
  }
  Status WriteAt(std::uint64_t offset, std::span<const std::byte> data) override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    // The size is checked before Permit, so an oversized write is neither counted nor charged to
    // the budget.
    if (offset > kMax || data.size() > kMax - offset) return Status::IOError("file too large");
    if (!fs_->Permit()) return StoppedStatus();
    Bytes& bytes = node_->current;
    if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
    if (!data.empty()) std::memcpy(bytes.data() + offset, data.data(), data.size());
    return Status::OK();
  }
  Status Size(std::uint64_t* size) override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    *size = node_->current.size();
    return Status::OK();
  }
  Status Sync() override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    // Sync is refused after the stop but does not go through Permit, so syncs are not counted as
    // writes and do not use up the budget.
    if (fs_->Stopped()) return StoppedStatus();
    node_->synced = node_->current;
    return Status::OK();
  }
  Status Truncate(std::uint64_t size) override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    if (size > kMax) return Status::IOError("file too large");
    if (!fs_->Permit()) return StoppedStatus();
    // Unlike MemoryFile::Truncate, this can also lengthen the file, zero-filling the new bytes.
    node_->current.resize(size);
    return Status::OK();
  }

 private:
  static constexpr std::uint64_t kMax = std::uint64_t{1} << 32;
  MemoryFileSystem* fs_;
  std::shared_ptr<Node> node_;
};

class MemoryFileSystem::MemLock final : public FileLock {
 public:
  // Holding the file system by shared pointer keeps its mutex, lock table and condition variable
  // alive until the last lock is released.
  MemLock(std::shared_ptr<MemoryFileSystem> fs, std::string name, LockMode mode)
      : fs_(std::move(fs)), name_(std::move(name)), mode_(mode) {}
  ~MemLock() override {
    std::lock_guard<std::mutex> guard(fs_->mutex_);
    // Destruction gives back the hold taken by Lock and wakes every waiter, and each waiter
    // re-checks its own condition: an exclusive waiter only proceeds once the shared count has
    // reached zero.
    LockState& state = fs_->locks_[name_];
    if (mode_ == LockMode::kShared) {
      --state.shared;
    } else {
      state.exclusive = false;
    }
    fs_->released_.notify_all();
  }

 private:
  std::shared_ptr<MemoryFileSystem> fs_;
  std::string name_;
  LockMode mode_;
};

// A negative writesLeft_ means no stop, and a positive one counts down. After StopAfterWrites(2),
// the first two calls return true (2 to 1, then 1 to 0), and the third and every later one return
// false without adding to writes_.
bool MemoryFileSystem::Permit() {
  if (writesLeft_ == 0) return false;
  if (writesLeft_ > 0) --writesLeft_;
  ++writes_;
  return true;
}

bool MemoryFileSystem::Stopped() const { return writesLeft_ == 0; }

Status MemoryFileSystem::Open(const std::string& name, FileMode mode, std::unique_ptr<File>* file) {
  std::lock_guard<std::mutex> guard(mutex_);
  file->reset();
  auto it = files_.find(name);
  if (mode == FileMode::kCreateExclusive) {
    if (it != files_.end()) return Status::AlreadyExists("file exists: " + name);
    // Creating a name is refused after the stop but is not counted as a write; opening an existing
    // file works even when stopped.
    if (Stopped()) return StoppedStatus();
    it = files_.emplace(name, std::make_shared<Node>()).first;
  } else if (it == files_.end()) {
    return Status::NotFound("no such file: " + name);
  }
  *file = std::make_unique<MemFile>(this, it->second);
  return Status::OK();
}

Status MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(from);
  if (it == files_.end()) return Status::NotFound("no such file: " + from);
  if (!Permit()) return StoppedStatus();
  // The Node itself moves to the new name, so its synced bytes go with it and the rename survives
  // PowerLoss. An existing file named to is replaced, though MemFiles open on it keep its Node.
  std::shared_ptr<Node> node = it->second;
  files_.erase(it);
  files_[to] = std::move(node);
  return Status::OK();
}

Status MemoryFileSystem::Remove(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return Status::NotFound("no such file: " + name);
  if (!Permit()) return StoppedStatus();
  // Open MemFiles still hold the Node and can read and write it, but the name no longer reaches
  // it.
  files_.erase(it);
  return Status::OK();
}

bool MemoryFileSystem::Exists(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  return files_.count(name) > 0;
}

Status MemoryFileSystem::Lock(const std::string& name, LockMode mode, double waitSeconds,
                              std::unique_ptr<FileLock>* lock, std::int64_t* holder) {
  lock->reset();
  *holder = 0;
  std::unique_lock<std::mutex> guard(mutex_);
  if (files_.count(name) == 0) return Status::NotFound("no such file: " + name);
  LockState& state = locks_[name];
  // A shared request waits only for an exclusive holder; an exclusive request also waits until the
  // shared count is zero.
  auto free = [&] { return !state.exclusive && (mode == LockMode::kShared || state.shared == 0); };
  // A negative wait blocks until the lock is free; a zero wait checks the condition once without
  // sleeping.
  if (waitSeconds < 0) {
    released_.wait(guard, free);
  } else if (!released_.wait_for(guard, std::chrono::duration<double>(waitSeconds), free)) {
    // Every user of this object is in this process, so an exclusive holder is reported as the
    // caller's own process id; a refusal caused by shared holders leaves holder at 0.
    if (state.exclusive) *holder = ::getpid();
    return Status::FailedPrecondition(name + " is locked");
  }
  if (mode == LockMode::kShared) {
    ++state.shared;
  } else {
    state.exclusive = true;
  }
  *lock = std::make_unique<MemLock>(std::static_pointer_cast<MemoryFileSystem>(shared_from_this()),
                                    name, mode);
  return Status::OK();
}

void MemoryFileSystem::StopAfterWrites(std::int64_t k) {
  std::lock_guard<std::mutex> guard(mutex_);
  writesLeft_ = k;
}

std::int64_t MemoryFileSystem::Writes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return writes_;
}

void MemoryFileSystem::PowerLoss() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Only contents roll back: names created, renamed or removed stay as they are, and locks are
  // untouched.
  for (auto& [name, node] : files_) node->current = node->synced;
  writesLeft_ = -1;
}

std::shared_ptr<MemoryFileSystem> MemoryFileSystem::Copy() const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto copy = std::make_shared<MemoryFileSystem>();
  // Each Node is copied into a new one, so later writes to either file system never reach the
  // other; the copy starts with no stop, a zero write count and no locks.
  for (const auto& [name, node] : files_) copy->files_[name] = std::make_shared<Node>(*node);
  return copy;
}

MemoryFileSystem::Bytes MemoryFileSystem::Contents(const std::string& name) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = files_.find(name);
  // The bytes are returned by value, as a snapshot taken under the mutex.
  return it == files_.end() ? Bytes{} : it->second->current;
}

}  // namespace simdex

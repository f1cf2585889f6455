/*
 * Manages one metric index on disk: the paged index file behind a checksumming, journaling file
 * stack, and the text statistics files (density, distribution, T and tree statistics) that feed
 * the distance model. Create writes a uniform starting density and its running sum before making
 * the index; Open loads the statistics and opens the file under a shared lock. Most entry points
 * call MakeActive first, because handles and node code read the process-wide active parameters.
 * Writes run under an exclusive, depth-counted file lock and a journal transaction, per Insert or
 * across a batch; GenerateStatistics walks the tree to rewrite the statistics.
 */
#include "m_trees/MetricTree.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include "Proximity/distanceModel.h"
#include "Proximity/simpleSampledFunction.h"
#include "gist/ChecksummedFile.h"
#include "gist/JournaledFile.h"
#include "gist/PageFile.h"
#include "platform/Assert.h"
#include "platform/WholeFile.h"

namespace simdex {
namespace {

namespace fs = std::filesystem;

// The uniform density gives each of its 1001 points 1/1001 of the mass.
constexpr double kUniformMass = 0.000999000999000999;
// Node header and end offset of a page, and the pointer of each record.
constexpr std::int64_t kPageOverhead = 18;
// Pointer bytes after each key; together with kPageOverhead it sets the two-records-per-page limit
// that LoadStatistics enforces.
constexpr std::int64_t kPointerSize = 4;

Status Unwritable(const std::string& file) { return Status::IOError("cannot write " + file); }

// Text streams of the statistics files: default precision (6 significant
// digits, general format) is the file format; the classic locale keeps the
// decimal point a '.'.
void Classic(std::ios& stream) { stream.imbue(std::locale::classic()); }

// The uniform density over [0, maxDistance] that a new index starts with
// (Density.dat and T.dat alike).
std::string UniformDensity(double maxDistance) {
  // The header line is "0 maxDistance n", followed by n + 1 points spaced maxDistance * 0.001
  // apart, each of height kUniformMass / step. Example: maxDistance 10 gives step 0.01 and height
  // about 0.0999.
  std::ostringstream density;
  Classic(density);
  const int n = MetricTree::kDensityIntervals;
  density << 0 << ' ' << maxDistance << ' ' << n << '\n';
  const double step = maxDistance * 0.001;
  const double value = kUniformMass / step;
  double x = 0;
  for (int i = 0; i <= n; ++i) {
    density << x << ' ' << value << '\n';
    x += step;
  }
  return density.str();
}

// Distribution.dat as the running sum of the density's points times its step.
// A point that can't be read repeats the last one read.
Status DistributionOf(const std::string& densityText, const std::string& densityFile,
                      std::string* distribution) {
  // The header is read first; a non-positive, infinite or NaN upper bound, or an interval count
  // outside 1 to kMaxLoadIntervals, is Corruption. The output header always has lower 0.
  std::istringstream in(densityText);
  Classic(in);
  double lower = 0;
  double upper = 0;
  long long n = 0;
  if (!(in >> lower >> upper >> n) || !(upper > 0) || !std::isfinite(upper) || n < 1 ||
      n > simpleSampledFunction::kMaxLoadIntervals) {
    return Status::Corruption(densityFile + " does not start with a usable range");
  }
  std::ostringstream out;
  Classic(out);
  out << 0 << ' ' << upper << ' ' << n << '\n';
  // Example: upper 10 and n 1000 give step 0.01; with every y at 0.0999 the sums run 0.000999,
  // 0.001998 and so on, reaching about 1 at the last point.
  const double step = upper / static_cast<double>(n);
  double sum = 0;
  double x = 0;
  double y = 0;
  for (long long i = 0; i <= n; ++i) {
    double nextX = 0;
    double nextY = 0;
    // A failed read leaves the stream failed, so every later point also repeats the last good
    // pair.
    if (in >> nextX >> nextY) {
      x = nextX;
      y = nextY;
    }
    sum = sum + y * step;
    out << x << ' ' << sum << '\n';
  }
  *distribution = out.str();
  return Status::OK();
}

// The record Create leaves: level 0, the maximum distance, 0 entries, and no
// line end, so that reading it back finds no complete record.
std::string CreationTreeStats(double maxDistance) {
  std::ostringstream out;
  Classic(out);
  out << 0 << ' ' << maxDistance << ' ' << 0;
  return out.str();
}

// Errors are ignored because this runs on a failure path whose own Status is what the caller gets.
void RemoveFiles(FileSystem& fs, const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    Status ignored = fs.Remove(file);
    (void)ignored;
  }
}

Status CheckDirectory(const std::string& directory) {
  if (directory.empty()) return Status::InvalidArgument("no index directory given");
  std::error_code ec;
  // The error_code overload does not throw; a failed query counts as no directory.
  if (!fs::is_directory(directory, ec)) {
    return Status::NotFound("index directory " + directory + " does not exist");
  }
  return Status::OK();
}

}  // namespace

namespace {
// Copied into each new tree at construction; changing them later does not affect trees that
// already exist.
std::atomic<double> defaultLockWait{0};
std::atomic<SyncMode> defaultSyncMode{SyncMode::kOff};
}  // namespace

MetricTree::MetricTree()
    : parameters_(std::make_unique<TreeParameters>()),
      sync_(defaultSyncMode.load()),
      lockWait_(defaultLockWait.load()) {
  // The new tree's still empty parameters become the active ones at once.
  MakeActive();
}

void MetricTree::SetDefaultLockWait(double seconds) { defaultLockWait = seconds; }

void MetricTree::SetDefaultSyncMode(SyncMode sync) { defaultSyncMode = sync; }

// The explicit reset destroys the parameters in the body, before the other members are destroyed.
MetricTree::~MetricTree() { parameters_.reset(); }

std::unique_ptr<PageStore> MetricTree::MakeStore() {
  // Each opened file is wrapped with checksums inside and journaling outside. The lambda captures
  // fs_, sync_ and journalSlot_ by value when this runs, so a later SetFileSystem does not reach
  // this store, and SetSyncMode reaches the live journal through Journal() instead.
  return std::make_unique<PageFile>(
      [fs = fs_, sync = sync_, slot = journalSlot_](const std::string& name, FileMode mode,
                                                    std::unique_ptr<File>* file) -> Status {
        file->reset();
        std::unique_ptr<File> base;
        SIMDEX_RETURN_IF_ERROR(fs->Open(name, mode, &base));
        auto checked =
            std::make_unique<ChecksummedFile>(std::move(base), fs, name, PageFile::kPageSize);
        *file = std::make_unique<JournaledFile>(std::move(checked), fs, name, PageFile::kPageSize,
                                                sync, slot);
        return Status::OK();
      });
}

void MetricTree::SetFileSystem(std::shared_ptr<FileSystem> fs) { fs_ = std::move(fs); }

void MetricTree::SetSyncMode(SyncMode sync) {
  sync_ = sync;
  if (JournaledFile* journal = Journal()) journal->SetSync(sync);
}

Status MetricTree::IndexGeneration(FileSystem& fs, const std::string& directory,
                                   std::uint64_t* generation) {
  // Reads the index file's generation through the given file system without opening a tree.
  return ChecksummedFile::ReadGeneration(fs, FileIn(directory, kIndexFile), generation);
}

Status MetricTree::Acquire(const std::string& directory, LockMode mode) {
  // Nested acquisitions only count depth: an exclusive hold also serves a nested shared request,
  // but a shared hold cannot be raised to exclusive.
  if (lockDepth_ > 0) {
    if (mode == LockMode::kExclusive && lockMode_ == LockMode::kShared) {
      return Status::FailedPrecondition("the index in " + directory +
                                        " is held for reading and cannot be written now");
    }
    ++lockDepth_;
    return Status::OK();
  }
  const std::string index = FileIn(directory, kIndexFile);
  auto take = [&](LockMode m, std::unique_ptr<FileLock>* lock) {
    std::int64_t holder = 0;
    Status s = fs_->Lock(index, m, lockWait_, lock, &holder);
    // Only FailedPrecondition, the lock still busy after lockWait_, is reworded, naming the writer
    // process when the file system reports one; other errors pass through unchanged.
    if (s.code() != Status::Code::kFailedPrecondition) return s;
    if (holder > 0) {
      return Status::FailedPrecondition("index " + directory + " is being written by process " +
                                        std::to_string(holder));
    }
    return Status::FailedPrecondition("index " + directory + " is being read by another process");
  };
  std::unique_ptr<FileLock> lock;
  SIMDEX_RETURN_IF_ERROR(take(mode, &lock));
  // A writer that died in the middle of a change left its journal: undo the
  // change before anybody reads (that takes the exclusive lock).
  if (JournaledFile::NeedsRecovery(*fs_, index, PageFile::kPageSize)) {
    // Recovery writes the index, so a reader gives up its shared lock and takes the exclusive one
    // first.
    if (mode == LockMode::kShared) {
      lock.reset();
      SIMDEX_RETURN_IF_ERROR(take(LockMode::kExclusive, &lock));
    }
    std::string what;
    Status s = JournaledFile::Recover(*fs_, index, PageFile::kPageSize, &what);
    if (!s.ok()) {
      const std::string message = "cannot recover the index in " + directory + ": " + s.message();
      // Recovery I/O errors stay IOError; any other recovery failure is reported as Corruption.
      return s.IsIOError() ? Status::IOError(message) : Status::Corruption(message);
    }
    // After recovery a reader returns to a shared lock so other readers are not blocked.
    if (mode == LockMode::kShared) {
      lock.reset();
      SIMDEX_RETURN_IF_ERROR(take(LockMode::kShared, &lock));
    }
  }
  lock_ = std::move(lock);
  lockMode_ = mode;
  lockDepth_ = 1;
  // Each fresh outermost lock forces the next RevalidateUnderLock to check the file again.
  revalidated_ = false;
  return Status::OK();
}

void MetricTree::RevalidateUnderLock() {
  // Nobody else writes while this tree holds the lock, and its own writes
  // keep the cache current: once per lock is enough (a batch of queries
  // under one shared lock checks the file once).
  if (revalidated_ && lockDepth_ > 1) return;
  Store()->Revalidate();
  revalidated_ = true;
}

Status MetricTree::Lock(LockMode mode) {
  if (!IsOpen()) return Status::FailedPrecondition("no index is open");
  return Acquire(parameters_->directory, mode);
}

void MetricTree::Unlock() {
  // Calls at depth 0 do nothing; the file lock goes only when the outermost hold ends.
  if (lockDepth_ > 0 && --lockDepth_ == 0) lock_.reset();
}

Status MetricTree::BeginBatch() {
  MakeActive();
  if (inBatch_) return Status::FailedPrecondition("a batch is already open");
  // This exclusive lock stays held for the whole batch; if journal Begin fails it is released
  // again before returning.
  SIMDEX_RETURN_IF_ERROR(Lock(LockMode::kExclusive));
  if (JournaledFile* journal = Journal()) {
    Status s = journal->Begin();
    if (!s.ok()) {
      Unlock();
      return s;
    }
  }
  inBatch_ = true;
  return Status::OK();
}

Status MetricTree::CommitBatch() {
  MakeActive();
  if (!inBatch_) return Status::FailedPrecondition("no batch is open");
  // Cleared before committing, so after a failed commit the batch is over and AbortBatch does
  // nothing.
  inBatch_ = false;
  const LockHold hold(this);
  JournaledFile* journal = Journal();
  Status s = journal ? journal->Commit() : Status::OK();
  if (s.ok()) {
    Store()->AcknowledgeChanges();
  } else {
    // After a failed commit the cached changed pages are dropped, so later reads go back to the
    // file.
    ForgetChangedPages();
  }
  return s;
}

void MetricTree::AbortBatch() {
  if (!inBatch_) return;
  inBatch_ = false;
  // The rollback restores the file and the forgotten pages force rereads; the Unlock matches the
  // lock BeginBatch took.
  if (JournaledFile* journal = Journal()) journal->Rollback();
  ForgetChangedPages();
  Unlock();
}

void MetricTree::ForgetChangedPages() {
  if (IsOpen()) Store()->ForgetPages();
}

std::unique_ptr<GiSTnode> MetricTree::MakeNode() { return std::make_unique<MTnode>(); }

void MetricTree::MakeActive() { SetActiveParameters(parameters_.get()); }

std::string MetricTree::FileIn(const std::string& directory, const std::string& name) {
  // Avoids a doubled slash; an empty directory yields "/" followed by name.
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

Status MetricTree::Create(const std::string& directory, double maxDistance,
                          const GUID& objectClass) {
  MakeActive();
  if (IsOpen()) return Status::FailedPrecondition("the tree already holds an open index");
  // The negated comparison also rejects NaN, since NaN > 0 is false.
  if (!(maxDistance > 0) || !std::isfinite(maxDistance)) {
    return Status::InvalidArgument("the maximum distance must be a positive finite number");
  }
  SIMDEX_RETURN_IF_ERROR(CheckDirectory(directory));
  // Nothing in the directory changes unless the index's objects can be made.
  {
    // The probe object is released at the end of this block; only the class's creatability is
    // checked.
    ComPtr<IMTobject> probe;
    SIMDEX_RETURN_IF_ERROR(
        MTobjectHandle::CreatePluginObject(objectClass, MTobjectHandle::kClassContext, &probe));
  }

  const std::string index = FileIn(directory, kIndexFile);
  const std::string density = FileIn(directory, kDensityFile);
  const std::string distribution = FileIn(directory, kDistributionFile);
  const std::string t = FileIn(directory, kTFile);
  const std::string treeStats = FileIn(directory, kTreeStatsFile);
  // The old index file goes before anything is written; a failed removal is ignored here, and the
  // code after CreateIndex treats AlreadyExists as a file this call did not write.
  if (fs_->Exists(index)) {
    Status ignored = fs_->Remove(index);
    (void)ignored;
  }

  // Whatever this call wrote goes again when a later step fails.
  std::vector<std::string> written;
  auto fail = [this, &written](Status s) {
    RemoveFiles(*fs_, written);
    return s;
  };
  const std::string uniform = UniformDensity(maxDistance);
  std::string distributionText;
  // Derived from the uniform text, so Distribution.dat starts as a straight ramp from 0 up to
  // about 1.
  Status s = DistributionOf(uniform, density, &distributionText);
  // Written in this order, the tree statistics last with the creation record; the loop stops at
  // the first failure, including one from DistributionOf, and written already names the failing
  // file so a partial file is removed too.
  const std::pair<const std::string*, const std::string*> files[] = {
      {&density, &uniform},
      {&t, &uniform},
      {&distribution, &distributionText},
      {&treeStats, nullptr}};
  const std::string creationStats = CreationTreeStats(maxDistance);
  for (const auto& [file, text] : files) {
    if (!s.ok()) break;
    written.push_back(*file);
    s = WriteStatisticsFile(*file, text ? *text : creationStats);
  }
  if (!s.ok()) return fail(s);
  // Loading what was just written also creates the prototype and checks that two object records
  // fit in a page, before the index file exists.
  s = LoadStatistics(directory, objectClass);
  if (!s.ok()) return fail(s);
  s = CreateIndex(index);
  // The new file's pages reach the disk before anybody is told it exists.
  if (s.ok() && sync_ != SyncMode::kOff && Journal()) {
    // A failed sync closes the index again, so the directory is left without an open or
    // half-announced index.
    s = Journal()->Sync();
    if (!s.ok()) CloseIndex();
  }
  if (!s.ok()) {
    // An index.M3 that is still there after the delete is not ours to remove.
    if (s.code() != Status::Code::kAlreadyExists) written.push_back(index);
    return fail(s);
  }
  return Status::OK();
}

Status MetricTree::Open(const std::string& directory, const GUID& objectClass) {
  MakeActive();
  if (IsOpen()) return Status::FailedPrecondition("the tree already holds an open index");
  SIMDEX_RETURN_IF_ERROR(CheckDirectory(directory));
  // Without an index file there is nothing to lock; opening it reports so.
  const bool locked = fs_->Exists(FileIn(directory, kIndexFile));
  // Acquire also recovers a leftover journal, so statistics and pages are read from a consistent
  // file.
  if (locked) SIMDEX_RETURN_IF_ERROR(Acquire(directory, LockMode::kShared));
  Status s = LoadStatistics(directory, objectClass);
  if (s.ok()) s = OpenIndex(FileIn(directory, kIndexFile));
  // The shared lock covers loading only; later readers and writers take their own locks.
  if (locked) Unlock();
  return s;
}

Status MetricTree::Insert(MTentry& entry) {
  MakeActive();
  if (!IsOpen()) return Status::FailedPrecondition("no index is open");
  if (!entry.HasBall()) return Status::InvalidArgument("entry without a key");
  SIMDEX_RETURN_IF_ERROR(Lock(LockMode::kExclusive));
  const LockHold hold(this);
  parameters_->approximation->resetTracker();
  JournaledFile* journal = Journal();
  // Without a journal the entry goes straight in, with nothing to roll back on failure.
  if (!journal) return InsertEntry(entry);
  if (inBatch_) {
    // Inside a batch, a savepoint lets a failed insert be undone without losing the batch's
    // earlier inserts.
    journal->Savepoint();
    Status s = InsertEntry(entry);
    if (!s.ok()) {
      journal->RollbackToSavepoint();
      ForgetChangedPages();
    }
    return s;
  }
  // Outside a batch, each insert is its own journal transaction, begun and committed here.
  SIMDEX_RETURN_IF_ERROR(journal->Begin());
  Status s = InsertEntry(entry);
  if (!s.ok()) {
    journal->Rollback();
    ForgetChangedPages();
    return s;
  }
  s = journal->Commit();
  if (s.ok()) {
    Store()->AcknowledgeChanges();
  } else {
    ForgetChangedPages();
  }
  return s;
}

void MetricTree::SetMaxDistance(double d) {
  MakeActive();
  // Zero, negative, infinite or NaN values are ignored, keeping the previous maximum.
  if (!(d > 0) || !std::isfinite(d)) return;
  parameters_->maxDistance = d;
}

void MetricTree::SetApproximationMethod(std::int32_t method) {
  MakeActive();
  parameters_->approximationMethod = method;
}

void MetricTree::SetApproximationThresholds(std::vector<double> thresholds) {
  MakeActive();
  parameters_->thresholds = std::move(thresholds);
}

// Builds the model, works out the maximum distance, creates the prototype, checks the record size,
// looks for a byte-form distance and reads the tree statistics. parameters_ is changed only at the
// end, after every step that can fail, so any failure leaves the previous parameters as they were.
Status MetricTree::LoadStatistics(const std::string& directory, const GUID& objectClass) {
  MakeActive();
  const std::string density = FileIn(directory, kDensityFile);
  const std::string distribution = FileIn(directory, kDistributionFile);
  const std::string t = FileIn(directory, kTFile);
  // The three texts, read through the tree's file system (a file that
  // cannot be read reads as empty, which the model refuses).
  std::string texts[3];
  const std::string* names[3] = {&density, &distribution, &t};
  for (int i = 0; i < 3; ++i) {
    Status ignored = WholeFile::Read(*fs_, *names[i], &texts[i]);
    (void)ignored;
  }
  std::unique_ptr<distanceModel> model;
  {
    std::istringstream densityIn(texts[0]);
    std::istringstream distributionIn(texts[1]);
    std::istringstream tIn(texts[2]);
    model = std::make_unique<distanceModel>(densityIn, distributionIn, tIn);
  }
  Status problem;
  // An uninitialised model is NotFound when a file is missing and Corruption otherwise.
  if (!model->isInitialised()) {
    for (const std::string& file : {density, distribution, t}) {
      if (!fs_->Exists(file)) {
        problem = Status::NotFound("missing statistics file " + file);
        break;
      }
    }
    if (problem.ok()) {
      problem = Status::Corruption("the statistics files in " + directory +
                                   " do not hold one distance distribution");
    }
  }
  double maxDistance = problem.ok() ? model->getMaxXRange() : 0;
  if (problem.ok() && (!(maxDistance > 0) || !std::isfinite(maxDistance))) {
    problem = Status::Corruption("the statistics files in " + directory +
                                 " give no usable maximum distance");
  }
  if (!problem.ok()) {
    // With statisticsOptional_ set, a broken model is tolerated when some header still gives a
    // usable range; the problem's message is kept in statisticsProblem.
    if (!statisticsOptional_) return problem;
    // The first line of a sampled-function file: "lower upper intervals".
    maxDistance = 0;
    // Tried in the order T.dat, density, distribution; a header counts only with lower 0, a
    // positive finite upper and at least one interval.
    for (const std::string* text : {&texts[2], &texts[0], &texts[1]}) {
      std::istringstream in(*text);
      Classic(in);
      double lower = 0;
      double upper = 0;
      long long n = 0;
      if (in >> lower >> upper >> n && lower == 0 && upper > 0 && std::isfinite(upper) && n > 0) {
        maxDistance = upper;
        break;
      }
    }
    if (maxDistance == 0) return problem;
    // An empty model takes the place of the one that failed to load.
    model = std::make_unique<distanceModel>("", "", "");
  }

  ComPtr<IMTobject> prototype;
  SIMDEX_RETURN_IF_ERROR(
      MTobjectHandle::CreatePluginObject(objectClass, MTobjectHandle::kClassContext, &prototype));
  int size = 0;
  prototype->compressedSize(&size);
  // A node must hold two entries, or a split could not be posted to a parent.
  const std::int64_t record =
      std::int64_t{size} + MTobjectHandle::kOidSize + MTball::kFieldsSize + kPointerSize;
  // The record sum is done in 64 bits, so a huge reported size cannot wrap; two records plus the
  // 18-byte page overhead must fit in one page.
  if (size < 0 || kPageOverhead + 2 * record > PageFile::kPageSize) {
    return Status::InvalidArgument("objects of " + std::to_string(size) +
                                   " bytes do not fit in index pages");
  }

  // Searches measure stored objects on their page bytes when the class can.
  MTbyteDistance byteDistance;
  ComPtr<IMTbyteDistance> bytes;
  // The function is taken only if it exists and its byteSize equals the prototype's compressed
  // size, so byte-form handles and page records agree on layout; otherwise the default-constructed
  // value stays.
  if (SUCCEEDED(prototype->QueryInterface(IID_IMTbyteDistance, bytes.PutVoid())) && bytes) {
    MTbyteDistance offered;
    if (SUCCEEDED(bytes->GetByteDistance(&offered)) && offered.distance != nullptr &&
        offered.byteSize == size) {
      byteDistance = offered;
    }
  }

  TreeStatsRecords stats = ReadTreeStats(*fs_, directory);

  TreeParameters& p = *parameters_;
  p.byteDistance = byteDistance;
  // Records which class the function belongs to; HasByteForm in the handle code compares it with
  // objectClass.
  p.byteDistanceClass = objectClass;
  p.model = std::move(model);
  p.statisticsProblem = problem.ok() ? "" : problem.message();
  p.directory = directory;
  p.maxDistance = maxDistance;
  p.objectClass = objectClass;
  p.prototype = std::move(prototype);
  p.statLevels = std::move(stats.levels);
  p.statRadii = std::move(stats.radii);
  p.statEntries = std::move(stats.entries);
  // Clamped to the int32 maximum, since the summed leaf counts are 64-bit.
  p.totalObjects = static_cast<std::int32_t>(
      std::min<std::int64_t>(stats.objects, std::numeric_limits<std::int32_t>::max()));
  return Status::OK();
}

MetricTree::TreeStatsRecords MetricTree::ReadTreeStats(const std::string& directory) {
  // Reads through the process's POSIX file system, not the tree's own.
  return ReadTreeStats(*FileSystem::Posix(), directory);
}

MetricTree::TreeStatsRecords MetricTree::ReadTreeStats(FileSystem& fs,
                                                       const std::string& directory) {
  // A missing or unreadable file yields empty records and zero objects.
  TreeStatsRecords stats;
  std::string text;
  if (!WholeFile::Read(fs, FileIn(directory, kTreeStatsFile), &text).ok()) return stats;
  std::istringstream in(text);
  Classic(in);
  for (;;) {
    std::int32_t level = 0;
    double radius = 0;
    std::int32_t count = 0;
    in >> level >> radius >> count;
    // A triple that ends at end of file without a line end is dropped, which is why the creation
    // record reads as no record at all.
    if (!in || in.eof()) break;
    stats.levels.push_back(level);
    stats.radii.push_back(radius);
    stats.entries.push_back(count);
    // Only leaf-level records with positive counts are summed, giving the number of stored
    // objects.
    if (level == 0 && count > 0) stats.objects += count;
  }
  return stats;
}

Status MetricTree::LoadMTnode(const NodePath& path, std::unique_ptr<MTnode>* node) {
  MakeActive();
  node->reset();
  std::unique_ptr<GiSTnode> loaded;
  SIMDEX_RETURN_IF_ERROR(LoadNode(path, &loaded));
  // The tag is asserted before the downcast, so another node type stops the process instead of
  // being misread.
  SIMDEX_ASSERT(loaded->IsA() == MTnode::kClassTag, "node->IsA()==MTNODE_CLASS");
  node->reset(static_cast<MTnode*>(loaded.release()));
  return Status::OK();
}

Status MetricTree::LoadRoot(std::unique_ptr<MTnode>* root) {
  return LoadMTnode(NodePath::Root(), root);
}

Status MetricTree::LoadChild(const MTnode& parent, int index, std::unique_ptr<MTnode>* child) {
  child->reset();
  const std::int32_t page = parent.Entry(index).Pointer();
  const std::string where = "page " + std::to_string(parent.Path().LastPage());
  // The pointer read from the page is checked before it is followed: a leaf has no children, a
  // page at or below the root page is Corruption, Append may refuse a path that is too long, and
  // the child must sit exactly one level below its parent.
  if (parent.IsLeaf()) return Status::InvalidArgument(where + " is a leaf");
  if (page <= NodePath::kRootPage) {
    return Status::Corruption(where + ": entry points to page " + std::to_string(page));
  }
  NodePath path = parent.Path();
  SIMDEX_RETURN_IF_ERROR(path.Append(page));
  std::unique_ptr<MTnode> loaded;
  SIMDEX_RETURN_IF_ERROR(LoadMTnode(path, &loaded));
  if (loaded->Level() != parent.Level() - 1) {
    return Status::Corruption("page " + std::to_string(page) + " has level " +
                              std::to_string(loaded->Level()) + " under " + where + " of level " +
                              std::to_string(parent.Level()));
  }
  *child = std::move(loaded);
  return Status::OK();
}

Status MetricTree::GenerateStatistics(const SampleProgress& progress) {
  MakeActive();
  if (!IsOpen()) return Status::FailedPrecondition("no index is open");
  SIMDEX_RETURN_IF_ERROR(Lock(LockMode::kExclusive));
  const LockHold hold(this);
  Store()->Revalidate();
  // Copied because LoadStatistics reassigns the very parameters they come from.
  const std::string directory = parameters_->directory;
  const GUID objectClass = parameters_->objectClass;
  // Rewritten first and reloaded, so totalObjects is current when SampleDensity chooses its
  // samples.
  SIMDEX_RETURN_IF_ERROR(WriteTreeStats());
  SIMDEX_RETURN_IF_ERROR(LoadStatistics(directory, objectClass));
  std::string density;
  SIMDEX_RETURN_IF_ERROR(SampleDensity(progress, &density));
  std::string distribution;
  SIMDEX_RETURN_IF_ERROR(DistributionOf(density, FileIn(directory, kDensityFile), &distribution));
  // T.dat is written once, at creation; a damaged one would keep the model
  // from loading for good, so it gets the creation density again.
  std::string t;
  Status ignored = WholeFile::Read(*fs_, FileIn(directory, kTFile), &t);
  (void)ignored;
  {
    std::istringstream densityIn(density);
    std::istringstream distributionIn(distribution);
    std::istringstream tIn(t);
    // A trial model checks that the new density and distribution load together with the existing
    // T.dat before any of them is written.
    distanceModel model(densityIn, distributionIn, tIn);
    if (!model.isInitialised()) {
      SIMDEX_RETURN_IF_ERROR(
          WriteStatisticsFile(FileIn(directory, kTFile), UniformDensity(parameters_->maxDistance)));
    }
  }
  // Each file is replaced whole: an interruption leaves every file old or
  // new, never torn (a new density beside the old distribution still
  // describes this index's distances; the next pass replaces both).
  SIMDEX_RETURN_IF_ERROR(WriteStatisticsFile(FileIn(directory, kDensityFile), density));
  SIMDEX_RETURN_IF_ERROR(WriteStatisticsFile(FileIn(directory, kDistributionFile), distribution));
  return LoadStatistics(directory, objectClass);
}

Status MetricTree::WriteTreeStats() {
  std::ostringstream out;
  Classic(out);
  std::unique_ptr<MTnode> root;
  SIMDEX_RETURN_IF_ERROR(LoadRoot(&root));
  SIMDEX_RETURN_IF_ERROR(VisitForStats(*root, out));
  return WriteStatisticsFile(FileIn(parameters_->directory, kTreeStatsFile), out.str());
}

Status MetricTree::WriteStatisticsFile(const std::string& file, const std::string& text) {
  return WholeFile::Replace(*fs_, file, text, sync_ != SyncMode::kOff);
}

Status MetricTree::VisitForStats(MTnode& node, std::ostream& out) {
  // Leaves add nothing, so a tree whose root is a leaf writes an empty file and later counts zero
  // objects.
  if (node.IsLeaf()) return Status::OK();
  // Depth-first, one line per child: its level, the parent entry's cover radius and its entry
  // count; the stream is checked after each line.
  for (int i = 0; i < node.NumEntries(); ++i) {
    std::unique_ptr<MTnode> child;
    SIMDEX_RETURN_IF_ERROR(LoadChild(node, i, &child));
    out << child->Level() << ' ' << node.Entry(i).Ball().coverRadius << ' ' << child->NumEntries()
        << std::endl;
    if (!out) return Unwritable(FileIn(parameters_->directory, kTreeStatsFile));
    SIMDEX_RETURN_IF_ERROR(VisitForStats(*child, out));
  }
  return Status::OK();
}

Status MetricTree::CollectSamples(MTnode& node, int step, int wanted, std::int64_t* count,
                                  std::vector<std::unique_ptr<MTobjectHandle>>* samples) {
  // Every leaf entry advances the shared count, even after wanted samples are held. Example: step
  // 2 and wanted 1000 take objects 0, 2, 4 and so on until 1000 are held.
  for (int i = 0; i < node.NumEntries(); ++i) {
    if (node.IsLeaf()) {
      if (*count % step == 0 && static_cast<int>(samples->size()) < wanted) {
        std::unique_ptr<MTobjectHandle> sample;
        // CopyOf gives each sample its own value, so samples outlive the node loaded for this
        // walk.
        SIMDEX_RETURN_IF_ERROR(MTobjectHandle::CopyOf(node.Entry(i).Ball().Object(), &sample));
        samples->push_back(std::move(sample));
      }
      ++*count;
    } else {
      std::unique_ptr<MTnode> child;
      SIMDEX_RETURN_IF_ERROR(LoadChild(node, i, &child));
      SIMDEX_RETURN_IF_ERROR(CollectSamples(*child, step, wanted, count, samples));
    }
  }
  return Status::OK();
}

Status MetricTree::SampleDensity(const SampleProgress& progress, std::string* text) {
  TreeParameters& p = *parameters_;
  // s never exceeds totalObjects, so step below is at least 1.
  const int s = std::min(p.totalObjects, kMaxSamples);
  std::vector<std::unique_ptr<MTobjectHandle>> samples;
  if (s > 0) {
    const int step = p.totalObjects / s;
    std::unique_ptr<MTnode> root;
    SIMDEX_RETURN_IF_ERROR(LoadRoot(&root));
    std::int64_t count = 0;
    SIMDEX_RETURN_IF_ERROR(CollectSamples(*root, step, s, &count, &samples));
  }
  const bool classic = !statisticsProgress_;
  if (classic) {
    std::cerr << "Computing density with " << s << " samples ..." << std::endl;
  } else {
    statisticsProgress_(0, static_cast<std::int64_t>(samples.size()));
  }

  simpleSampledFunction density;
  density.setRange(0, p.maxDistance);
  density.setSamples(kDensityIntervals);
  const double epsilon = density.getEpsilon();
  const double maxDistance = p.maxDistance;
  // Fewer samples than the statistics promised only if the tree changed under
  // them; the pairs are those of the samples actually taken.
  const int taken = static_cast<int>(samples.size());
  std::int64_t outside = 0;
  if (taken > 0) {
    // Every ordered pair, including each sample with itself, adds this weight, so the taken² pairs
    // sum to 1/epsilon.
    const double weight = (1.0 / (static_cast<double>(taken) * taken)) / epsilon;
    // Used only when taken exceeds 50, so stride is at least 1 there and about 50 stars are
    // printed.
    const int stride = taken / 50;
    for (int i = 0; i < taken; ++i) {
      for (int j = 0; j < taken; ++j) {
        // taken² calls in all: 1000 samples mean a million distances, each added to the active
        // counters.
        double d = samples[j]->Distance(*samples[i]);
        // The histogram spans [0, maxDistance]: a plug-in that strays outside
        // is counted at the nearer end rather than stopping the process.
        if (!(d >= 0 && d <= maxDistance)) {
          ++outside;
          d = d > maxDistance ? maxDistance : 0.0;
        }
        density.accumulatePair(d, weight);
      }
      if (!classic) {
        statisticsProgress_(i + 1, taken);
      } else if (taken > 50 && i % stride == 0) {
        std::cerr << "*";
      }
      // A stop returns before text is set, so the caller writes nothing.
      if (progress && !progress(i + 1, taken)) {
        if (classic) std::cerr << std::endl;
        return Status::FailedPrecondition("the statistics pass was stopped; " +
                                          FileIn(p.directory, kDensityFile) + " is unchanged");
      }
    }
  }
  samples.clear();
  if (classic) std::cerr << "done!" << std::endl;
  if (outside > 0) {
    std::cerr << "Warning: " << outside << " sampled distances lie outside [0, " << maxDistance
              << "]; counted in the nearest interval" << std::endl;
  }
  const std::string file = FileIn(p.directory, kDensityFile);
  if (classic) std::cerr << "Saving density in " << file << "..." << std::endl;
  std::ostringstream out;
  // The text goes back to GenerateStatistics, which writes Density.dat only after its checks.
  if (!density.save(out)) return Unwritable(file);
  *text = out.str();
  if (classic) std::cerr << "done!" << std::endl;
  return Status::OK();
}

}  // namespace simdex

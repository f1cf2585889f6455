// simdex create, insert, stats, info and check.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/simdex/ApiStatus.h"
#include "tools/simdex/CommandContext.h"
#include "tools/simdex/CommonOptions.h"
#include "tools/simdex/DistanceDistribution.h"
#include "tools/simdex/DistributionSummary.h"
#include "tools/simdex/FormReader.h"
#include "tools/simdex/IndexOpen.h"
#include "tools/simdex/OptionChecks.h"
#include "tools/simdex/PendingIndex.h"
#include "tools/simdex/Progress.h"
#include "tools/simdex/Table.h"
#include "tools/simdex/VectorReader.h"

namespace simdex::cli {
namespace {

namespace fs = std::filesystem;

// The largest 32-bit identifier, 4294967295, held as int64 so that row + offset can be compared
// without overflowing.
constexpr std::int64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
// Rows committed to the index together: a crash loses at most the rows since
// the last commit, none that the command reported inserted.
constexpr std::int64_t kCommitRows = 1000;

// Formats one value; the default "%.6g" keeps six significant digits.
std::string Number(double value, const char* format = "%.6g") {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A mean per row with one decimal, e.g. sum 2500 over 1000 rows gives "2.5". Zero rows gives "0.0"
// rather than dividing by zero.
std::string PerRow(std::int64_t sum, std::int64_t rows) {
  return Number(rows > 0 ? static_cast<double>(sum) / static_cast<double>(rows) : 0.0, "%.1f");
}

// --class: which plug-in class an existing index holds, when the directory
// does not say.
void AddClassOption(CLI::App* cmd, std::string* objectClass) {
  // An empty value, shown as no default in the help, leaves the class to the index directory.
  cmd->add_option("--class", *objectClass,
                  "Object class of the index: VectorA, VectorB, a ProgID or a braced class id "
                  "(default: the one recorded by create)")
      ->type_name("NAME")
      ->default_str("");
}

// ---- create ----

// Strings of --metric edit without --max-length.
constexpr int kDefaultMaxLength = 64;

// The optional fields tell an option that was not given apart from one given, which the checks in
// ClassFromMetric and RunCreate rely on. The element type defaults to f32.
struct CreateOptions {
  std::string dir;
  std::string objectClass;
  std::string metric;
  std::optional<int> dimension;
  std::string type = "f32";
  std::optional<int> maxLength;
  std::optional<double> maxDistance;
  bool force = false;
};

// Any text other than f64 or F64 yields float32. The parser admits only f32 and f64, ignoring
// case.
DType TypeOf(const std::string& type) {
  return type == "f64" || type == "F64" ? DType::kFloat64 : DType::kFloat32;
}

// --metric: the class from metric, type and dimension (and the largest
// distance its metric knows, if any), or a pending index when the dimension
// or the maximum distance is to come from the data.
Status ClassFromMetric(const CreateOptions& o, std::string* progid, std::optional<double>* known,
                       std::optional<PendingIndex>* pending) {
  // The parser's check ignores case, so the name is lowercased before it is compared here.
  std::string name = o.metric;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double bound = 0;
  // edit takes its bound from the maximum length, 64 when not given, and that bound becomes the
  // known maximum distance.
  if (name == "edit") {
    if (o.dimension) return Status::InvalidArgument("--metric edit takes --max-length, not --dim");
    const Result r =
        FamilyClassForMetric({name, o.maxLength.value_or(kDefaultMaxLength)}, progid, &bound);
    if (!r.ok()) return Status::InvalidArgument("--max-length: " + r.message());
    *known = bound;
    return Status::OK();
  }
  // hamming needs the code length in --dim, and its bound is known from it.
  if (name == "hamming") {
    if (o.maxLength) return Status::InvalidArgument("--metric hamming takes --dim BITS");
    if (!o.dimension) {
      return Status::InvalidArgument("--metric hamming needs --dim BITS (the code length)");
    }
    const Result r = FamilyClassForMetric({name, *o.dimension}, progid, &bound);
    if (!r.ok()) return Status::InvalidArgument("--dim: " + r.message());
    *known = bound;
    return Status::OK();
  }
  // edit and hamming have returned above, so only the vector metrics remain.
  if (name != "l2" && name != "l1" && name != "linf" && name != "angular") {
    return Status::NotSupported("metric '" + o.metric +
                                "' is not served yet: l2, l1, linf or angular");
  }
  if (o.maxLength) return Status::InvalidArgument("--max-length applies to --metric edit only");
  // The pending record is filled in advance. A dimension or maximum distance of 0 in it means
  // "take it from the data".
  PendingIndex p;
  p.metric = name;
  p.type = TypeOf(o.type);
  p.dimension = o.dimension.value_or(0);
  p.maxDistance = o.maxDistance.value_or(0);
  // With --dim the class is fixed, and the index can be made now when --max-distance was given or
  // the metric is bounded. For example "--metric l2 --dim 128" without --max-distance has bound 0,
  // so it falls through to a pending index with dimension 128 and maximum distance 0.
  if (o.dimension) {
    const Result r = FamilyClassForMetric({name, *o.dimension, p.type}, progid, &bound);
    if (!r.ok()) return Status::InvalidArgument("--dim: " + r.message());
    if (o.maxDistance || bound > 0) {
      if (bound > 0) *known = bound;
      return Status::OK();
    }
  }
  *pending = p;
  return Status::OK();
}

Status RunCreate(const CreateOptions& o) {
  // Usage errors (exit status 2), as the parser reports a missing option.
  if (o.objectClass.empty() && o.metric.empty()) {
    // Names both ways of giving the class before the parser's own exception reports the missing
    // option.
    std::fprintf(stderr, "simdex create: give the object class: --class NAME or --metric METRIC\n");
    throw CLI::RequiredError("--class");
  }
  std::string progid = o.objectClass;
  std::optional<double> known;
  std::optional<PendingIndex> pending;
  if (!o.metric.empty()) {
    SIMDEX_CLI_RETURN_IF_ERROR(ClassFromMetric(o, &progid, &known, &pending));
  } else if (o.dimension || o.maxLength) {
    return Status::InvalidArgument(
        "--dim and --max-length go with --metric; the class of --class "
        "has its own");
  }
  if (!pending) {
    // A class with a bounded metric knows its maximum distance.
    ClassInfo info;
    // Also checks that the class name resolves; an unknown class fails here, before anything is
    // written.
    SIMDEX_CLI_RETURN_IF_ERROR(FromResult(DescribeClass(progid, &info)));
    if (info.bound > 0) known = info.bound;
  }
  // No pending index, no --max-distance and no bound from the class leaves the maximum distance
  // unknown, which is reported as a missing option.
  if (!pending && !o.maxDistance && !known) throw CLI::RequiredError("--max-distance");
  std::error_code ec;
  std::optional<PendingIndex> already;
  // Only an existing directory is searched for a pending record left by an earlier create.
  if (fs::is_directory(o.dir, ec)) SIMDEX_CLI_RETURN_IF_ERROR(PendingIndex::Read(o.dir, &already));
  // Either a real index file or a pending record counts as an index already there.
  if ((already || fs::exists(FileIn(o.dir, kIndexFileName), ec)) && !o.force) {
    return Status::AlreadyExists(o.dir + " already holds an index: pass --force to replace it");
  }
  if (!fs::is_directory(o.dir, ec)) {
    if (fs::exists(o.dir, ec)) return Status::InvalidArgument(o.dir + " is not a directory");
    // create_directories can return false without an error, so only a set error code is a failure.
    if (!fs::create_directories(o.dir, ec) && ec) {
      return Status::IOError("cannot create directory " + o.dir + ": " + ec.message());
    }
    std::printf("created directory %s\n", o.dir.c_str());
  }
  if (pending) {
    // With --force an older index file is removed, so only the new pending record describes the
    // directory.
    fs::remove(FileIn(o.dir, kIndexFileName), ec);
    SIMDEX_CLI_RETURN_IF_ERROR(pending->Write(o.dir));
    // Tells the user what the first insert will take from its file: the dimension, the estimated
    // maximum distance, or both.
    std::printf(
        "%s will hold %s %s vectors; its first `simdex insert` makes the index, taking %s "
        "from the file\n",
        o.dir.c_str(), pending->MetricName().c_str(),
        pending->type == DType::kFloat32 ? "F32" : "F64",
        pending->dimension == 0
            ? (pending->maxDistance > 0 ? "the dimension"
                                        : "the dimension and an estimated maximum distance")
            : "an estimated maximum distance");
    return Status::OK();
  }
  // An explicit --max-distance overrides any bound the metric or class knows.
  const double maxDistance = o.maxDistance ? *o.maxDistance : known.value_or(0);
  std::unique_ptr<simdex::Index> index;
  simdex::CreateOptions create;
  create.object_class = progid;
  create.max_distance = maxDistance;
  create.overwrite = true;  // --force, or nothing there: checked above
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(simdex::Index::Create(o.dir, create, &index)));
  std::printf("created an empty index in %s: class %s %s, %s, maximum distance %s\n", o.dir.c_str(),
              index->class_name().c_str(), index->class_id().c_str(),
              ShapeOf(index->kind(), index->dim()).c_str(), Number(maxDistance).c_str());
  return Status::OK();
}

// The options live in a shared_ptr captured by the callback, so the parser's writes outlive this
// function.
void AddCreate(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<CreateOptions>();
  CLI::App* cmd = app.add_subcommand("create", "Create a new, empty index in a directory");
  cmd->add_option("DIR", o->dir, "Index directory (created when missing)")->required();
  auto* klass = cmd->add_option("--class", o->objectClass,
                                "Object class: VectorA (45 doubles), VectorB (144 doubles), a "
                                "ProgID (Simdex.Vector.L2.F32.128) or a braced class id")
                    ->default_str("");
  auto* metric = cmd->add_option("--metric", o->metric,
                                 "Vectors under this distance: l2, l1, linf or angular (the class "
                                 "Simdex.Vector.METRIC.TYPE.DIM)")
                     ->default_str("")
                     ->check(CLI::IsMember({"l2", "l1", "linf", "angular", "edit", "hamming"},
                                           CLI::ignore_case));
  // --class and --metric cannot be combined; the parser refuses the pair.
  klass->excludes(metric);
  // The dimension must lie within 1 to 2^30.
  cmd->add_option("--dim", o->dimension,
                  "Values per vector (default: those of the first inserted file)")
      ->check(CLI::Range(1, 1 << 30));
  cmd->add_option("--type", o->type, "Stored element type: f32 (4 bytes) or f64 (8 bytes)")
      ->check(CLI::IsMember({"f32", "f64"}, CLI::ignore_case));
  cmd->add_option("--max-length", o->maxLength,
                  "Longest string in bytes, 1 to 1024 (--metric edit; default 64)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--max-distance", o->maxDistance,
                  "Largest distance between two objects (the range of the distance "
                  "distribution). Bounded metrics know theirs (angular 1, edit the maximum length, "
                  "hamming the bit count); otherwise the first insert estimates it from the data")
      ->check(FiniteAbove(0, false));
  cmd->add_flag("--force", o->force, "Replace an index that is already there");
  cmd->footer(
      "Without --dim, or without --max-distance for l2, l1 and linf, the first `simdex insert`\n"
      "makes the index: the dimension from its file, the maximum distance as twice the largest\n"
      "of 1000 distances between rows sampled from it (printed).\n"
      "\n"
      "Examples:\n"
      "  simdex create idx --metric l2 --dim 128 --type f32 --max-distance 600\n"
      "  simdex create idx --metric angular\n"
      "  simdex create idx --metric l1 --type f64\n"
      "  simdex create words --metric edit --max-length 32\n"
      "  simdex create codes --metric hamming --dim 256\n"
      "  simdex create idx --class VectorA --max-distance 1.5\n"
      "  simdex create idx --class Simdex.Vector.Linf.F32.960 --max-distance 2 --force\n");
  // The callback runs after parsing. ctx is captured by reference and must outlive the parser's
  // run.
  cmd->callback([&ctx, o] { ctx.Finish("create", RunCreate(*o)); });
}

// ---- insert ----

struct InsertOptions {
  std::string dir;
  std::string file;
  std::string format;
  std::string delimiter;
  std::string objectClass;
  // The offset is int64 so that row + offset can be checked against the 32-bit range. An id column
  // of -1 means the option was not given.
  std::int64_t idOffset = 0;
  int idColumn = -1;
  std::string idsFile;
  bool bulk = false;
  // The default fill is the library's own BulkOptions default.
  double fill = BulkOptions().fill;
};

// Assembles the value byte by byte, so the result does not depend on the host's byte order.
std::uint32_t LittleEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

// 3/4 of the physical memory (the whole of it when that cannot be read).
std::int64_t BulkMemoryLimit() {
  // For example 4,000,000 pages of 4096 bytes give 4,000,000 / 4 * 3 * 4096 = 12,288,000,000
  // bytes. Dividing first keeps the product within int64.
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || size <= 0) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t{pages} / 4 * 3 * size;
}

// Identifiers from a file: one per line, or an .ivecs file of one value per
// record.
Status ReadIds(const std::string& path, std::vector<std::uint32_t>* ids) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::NotFound("cannot open " + path);
  ids->clear();
  // The extension test is case-sensitive, so only ".ivecs" selects the binary form.
  const bool ivecs = path.size() >= 6 && path.compare(path.size() - 6, 6, ".ivecs") == 0;
  if (ivecs) {
    for (std::int64_t record = 0;; ++record) {
      unsigned char bytes[8];
      in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
      // A read of zero bytes is the clean end of the file; a partial record is truncation.
      if (in.gcount() == 0) break;
      if (in.gcount() != static_cast<std::streamsize>(sizeof bytes)) {
        return Status::Corruption(path + ": record " + std::to_string(record) + ": truncated");
      }
      // Each record is a count followed by the values. An identifier file must have exactly one
      // value per record.
      const auto k = static_cast<std::int32_t>(LittleEndian32(bytes));
      const auto id = static_cast<std::int32_t>(LittleEndian32(bytes + 4));
      if (k != 1) {
        return Status::InvalidArgument(path + ": record " + std::to_string(record) + " holds " +
                                       std::to_string(k) +
                                       " values; an identifier file holds one per record");
      }
      if (id < 0) {
        return Status::InvalidArgument(path + ": record " + std::to_string(record) +
                                       ": negative identifier " + std::to_string(id));
      }
      ids->push_back(static_cast<std::uint32_t>(id));
    }
    return Status::OK();
  }
  std::string line;
  // Lines count from 1 in the messages.
  for (std::int64_t number = 1; std::getline(in, line); ++number) {
    // Trailing carriage returns, spaces and tabs are dropped, so CRLF files and padded lines read
    // the same.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.pop_back();
    }
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
      // Blank lines only at the end: an identifier per line, no gaps.
      std::string rest;
      while (std::getline(in, rest)) {
        if (rest.find_first_not_of(" \t\r") != std::string::npos) {
          return Status::InvalidArgument(path + ": line " + std::to_string(number) + " is empty");
        }
      }
      break;
    }
    const std::string text = line.substr(start);
    std::uint64_t value = 0;
    // At most ten digits keeps the running value within uint64 before the range check.
    // "4294967296" has ten digits but exceeds kMaxId. Signs such as "+5" or "-1" fail the digit
    // test.
    bool ok = !text.empty() && text.size() <= 10;
    for (char c : text) {
      if (c < '0' || c > '9') ok = false;
      // Accumulation stops at the first non-digit, whose text is then reported whole.
      if (ok) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!ok || value > static_cast<std::uint64_t>(kMaxId)) {
      return Status::InvalidArgument(path + ": line " + std::to_string(number) + ": '" + text +
                                     "' is not an identifier (0 to 4294967295)");
    }
    ids->push_back(static_cast<std::uint32_t>(value));
  }
  return Status::OK();
}

// Where the rows of a file go: into the index in groups of kCommitRows (one
// Add, so one commit, each), or all into memory for a bulk build.
class RowSink {
 public:
  // Keeps references to the index and the file name, so both must outlive the sink.
  RowSink(simdex::Index& index, const std::string& file, bool bulk)
      : index_(index), file_(file), bulk_(bulk) {}

  // Refuses, before anything is read, a bulk file whose rows would not fit.
  Status Reserve(std::optional<std::int64_t> rows) {
    // Only a bulk sink with a known row count checks memory and reserves up front; otherwise the
    // buffers grow as rows arrive.
    if (!bulk_ || !rows) return Status::OK();
    SIMDEX_CLI_RETURN_IF_ERROR(Fits(*rows));
    // For example 1,000,000 rows of dimension 128 reserve 128,000,000 doubles and 1,000,000
    // identifiers.
    values_.reserve(static_cast<std::size_t>(*rows) * static_cast<std::size_t>(index_.dim()));
    ids_.reserve(static_cast<std::size_t>(*rows));
    return Status::OK();
  }

  Status AddRow(std::int64_t row, std::uint32_t id, const std::vector<double>& values) {
    // Every vector row must match the index's dimension, whatever the file's own header said.
    if (values.size() != static_cast<std::size_t>(index_.dim())) {
      return Status::InvalidArgument("a vector of " + std::to_string(values.size()) +
                                     " values; the index's objects have " +
                                     std::to_string(index_.dim()));
    }
    // In bulk mode memory is checked again only when the identifier buffer is full and would grow,
    // not for every row.
    if (bulk_ && ids_.size() == ids_.capacity()) {
      SIMDEX_CLI_RETURN_IF_ERROR(Fits(static_cast<std::int64_t>(ids_.size()) + 1));
    }
    // The file row of the group's first entry, from which Flush names a refused row.
    if (ids_.empty()) firstRow_ = row;
    values_.insert(values_.end(), values.begin(), values.end());
    ids_.push_back(id);
    // A non-bulk sink commits each time kCommitRows rows have gathered.
    return Full() ? Flush() : Status::OK();
  }

  // Strings and bit codes go here. There is no dimension check, and a bulk sink never receives
  // them because InsertRows refuses --bulk for them.
  Status AddObject(std::int64_t row, std::uint32_t id, std::string object) {
    if (ids_.empty()) firstRow_ = row;
    objects_.push_back(std::move(object));
    ids_.push_back(id);
    return Full() ? Flush() : Status::OK();
  }

  // Inserts the rows of the group, if any. A row the index refuses stops
  // the group there: the rows before it go in, one by one.
  Status Flush() {
    // A bulk sink keeps its rows for AddBulk, and an empty group has nothing to commit.
    if (bulk_ || ids_.empty()) return Status::OK();
    // The whole group is first tried as one Add, so it commits at once.
    Result r = AddGroup(0, ids_.size());
    std::int64_t count = 0;
    // Retries row by row only for an invalid-argument refusal when the index count shows the group
    // added nothing. The rows before the bad one then go in singly, and the message names its file
    // row: firstRow_ 3000 and i 17 give "row 3017".
    if (r.code() == ErrorCode::kInvalidArgument && index_.Count(&count).ok() &&
        count == countBefore()) {
      for (std::size_t i = 0; i < ids_.size(); ++i) {
        r = AddGroup(i, 1);
        if (!r.ok()) {
          r = Result(r.code(), file_ + ": row " +
                                   std::to_string(firstRow_ + static_cast<std::int64_t>(i)) + ": " +
                                   r.message());
          break;
        }
      }
    }
    // The buffers are emptied even after a failure, so a later Flush has nothing to resend.
    values_.clear();
    objects_.clear();
    ids_.clear();
    // After a failure the number inserted is recounted from the index itself, so the report
    // matches what is stored.
    if (!r.ok() && index_.Count(&count).ok()) inserted_ = count - start_;
    return FromResult(r);
  }

  // The index's count before the first row of this run.
  Status Start() { return FromResult(index_.Count(&start_)); }

  std::int64_t inserted() const { return inserted_; }
  const Costs& cost() const { return cost_; }
  std::span<const double> values() const { return values_; }
  std::span<const std::uint32_t> ids() const { return ids_; }
  std::int64_t rows() const { return static_cast<std::int64_t>(ids_.size()); }

 private:
  // Only a non-bulk sink is ever full, at exactly kCommitRows rows.
  bool Full() const { return !bulk_ && static_cast<std::int64_t>(ids_.size()) == kCommitRows; }
  // The count the index would show if nothing of the current group had gone in.
  std::int64_t countBefore() const { return start_ + inserted_; }

  // Rows [first, first + n) of the group, as one Add.
  Result AddGroup(std::size_t first, std::size_t n) {
    // Rows are addressed within the group's buffers; vector values are dim values per row.
    const std::span<const std::uint32_t> ids(ids_.data() + first, n);
    Result r;
    // An empty object buffer means the group holds vector rows.
    if (objects_.empty()) {
      const auto dim = static_cast<std::size_t>(index_.dim());
      r = index_.Add(std::span<const double>(values_.data() + first * dim, n * dim), ids);
    } else {
      r = index_.Add(std::span<const std::string>(objects_.data() + first, n), ids);
    }
    // Costs add up even when the Add fails, so the report includes failed work.
    cost_ += index_.last_costs();
    if (r.ok()) inserted_ += static_cast<std::int64_t>(n);
    return r;
  }

  // What a bulk build holds per row: the row as read, its stored form and
  // identifier as the build takes them, and the build's own working memory.
  std::int64_t BytesPerRow() const {
    // For example dimension 128 stored as float32 costs 1024 + 512 + 8 bytes plus the build's
    // working bytes per row.
    const std::int64_t dim = index_.dim();
    return dim * 8 + dim * (index_.dtype() == DType::kFloat32 ? 4 : 8) + 8 +
           BulkWorkingBytesPerObject();
  }

  Status Fits(std::int64_t rows) const {
    const std::int64_t limit = BulkMemoryLimit();
    // The product of rows and bytes per row is compared with the limit before anything is
    // allocated.
    if (rows * BytesPerRow() <= limit) return Status::OK();
    const double gib = 1024.0 * 1024.0 * 1024.0;
    return Status::InvalidArgument(
        "bulk loading holds every row in memory (" + std::to_string(BytesPerRow()) +
        " bytes a row): " + std::to_string(rows) + " rows need " +
        Number(static_cast<double>(rows * BytesPerRow()) / gib, "%.2f") +
        " GiB, more than the limit of " + Number(static_cast<double>(limit) / gib, "%.2f") +
        " GiB (3/4 of the physical memory); insert without --bulk, or load a part with --bulk "
        "and insert the rest");
  }

  // start_ is the index count when the run began, inserted_ the rows accepted since then, and
  // firstRow_ the file row of the current group's first entry.
  simdex::Index& index_;
  const std::string& file_;
  bool bulk_;
  std::int64_t start_ = 0;
  std::int64_t inserted_ = 0;
  std::int64_t firstRow_ = 0;
  std::vector<double> values_;
  std::vector<std::string> objects_;
  std::vector<std::uint32_t> ids_;
  Costs cost_;
};

// Strings and bit codes, one per row.
Status InsertObjects(const InsertOptions& o, const CommandContext& ctx, simdex::Index& index,
                     RowSink* sink) {
  // String and code files have no columns.
  if (o.idColumn >= 0) return Status::InvalidArgument("--id-column applies to CSV files only");
  std::vector<std::uint32_t> ids;
  if (!o.idsFile.empty()) SIMDEX_CLI_RETURN_IF_ERROR(ReadIds(o.idsFile, &ids));
  // The form of the objects follows the index's kind and dimension: the string bound or the code's
  // bit count.
  const FormClass c = FormClassOf(index.kind(), index.dim());
  std::unique_ptr<FormReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(FormReader::Open(o.file, c, o.format, &reader));
  // Only packed codes know their row count in advance; otherwise the progress has no total.
  Progress progress("insert", "rows", reader->RowCount(), ctx.quiet);
  std::int64_t read = 0;
  for (;;) {
    FormRow row;
    bool more = false;
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) break;
    // By default the identifier is row + offset; an --ids file replaces it by position.
    std::int64_t id = row.row + o.idOffset;
    if (!o.idsFile.empty()) {
      if (row.row >= static_cast<std::int64_t>(ids.size())) {
        return Status::InvalidArgument(o.file + ": row " + std::to_string(row.row) +
                                       ": no identifier for it in " + o.idsFile);
      }
      id = ids[static_cast<std::size_t>(row.row)];
    }
    // For example an offset of -1 makes row 0 identifier -1, which is refused.
    if (id < 0 || id > kMaxId) {
      return Status::InvalidArgument(o.file + ": row " + std::to_string(row.row) + ": identifier " +
                                     std::to_string(id) +
                                     " does not fit 32 bits (0 to 4294967295)");
    }
    SIMDEX_CLI_RETURN_IF_ERROR(
        sink->AddObject(row.row, static_cast<std::uint32_t>(id), std::move(row.object)));
    progress.Update(++read);
  }
  // Commits the last, partial group.
  SIMDEX_CLI_RETURN_IF_ERROR(sink->Flush());
  progress.Finish(read);
  return Status::OK();
}

// Hands the rows of o.file to sink, in file order.
Status InsertRows(const InsertOptions& o, const CommandContext& ctx, simdex::Index& index,
                  bool bulk, RowSink* sink) {
  // Indexes of strings and bit codes read through FormReader, one row at a time.
  if (index.kind() != ObjectKind::kVector) {
    if (bulk) {
      return Status::InvalidArgument(
          "--bulk builds indexes of vectors; strings and bit codes are inserted one by one");
    }
    return InsertObjects(o, ctx, index, sink);
  }
  ReaderOptions options;
  SIMDEX_CLI_RETURN_IF_ERROR(MakeReaderOptions(o.file, o.format, index.dim(), &options));
  options.idColumn = o.idColumn;
  options.delimiter = DelimiterOf(o.delimiter);
  // The id column exists only for CSV input.
  if (o.idColumn >= 0 && options.format != VectorFormat::kCsv) {
    return Status::InvalidArgument("--id-column applies to CSV files only");
  }
  std::vector<std::uint32_t> ids;
  if (!o.idsFile.empty()) SIMDEX_CLI_RETURN_IF_ERROR(ReadIds(o.idsFile, &ids));

  std::unique_ptr<VectorReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(VectorReader::Open(o.file, options, &reader));
  const std::optional<std::int64_t> rows = reader->RowCount();
  // What can be known before the first row goes in is checked first.
  if (rows && !o.idsFile.empty() && static_cast<std::int64_t>(ids.size()) != *rows) {
    return Status::InvalidArgument(o.idsFile + " holds " + std::to_string(ids.size()) +
                                   " identifiers for the " + std::to_string(*rows) + " rows of " +
                                   o.file);
  }
  // When the row count is known, the whole identifier range is checked before any row goes in. For
  // example 1000 rows at offset 4294967000 end at 4294967999, above kMaxId, so nothing is
  // inserted.
  if (rows && o.idsFile.empty() && o.idColumn < 0 && *rows > 0 &&
      (o.idOffset < 0 || o.idOffset + *rows - 1 > kMaxId)) {
    return Status::InvalidArgument("identifiers " + std::to_string(o.idOffset) + " to " +
                                   std::to_string(o.idOffset + *rows - 1) +
                                   " do not fit 32 bits (0 to 4294967295)");
  }
  // Only bulk loading reserves memory, and only when the row count is known.
  SIMDEX_CLI_RETURN_IF_ERROR(sink->Reserve(bulk ? rows : std::nullopt));
  VectorRow row;
  bool more = false;
  // Reads one row ahead; the loop handles a row, then fetches the next, so *more already says
  // whether a row is present.
  SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
  Progress progress(bulk ? "read" : "insert", "rows", rows, ctx.quiet);
  std::int64_t read = 0;
  while (more) {
    std::int64_t id = 0;
    // An identifier from the CSV id column takes precedence.
    if (row.id) {
      id = *row.id;
    } else if (!o.idsFile.empty()) {
      if (row.row >= static_cast<std::int64_t>(ids.size())) {
        return Status::InvalidArgument(o.file + ": row " + std::to_string(row.row) +
                                       ": no identifier for it in " + o.idsFile + " (it holds " +
                                       std::to_string(ids.size()) + ")");
      }
      id = ids[static_cast<std::size_t>(row.row)];
    } else {
      id = row.row + o.idOffset;
      if (id < 0 || id > kMaxId) {
        return Status::InvalidArgument(o.file + ": row " + std::to_string(row.row) +
                                       ": identifier " + std::to_string(id) +
                                       " does not fit 32 bits (0 to 4294967295)");
      }
    }
    SIMDEX_CLI_RETURN_IF_ERROR(sink->AddRow(row.row, static_cast<std::uint32_t>(id), row.values));
    progress.Update(++read);
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
  }
  SIMDEX_CLI_RETURN_IF_ERROR(sink->Flush());
  progress.Finish(read);
  // Identifiers left over are refused after the file is read. With a known row count this was
  // already caught before any row went in.
  if (!o.idsFile.empty() && static_cast<std::int64_t>(ids.size()) > read) {
    return Status::InvalidArgument(o.idsFile + " holds " + std::to_string(ids.size()) +
                                   " identifiers, but " + o.file + " has only " +
                                   std::to_string(read) + " rows");
  }
  return Status::OK();
}

// Reads every row, then builds the whole tree at once.
Status BulkInsert(const InsertOptions& o, const CommandContext& ctx, simdex::Index& index) {
  // Bulk building needs an empty index, so the count is checked before anything is read.
  std::int64_t count = 0;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index.Count(&count)));
  if (count > 0) {
    return Status::FailedPrecondition(o.dir +
                                      " already holds objects; --bulk needs an empty index "
                                      "(insert without --bulk to add to it)");
  }
  const auto start = std::chrono::steady_clock::now();
  // A bulk sink gathers every row in memory and never commits on its own.
  RowSink rows(index, o.file, true);
  SIMDEX_CLI_RETURN_IF_ERROR(InsertRows(o, ctx, index, true, &rows));
  const auto built = std::chrono::steady_clock::now();
  // A second progress covers the build, counted in rows placed.
  Progress progress("build", "rows", rows.rows(), ctx.quiet);
  BulkOptions options;
  options.fill = o.fill;
  // Returning true lets the build go on. The second argument, the total, is not used.
  options.progress = [&progress](std::size_t placed, std::size_t) {
    progress.Update(static_cast<std::int64_t>(placed));
    return true;
  };
  BulkReport report;
  SIMDEX_CLI_RETURN_IF_ERROR(
      FromResult(index.AddBulk(rows.values(), rows.ids(), options, &report)));
  progress.Finish(rows.rows());
  const auto end = std::chrono::steady_clock::now();
  // Seconds covers reading and building together; the reading time is printed as the difference.
  const double seconds = std::chrono::duration<double>(end - start).count();
  const double buildSeconds = std::chrono::duration<double>(end - built).count();
  const std::int64_t n = report.objects;
  std::printf("bulk-loaded %" PRId64
              " rows from %s into %s in %.2f s (%s rows/s; reading %.2f s, building %.2f s)\n"
              "tree: height %d, %" PRId64 " leaves and %" PRId64
              " internal nodes of up to %d entries (fill %s)\n"
              "cost: %" PRId64 " distances (%s per row, %s), %" PRId64 " page reads, %" PRId64
              " page writes\n",
              n, o.file.c_str(), o.dir.c_str(), seconds,
              Number(seconds > 0 ? static_cast<double>(n) / seconds : 0.0, "%.0f").c_str(),
              seconds - buildSeconds, buildSeconds, report.height, report.leaves,
              report.internal_nodes, report.leaf_entries, Number(o.fill).c_str(),
              report.costs.distances, PerRow(report.costs.distances, n).c_str(),
              report.byte_distance ? "on the stored bytes" : "through plug-in objects",
              report.costs.page_reads, report.costs.page_writes);
  return Status::OK();
}

void RunInsert(const InsertOptions& o, CommandContext& ctx) {
  std::unique_ptr<simdex::Index> index;
  std::optional<PendingIndex> pending;
  // A pending record is looked for only when no --class was given. Materialize makes the real
  // index from it, taking what it lacks from this file and format.
  Status s = o.objectClass.empty() ? PendingIndex::Read(o.dir, &pending) : Status::OK();
  if (s.ok() && pending) s = pending->Materialize(o.dir, o.file, o.format);
  if (!s.ok()) return ctx.Finish("insert", s);
  s = OpenIndex(o.dir, o.objectClass, &index);
  if (!s.ok()) return ctx.Finish("insert", s);
  // --bulk takes its own path, with its own count check and report.
  if (o.bulk) return ctx.Finish("insert", BulkInsert(o, ctx, *index));
  const auto start = std::chrono::steady_clock::now();
  RowSink sink(*index, o.file, false);
  // Records the index count first, so that inserted rows can later be recounted from it.
  s = sink.Start();
  if (s.ok()) {
    // On failure the rows already read but not yet committed are still flushed.
    s = InsertRows(o, ctx, *index, false, &sink);
    // The rows before a failure stay: those read go in.
    if (!s.ok()) (void)sink.Flush();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s.ok()) {
    // The error is reported first, then how many rows went in. For example k = 2500 adds "(rows
    // 0..2499)".
    ctx.Finish("insert", s);
    const std::int64_t k = sink.inserted();
    std::fprintf(stderr, "simdex insert: inserted %" PRId64 " rows%s before the error\n", k,
                 k > 0 ? (" (rows 0.." + std::to_string(k - 1) + ")").c_str() : "");
    return;
  }
  // The warning text is empty when no distance exceeded the maximum.
  const std::string warning = DistanceWarning(index->largest_distance(), index->max_distance());
  if (!warning.empty()) std::fprintf(stderr, "simdex insert: %s\n", warning.c_str());
  const std::int64_t n = sink.inserted();
  const Costs& cost = sink.cost();
  std::printf("inserted %" PRId64
              " rows from %s into %s in %.2f s (%s rows/s)\n"
              "cost: %" PRId64 " distances (%s per row), %" PRId64
              " page reads (%s per row), %" PRId64 " page writes (%s per row)\n",
              n, o.file.c_str(), o.dir.c_str(), seconds,
              Number(seconds > 0 ? static_cast<double>(n) / seconds : 0.0, "%.0f").c_str(),
              cost.distances, PerRow(cost.distances, n).c_str(), cost.page_reads,
              PerRow(cost.page_reads, n).c_str(), cost.page_writes,
              PerRow(cost.page_writes, n).c_str());
}

void AddInsert(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<InsertOptions>();
  CLI::App* cmd = app.add_subcommand("insert", "Insert the vectors of a file into an index");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  cmd->add_option("FILE", o->file, "Vector file: .fvecs, .bvecs, .npy, .csv or .bin")->required();
  AddVectorFormatOption(cmd, &o->format);
  AddDelimiterOption(cmd, &o->delimiter);
  AddClassOption(cmd, &o->objectClass);
  auto* offset = cmd->add_option("--id-offset", o->idOffset,
                                 "Identifier of row N is N + offset (the default)");
  auto* column = cmd->add_option("--id-column", o->idColumn,
                                 "CSV: the identifiers are in this column (a number from 0)")
                     ->default_str("")
                     ->type_name("COLUMN")
                     ->check(IntegerIn(0, std::numeric_limits<std::int32_t>::max()));
  auto* ids = cmd->add_option("--ids", o->idsFile,
                              "Identifiers from a file: one per line, or .ivecs of one value per "
                              "record")
                  ->type_name("FILE")
                  ->default_str("");
  // Row offset, id column and ids file are three ways to set identifiers, and only one may be used
  // at a time.
  offset->excludes(column)->excludes(ids);
  column->excludes(ids);
  auto* bulk = cmd->add_flag("--bulk", o->bulk,
                             "Build the whole tree at once from every row (an empty index only): "
                             "full nodes, exact radii, much faster than row by row");
  cmd->add_option("--fill", o->fill,
                  "--bulk: share of each page the nodes fill, above 0 and at most 1")
      ->default_val(BulkOptions().fill)
      ->check(CLI::Range(0.01, 1.0))
      ->needs(bulk);
  cmd->footer(
      "Rows go in in file order. A bad row (wrong dimension, NaN, truncation) stops the\n"
      "insertion; the rows before it stay in the index and their number is reported.\n"
      "With --bulk every row is read into memory first (at most 3/4 of the physical\n"
      "memory) and the tree is built from all of them; a bad row leaves the index empty.\n"
      "\n"
      "Examples:\n"
      "  simdex insert idx data/hist45-small.fvecs\n"
      "  simdex insert idx more.npy --id-offset 5000\n"
      "  simdex insert idx big.fvecs --bulk\n"
      "  simdex insert idx points.csv --id-column 0\n"
      "  simdex insert idx points.txt --input-format csv --delimiter tab\n"
      "  simdex insert idx points.bin --ids points_ids.txt\n"
      "  simdex insert words /usr/share/dict/words      (--metric edit: one string per line)\n"
      "  simdex insert codes codes.hex                  (--metric hamming: hex, or packed "
      ".bits)\n");
  cmd->callback([&ctx, o] { RunInsert(*o, ctx); });
}

// ---- stats ----

struct IndexOptions {
  std::string dir;
  std::string objectClass;
  std::string format = "table";
};

Status RunStats(const IndexOptions& o, const CommandContext& ctx) {
  std::unique_ptr<simdex::Index> index;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenIndex(o.dir, o.objectClass, &index));
  StatisticsReport stats;
  const auto start = std::chrono::steady_clock::now();
  {
    // The engine reports every sample row; the bar starts with the first
    // report, which gives the number of samples.
    std::unique_ptr<Progress> progress;
    // The Progress is made on the first report, the first point at which the number of samples is
    // known.
    auto report = [&](std::size_t done, std::size_t total) {
      if (!progress) {
        progress = std::make_unique<Progress>("stats", "samples", static_cast<std::int64_t>(total),
                                              ctx.quiet);
        progress->ShowAfter(1);
      }
      // The report with done equal to total finishes the bar; earlier ones update it.
      if (done < total) {
        progress->Update(static_cast<std::int64_t>(done));
      } else {
        progress->Finish(static_cast<std::int64_t>(done));
      }
      return true;
    };
    SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index->Statistics(report, &stats, false)));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Warns when a measured distance exceeds the index's configured maximum.
  if (stats.largest_distance > stats.max_distance) {
    std::fprintf(stderr, "simdex stats: %s\n",
                 DistanceWarning(stats.largest_distance, stats.max_distance).c_str());
  }
  const std::int64_t objects = stats.objects;
  const std::int64_t sampled = stats.samples;
  const Costs cost = stats.costs;
  DistanceDistribution distribution;
  // Loads the distribution files that Statistics has just rewritten in the index directory.
  SIMDEX_CLI_RETURN_IF_ERROR(DistanceDistribution::Load(o.dir, &distribution));
  DistributionSummary d;
  SIMDEX_CLI_RETURN_IF_ERROR(DistributionSummary::Of(distribution, &d));
  // One table drives both the JSON keys and the text lines, in the same order.
  const struct {
    const char* name;
    const char* key;
    double value;
  } kLines[] = {
      {"maximum distance", "max_distance", d.maxDistance},
      {"mean", "mean", d.mean},
      {"standard deviation", "standard_deviation", d.stddev},
      {"1st percentile", "percentile_1", d.p1},
      {"10th percentile", "percentile_10", d.p10},
      {"median", "median", d.median},
      {"90th percentile", "percentile_90", d.p90},
      {"99th percentile", "percentile_99", d.p99},
      {"intrinsic dimensionality", "intrinsic_dimensionality", d.intrinsicDimensionality}};
  if (o.format == "json") {
    nlohmann::ordered_json j;
    j["command"] = "stats";
    j["index"] = o.dir;
    j["objects"] = objects;
    j["sampled"] = sampled;
    j["seconds"] = seconds;
    j["cost"] = {{"distances", cost.distances},
                 {"page_reads", cost.page_reads},
                 {"page_writes", cost.page_writes}};
    nlohmann::ordered_json dist;
    for (const auto& line : kLines) {
      // JSON has no NaN or infinity, so a non-finite value becomes null.
      dist[line.key] = std::isfinite(line.value) ? nlohmann::ordered_json(line.value)
                                                 : nlohmann::ordered_json(nullptr);
    }
    j["distribution"] = std::move(dist);
    std::printf("%s\n", j.dump(2).c_str());
    return Status::OK();
  }
  std::printf("statistics of %s: %" PRId64 " of %" PRId64 " objects sampled, %.2f s; cost: %" PRId64
              " distances, %" PRId64 " page reads\n",
              o.dir.c_str(), sampled, objects, seconds, cost.distances, cost.page_reads);
  std::printf("distance distribution (%s):\n", "Density.dat");
  for (const auto& line : kLines) {
    std::printf("  %-26s %s\n", line.name, Number(line.value, "%.4g").c_str());
  }
  std::printf("  (intrinsic dimensionality = mean^2 / (2 variance))\n");
  return Status::OK();
}

void AddStats(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd = app.add_subcommand(
      "stats", "Measure the distance distribution of an index (used by approximate search)");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  AddClassOption(cmd, &o->objectClass);
  AddFormatOption(cmd, &o->format, {"table", "json"});
  cmd->footer(
      "Samples up to 3000 stored objects, measures the distances between them and rewrites\n"
      "Density.dat and Distribution.dat; approximation methods 1 and 3 need it. Run it again\n"
      "after large insertions.\n"
      "\n"
      "Examples:\n"
      "  simdex stats idx\n"
      "  simdex -q stats idx --format json\n");
  cmd->callback([&ctx, o] { ctx.Finish("stats", RunStats(*o, ctx)); });
}

// ---- info ----

Status RunInfo(const IndexOptions& o) {
  std::unique_ptr<simdex::Index> index;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenIndex(o.dir, o.objectClass, &index));
  IndexInfo info;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index->Info(&info)));
  const std::int64_t fileSize = info.file_size;
  const std::int64_t pageSize = info.page_size;
  // Mean entries per node, 0 for a level without nodes.
  auto meanEntries = [](const LevelInfo& l) {
    return l.nodes > 0 ? static_cast<double>(l.entries) / static_cast<double>(l.nodes) : 0.0;
  };
  if (o.format == "json") {
    nlohmann::ordered_json j;
    j["command"] = "info";
    j["index"] = o.dir;
    j["class"] = info.class_name;
    j["class_id"] = info.class_id;
    // Strings and codes are no vectors of numbers.
    j["dimension"] = info.kind == ObjectKind::kVector ? info.dim : 0;
    j["max_distance"] = info.max_distance;
    j["height"] = info.height;
    j["objects"] = info.entries;
    j["file_bytes"] = fileSize;
    j["page_size"] = pageSize;
    j["statistics_measured"] = info.statistics_measured;
    j["levels"] = nlohmann::ordered_json::array();
    for (const LevelInfo& l : info.levels) {
      nlohmann::ordered_json level = {{"level", l.level},
                                      {"nodes", l.nodes},
                                      {"entries", l.entries},
                                      {"mean_entries", meanEntries(l)},
                                      {"fill", l.fill}};
      // Radii are reported only for levels whose nodes carry them.
      if (l.radii > 0) {
        level["radius"] = {{"min", l.min_radius}, {"mean", l.mean_radius}, {"max", l.max_radius}};
      }
      j["levels"].push_back(std::move(level));
    }
    std::printf("%s\n", j.dump(2).c_str());
    return Status::OK();
  }
  std::printf("index          %s\n", o.dir.c_str());
  std::printf("class          %s %s, %s\n", info.class_name.c_str(), info.class_id.c_str(),
              ShapeOf(info.kind, info.dim).c_str());
  std::printf("max distance   %s\n", Number(info.max_distance).c_str());
  std::printf("objects        %" PRId64 "\n", info.entries);
  std::printf("height         %d\n", info.height);
  // Pages are the file size divided by the page size, e.g. 1,638,400 bytes of 16384-byte pages are
  // 100 pages.
  std::printf("index.M3       %" PRId64 " bytes (%" PRId64 " pages of %" PRId64 ")\n", fileSize,
              fileSize / pageSize, pageSize);
  std::printf("statistics     %s\n", info.statistics_measured
                                         ? "measured"
                                         : "not measured (run `simdex stats` for methods 1 and 3)");
  std::printf("\n");
  Table table({"level", "nodes", "entries", "entries/node", "fill", "radius min", "radius mean",
               "radius max"});
  for (const LevelInfo& l : info.levels) {
    // Levels without radii get empty cells.
    const bool r = l.radii > 0;
    table.AddRow({std::to_string(l.level), std::to_string(l.nodes), std::to_string(l.entries),
                  Number(meanEntries(l), "%.1f"), Number(100 * l.fill, "%.1f%%"),
                  r ? Number(l.min_radius, "%.4g") : "", r ? Number(l.mean_radius, "%.4g") : "",
                  r ? Number(l.max_radius, "%.4g") : ""});
  }
  std::printf("%s", table.ToText().c_str());
  return Status::OK();
}

void AddInfo(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd = app.add_subcommand("info", "Describe an index: class, size, levels, fill");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  AddClassOption(cmd, &o->objectClass);
  AddFormatOption(cmd, &o->format, {"table", "json"});
  cmd->footer(
      "Per level (0 = leaves): nodes, entries, mean entries per node, page fill (bytes\n"
      "used / 16384) and the covering radii of the level's nodes.\n"
      "\n"
      "Examples:\n"
      "  simdex info idx\n"
      "  simdex info idx --format json\n");
  cmd->callback([&ctx, o] { ctx.Finish("info", RunInfo(*o)); });
}

// ---- check ----

Status RunCheck(const IndexOptions& o, bool repair) {
  std::unique_ptr<simdex::Index> index;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenIndex(o.dir, o.objectClass, &index));
  // Repair runs before the check, so the check sees the repaired index. Lines repaired before a
  // failure are printed even when the repair then fails.
  if (repair) {
    std::vector<std::string> done;
    const Status s = FromResult(index->Repair(&done));
    for (const std::string& line : done) std::printf("repaired: %s\n", line.c_str());
    // "nothing to repair" appears only for a repair that succeeded with nothing done.
    if (done.empty() && s.ok()) std::printf("repaired: nothing to repair\n");
    SIMDEX_CLI_RETURN_IF_ERROR(s);
  }
  std::vector<std::string> problems;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index->Check(&problems)));
  IndexInfo t;
  // Counts and height are read only for a sound tree; JSON shows them as null otherwise.
  if (problems.empty()) SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index->Info(&t)));
  if (o.format == "json") {
    nlohmann::ordered_json j;
    j["command"] = "check";
    j["index"] = o.dir;
    j["ok"] = problems.empty();
    j["objects"] = problems.empty() ? nlohmann::ordered_json(t.entries) : nullptr;
    j["height"] = problems.empty() ? nlohmann::ordered_json(t.height) : nullptr;
    j["problems"] = problems;
    std::printf("%s\n", j.dump(2).c_str());
  } else if (!problems.empty()) {
    for (const std::string& p : problems) std::printf("%s\n", p.c_str());
  }
  // Flushes stdout so the listed problems are written out before the returned Corruption status is
  // reported.
  std::fflush(stdout);
  if (!problems.empty()) {
    return Status::Corruption("the index in " + o.dir + " is damaged (" +
                              std::to_string(problems.size()) +
                              (problems.size() == 1 ? " problem" : " problems") + " listed)");
  }
  // The text "ok" line appears only in table format; JSON already carries ok.
  if (o.format != "json") std::printf("ok: %" PRId64 " objects, height %d\n", t.entries, t.height);
  return Status::OK();
}

void AddCheck(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd =
      app.add_subcommand("check", "Check every invariant of an index's tree (exit 1 if broken)");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  AddClassOption(cmd, &o->objectClass);
  AddFormatOption(cmd, &o->format, {"table", "json"});
  // The flag lives in its own shared_ptr because IndexOptions has no field for it; the callback
  // captures both.
  auto repair = std::make_shared<bool>(false);
  cmd->add_flag("--repair", *repair,
                "First rebuild what can be rebuilt: missing checksums, the statistics files, an "
                "interrupted insertion or a partial last page");
  cmd->footer(
      "Walks every node: page references, levels, entry order, stored distances and\n"
      "covering radii; the free list, the page checksums and the statistics files.\n"
      "Prints \"ok: N objects, height H\", or every problem found and exits with status 1.\n"
      "\n"
      "Examples:\n"
      "  simdex check idx\n"
      "  simdex check idx --format json\n"
      "  simdex check idx --repair\n");
  cmd->callback([&ctx, o, repair] { ctx.Finish("check", RunCheck(*o, *repair)); });
}

// ---- optimize ----

Status RunOptimize(const IndexOptions& o) {
  std::unique_ptr<simdex::Index> index;
  OpenOptions open;
  open.object_class = o.objectClass;
  // The index is opened with the --class value through Index::Open directly.
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(simdex::Index::Open(o.dir, open, &index)));
  const auto start = std::chrono::steady_clock::now();
  OptimizeSummary report;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(index->Optimize(&report)));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("optimized %s in %.2f s: %" PRId64
              " entries moved to a closer routing object, %" PRId64
              " covering radii tightened\n"
              "index.M3: %" PRId64 " pages before, %" PRId64 " after (%" PRId64
              " nodes moved down)\n"
              "cost: %" PRId64 " distances, %" PRId64 " page reads, %" PRId64 " page writes\n",
              o.dir.c_str(), seconds, report.moved, report.radii_tightened, report.pages_before,
              report.pages_after, report.pages_moved, report.costs.distances,
              report.costs.page_reads, report.costs.page_writes);
  return Status::OK();
}

void AddOptimize(CLI::App& app, CommandContext& ctx) {
  auto o = std::make_shared<IndexOptions>();
  CLI::App* cmd = app.add_subcommand(
      "optimize", "Tighten an index in place (closer routing objects, exact radii) and compact it");
  cmd->add_option("DIR", o->dir, "Index directory")->required();
  AddClassOption(cmd, &o->objectClass);
  cmd->footer(
      "Moves leaf entries to a sibling leaf whose routing object is closer and already\n"
      "covers them, sets every covering radius to the farthest object below it, then\n"
      "moves nodes down into unused pages and cuts the file after the last one. Every\n"
      "step leaves a sound index: an interruption may leave some objects in two leaves,\n"
      "never loses one.\n"
      "\n"
      "Examples:\n"
      "  simdex optimize idx\n");
  cmd->callback([&ctx, o] { ctx.Finish("optimize", RunOptimize(*o)); });
}

}  // namespace

// Adds the six subcommands in this order.
void AddIndexCommands(CLI::App& app, CommandContext& ctx) {
  AddCreate(app, ctx);
  AddInsert(app, ctx);
  AddStats(app, ctx);
  AddInfo(app, ctx);
  AddCheck(app, ctx);
  AddOptimize(app, ctx);
}

}  // namespace simdex::cli

/*
 * Handles an index that was asked for but not yet built. Write records a marker, the family ProgID
 * without its dimension, the dimension and the maximum distance in the directory's class file.
 * Read recognises that record and rejects it when damaged. Materialize later builds the real index
 * from a data file, sampling it to learn the dimension and, when no positive bound is known, to
 * estimate the maximum distance from sampled pairs.
 */
#include "tools/simdex/PendingIndex.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "tools/simdex/ApiStatus.h"
#include "tools/simdex/VectorReader.h"

namespace simdex::cli {
namespace {

std::string ClassFile(const std::string& dir) { return FileIn(dir, kClassFileName); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The family's ProgID for p's metric and type without the dimension
// ("Simdex.Vector.L2.F32"), or "" when the family serves no such metric.
std::string FamilyProgId(const PendingIndex& p) {
  std::string progid;
  double bound = 0;
  // Dimension 1 only lets the lookup succeed; cutting at the last dot then drops the dimension
  // part of the ProgID.
  if (!FamilyClassForMetric({p.metric, 1, p.type}, &progid, &bound).ok()) return "";
  return progid.substr(0, progid.rfind('.'));
}

// The first row's dimension and an even random sample of the rows.
Status SampleRows(const std::string& file, const std::string& format, int dimension, int* found,
                  std::vector<std::vector<double>>* sample) {
  ReaderOptions options;
  SIMDEX_CLI_RETURN_IF_ERROR(MakeReaderOptions(file, format, dimension, &options));
  std::unique_ptr<VectorReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(VectorReader::Open(file, options, &reader));
  // The fixed seed makes the sample, and so any estimated bound, the same on every run over the
  // same file.
  std::mt19937_64 random(0x5eed);
  VectorRow row;
  bool more = false;
  std::int64_t seen = 0;
  for (;;) {
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) break;
    // Reservoir sampling: every row is kept with the same chance.
    if (seen < PendingIndex::kSampleRows) {
      sample->push_back(row.values);
    } else {
      // Row number seen replaces a kept slot with chance kSampleRows / (seen + 1), because slot is
      // uniform over seen + 1 values.
      const auto slot = std::uniform_int_distribution<std::int64_t>(0, seen)(random);
      if (slot < PendingIndex::kSampleRows) (*sample)[static_cast<std::size_t>(slot)] = row.values;
    }
    ++seen;
  }
  *found = reader->dimension();
  return Status::OK();
}

}  // namespace

std::string PendingIndex::MetricName() const {
  const std::string progid = FamilyProgId(*this);
  const std::size_t end = progid.rfind('.');
  const std::size_t start = progid.rfind('.', end - 1);
  // From "Simdex.Vector.L2.F32" the last two dots bracket "L2", the family's own spelling of the
  // metric. When the family serves no such metric, the stored metric text is returned as given.
  return progid.empty() ? metric : progid.substr(start + 1, end - start - 1);
}

Status PendingIndex::Write(const std::string& dir) const {
  std::ofstream out(ClassFile(dir), std::ios::out | std::ios::trunc);
  char bound[64];
  // %.17g writes enough digits for the double to read back unchanged.
  std::snprintf(bound, sizeof bound, "%.17g", maxDistance);
  out << kMarker << '\n' << FamilyProgId(*this) << '\n' << dimension << '\n' << bound << '\n';
  out.close();
  // Closing flushes first, so the stream state covers the whole write.
  if (!out) return Status::IOError("cannot write " + ClassFile(dir));
  return Status::OK();
}

Status PendingIndex::Read(const std::string& dir, std::optional<PendingIndex>* pending) {
  pending->reset();
  std::ifstream in(ClassFile(dir));
  std::string marker;
  // A missing file, or a first line other than the marker, means there is no pending index; that
  // is not an error, and *pending stays empty.
  if (!in || !std::getline(in, marker) || marker != kMarker) return Status::OK();
  std::string progid;
  PendingIndex p;
  std::getline(in, progid);
  in >> p.dimension >> p.maxDistance;
  // "Simdex.Vector.METRIC.TYPE", in any case.
  const std::size_t dot = progid.rfind('.');
  bool known = false;
  // The type is the text after the last dot and the metric the text between the last two dots. The
  // record counts only if the ProgID rebuilt from them equals the stored one, ignoring case.
  if (in && dot != std::string::npos) {
    const std::size_t metricDot = progid.rfind('.', dot - 1);
    const std::string type = Lower(progid.substr(dot + 1));
    p.metric = metricDot == std::string::npos
                   ? ""
                   : Lower(progid.substr(metricDot + 1, dot - metricDot - 1));
    p.type = type == "f32" ? DType::kFloat32 : DType::kFloat64;
    known = (type == "f32" || type == "f64") && !FamilyProgId(p).empty() &&
            Lower(FamilyProgId(p)) == Lower(progid);
  }
  // !(maxDistance >= 0) also rejects NaN. Zero passes and leads Materialize to use the family's
  // bound or an estimate.
  if (!known || p.dimension < 0 || !(p.maxDistance >= 0)) {
    return Status::Corruption(ClassFile(dir) +
                              " is damaged: make the index again with `simdex "
                              "create --force`");
  }
  *pending = p;
  return Status::OK();
}

Status PendingIndex::Materialize(const std::string& dir, const std::string& file,
                                 const std::string& format) const {
  std::vector<std::vector<double>> sample;
  int found = 0;
  SIMDEX_CLI_RETURN_IF_ERROR(SampleRows(file, format, dimension, &found, &sample));
  std::string progid;
  double bound = 0;
  const Result family = FamilyClassForMetric({metric, found, type}, &progid, &bound);
  if (!family.ok()) return Status::InvalidArgument(file + ": vectors of " + family.message());
  // A positive recorded maximum distance overrides the family's bound. If neither is positive, the
  // bound is estimated below.
  if (maxDistance > 0) bound = maxDistance;
  if (!(bound > 0)) {
    // Distances through the class's own objects, as the index measures them.
    std::mt19937_64 random(0x5eed);
    std::uniform_int_distribution<std::size_t> pick(0, sample.size() - 1);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    // With fewer than two sampled rows no pairs are drawn.
    for (int pair = 0; pair < kSamplePairs && sample.size() > 1; ++pair) {
      const std::size_t i = pick(random);
      std::size_t j = pick(random);
      // A row is never paired with itself: a repeated index moves on to the next row, wrapping at
      // the end.
      if (j == i) j = (j + 1) % sample.size();
      pairs.emplace_back(i, j);
    }
    std::vector<double> rows;
    // The sample is flattened row after row into one array for MeasureDistances.
    for (const auto& row : sample) rows.insert(rows.end(), row.begin(), row.end());
    std::vector<double> distances;
    SIMDEX_CLI_RETURN_IF_ERROR(FromResult(MeasureDistances(progid, rows, pairs, &distances)));
    double largest = 0;
    for (const double d : distances) {
      if (d > largest) largest = d;
    }
    // For example, a largest sampled distance of 4 with a safety factor of 1.5 gives a bound of 6.
    bound = largest * kSafetyFactor;
    if (!(bound > 0)) bound = 1;  // every sampled pair was equal
    {
      // What was chosen is printed even under -q: it is no progress output.
      std::printf(
          "maximum distance %.6g: the largest of %d sampled distances (%.6g) times the safety "
          "factor %g (give --max-distance to `simdex create` to choose it)\n",
          bound, sample.size() > 1 ? kSamplePairs : 0, largest, kSafetyFactor);
    }
  }
  std::unique_ptr<Index> index;
  CreateOptions options;
  options.object_class = progid;
  options.max_distance = bound;
  // The index is created with the dimensioned ProgID from the family lookup, using the dimension
  // found in the file.
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(Index::Create(dir, options, &index)));
  std::printf(
      "created the index in %s: class %s %s, %d dimensions (from %s), maximum "
      "distance %.6g\n",
      dir.c_str(), progid.c_str(), index->class_id().c_str(), found, file.c_str(), bound);
  return Status::OK();
}

}  // namespace simdex::cli

#include "tools/simdex/PendingIndex.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "m_trees/MetricTree.h"
#include "platform/ComPtr.h"
#include "tools/simdex/IndexSession.h"
#include "tools/simdex/VectorReader.h"

namespace simdex::cli {
namespace {

std::string ClassFile(const std::string& dir) {
  return MetricTree::FileIn(dir, IndexSession::kClassFile);
}

std::string FamilyProgId(const PendingIndex& p) {
  return std::string(vector::kFamilyProgId) + "." + vector::MetricName(p.metric) + "." +
         vector::TypeName(p.type);
}

// The first row's dimension and an even random sample of the rows.
Status SampleRows(const std::string& file, const std::string& format, int dimension, int* found,
                  std::vector<std::vector<double>>* sample) {
  ReaderOptions options;
  SIMDEX_RETURN_IF_ERROR(MakeReaderOptions(file, format, dimension, &options));
  std::unique_ptr<VectorReader> reader;
  SIMDEX_RETURN_IF_ERROR(VectorReader::Open(file, options, &reader));
  std::mt19937_64 random(0x5eed);
  VectorRow row;
  bool more = false;
  std::int64_t seen = 0;
  for (;;) {
    SIMDEX_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) break;
    // Reservoir sampling: every row is kept with the same chance.
    if (seen < PendingIndex::kSampleRows) {
      sample->push_back(row.values);
    } else {
      const auto slot = std::uniform_int_distribution<std::int64_t>(0, seen)(random);
      if (slot < PendingIndex::kSampleRows) (*sample)[static_cast<std::size_t>(slot)] = row.values;
    }
    ++seen;
  }
  *found = reader->dimension();
  return Status::OK();
}

}  // namespace

std::optional<double> KnownMaximum(vector::Metric metric) {
  if (metric == vector::Metric::kAngular) return 1.0;
  return std::nullopt;
}

Status PendingIndex::Write(const std::string& dir) const {
  std::ofstream out(ClassFile(dir), std::ios::out | std::ios::trunc);
  char bound[64];
  std::snprintf(bound, sizeof bound, "%.17g", maxDistance);
  out << kMarker << '\n' << FamilyProgId(*this) << '\n' << dimension << '\n' << bound << '\n';
  out.close();
  if (!out) return Status::IOError("cannot write " + ClassFile(dir));
  return Status::OK();
}

Status PendingIndex::Read(const std::string& dir, std::optional<PendingIndex>* pending) {
  pending->reset();
  std::ifstream in(ClassFile(dir));
  std::string marker;
  if (!in || !std::getline(in, marker) || marker != kMarker) return Status::OK();
  std::string progid;
  PendingIndex p;
  std::getline(in, progid);
  in >> p.dimension >> p.maxDistance;
  const std::string prefix = std::string(vector::kFamilyProgId) + ".";
  const std::size_t dot = progid.rfind('.');
  std::optional<vector::Metric> metric;
  std::optional<vector::ElementType> type;
  if (in && progid.rfind(prefix, 0) == 0 && dot > prefix.size()) {
    metric = vector::ParseMetric(progid.substr(prefix.size(), dot - prefix.size()));
    type = vector::ParseType(progid.substr(dot + 1));
  }
  if (!metric || !type || p.dimension < 0 || !(p.maxDistance >= 0)) {
    return Status::Corruption(ClassFile(dir) +
                              " is damaged: make the index again with `simdex "
                              "create --force`");
  }
  p.metric = *metric;
  p.type = *type;
  *pending = p;
  return Status::OK();
}

Status PendingIndex::Materialize(const std::string& dir, const std::string& file,
                                 const std::string& format) const {
  std::vector<std::vector<double>> sample;
  int found = 0;
  SIMDEX_RETURN_IF_ERROR(SampleRows(file, format, dimension, &found, &sample));
  vector::VectorClass c{metric, type, found};
  const std::string why = vector::CheckClass(c);
  if (!why.empty()) return Status::InvalidArgument(file + ": vectors of " + why);
  const std::string progid = vector::ProgId(c);

  double bound = maxDistance;
  if (!(bound > 0)) bound = KnownMaximum(metric).value_or(0);
  if (!(bound > 0)) {
    // Distances through the class's own objects, as the index measures them.
    std::mt19937_64 random(0x5eed);
    std::uniform_int_distribution<std::size_t> pick(0, sample.size() - 1);
    double largest = 0;
    std::vector<ComPtr<IMTobject>> objects;
    SIMDEX_RETURN_IF_ERROR(IndexSession::MakeObjects(progid, sample, &objects));
    for (int pair = 0; pair < kSamplePairs && sample.size() > 1; ++pair) {
      const std::size_t i = pick(random);
      std::size_t j = pick(random);
      if (j == i) j = (j + 1) % sample.size();
      double d = 0;
      objects[i]->distance(objects[j].get(), &d);
      if (d > largest) largest = d;
    }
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
  std::unique_ptr<IndexSession> session;
  SIMDEX_RETURN_IF_ERROR(IndexSession::Create(dir, progid, bound, &session));
  std::printf(
      "created the index in %s: class %s %s, %d dimensions (from %s), maximum "
      "distance %.6g\n",
      dir.c_str(), progid.c_str(), FormatGuid(session->objectClass()).c_str(), found, file.c_str(),
      bound);
  return Status::OK();
}

}  // namespace simdex::cli

// Reading an index's distance distribution files for programs that show
// them (the statistics and plot commands).
#include <simdex/simdex.h>

#include <algorithm>
#include <filesystem>

#include "Proximity/simpleSampledFunction.h"
#include "m_trees/MetricTree.h"

namespace simdex {
namespace {

// Loads one sampled function from the named file in directory. A missing directory and a directory
// without the file both give kNotFound, with messages that say which case it was. A file that
// exists but does not load gives kCorruption. The error_code overloads do not throw: if the check
// itself fails, the file counts as missing.
Result LoadFunction(const std::string& directory, const char* name,
                    simpleSampledFunction* function) {
  const std::string file = MetricTree::FileIn(directory, name);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    std::error_code dirEc;
    if (!std::filesystem::is_directory(directory, dirEc)) {
      return Result(ErrorCode::kNotFound, "index directory " + directory + " does not exist");
    }
    return Result(ErrorCode::kNotFound,
                  directory + " has no " + name +
                      ": not an index directory, or its statistics files were removed");
  }
  if (!function->load(file)) {
    return Result(ErrorCode::kCorruption,
                  file + " is not a distance-statistics file the index can read");
  }
  return Result();
}

}  // namespace

std::string FileIn(const std::string& dir, const std::string& name) {
  return MetricTree::FileIn(dir, name);
}

Result ReadDistanceDistribution(const std::string& dir, DistanceDistribution* out) {
  try {
    simpleSampledFunction density;
    simpleSampledFunction distribution;
    Result r = LoadFunction(dir, MetricTree::kDensityFile, &density);
    if (r.ok()) r = LoadFunction(dir, MetricTree::kDistributionFile, &distribution);
    if (!r.ok()) return r;
    // Each index i below reads both functions, so both must share the same range and sample count.
    if (density.getMinXRange() != distribution.getMinXRange() ||
        density.getMaxXRange() != distribution.getMaxXRange() ||
        density.getSamples() != distribution.getSamples()) {
      return Result(ErrorCode::kCorruption, "the density and distribution files in " + dir +
                                                " do not cover the same distances");
    }
    DistanceDistribution d;
    d.min_distance = density.getMinXRange();
    d.max_distance = density.getMaxXRange();
    d.step = density.getEpsilon();
    const int n = density.getSamples();
    // The loop runs n + 1 times, so both ends are included: 4 samples give positions for i = 0 to
    // 4. std::min stops rounding in i * step from pushing the last position past max_distance.
    for (int i = 0; i <= n; ++i) {
      d.positions.push_back(std::min(d.min_distance + i * d.step, d.max_distance));
      d.density.push_back(density.getSample(i).value);
      d.distribution.push_back(distribution.getSample(i).value);
    }
    // The object count comes from the tree's own statistics, not from the distribution files.
    d.objects = MetricTree::ReadTreeStats(dir).objects;
    *out = std::move(d);
    return Result();
  } catch (const std::bad_alloc&) {
    return Result(ErrorCode::kIOError, "out of memory");
  }
}

}  // namespace simdex

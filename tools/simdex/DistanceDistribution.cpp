/*
 * Loads an index's distance distribution through the API reader, notes whether its density was
 * ever measured, and answers lookups on the sampled distribution: F maps a distance to a sample
 * value, and Quantile maps a fraction back to a sample position.
 */
#include "tools/simdex/DistanceDistribution.h"

#include <algorithm>

#include "tools/simdex/ApiStatus.h"

namespace simdex::cli {

Status DistanceDistribution::Load(const std::string& directory, DistanceDistribution* out) {
  DistanceDistribution d;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(ReadDistanceDistribution(directory, &d.d_)));
  const std::vector<double>& density = d.d_.density;
  // An empty density also counts as unmeasured, since any_of over nothing is false.
  d.measured_ = std::any_of(density.begin(), density.end(),
                            [&density](double v) { return v != density.front(); });
  *out = std::move(d);
  return Status::OK();
}

double DistanceDistribution::F(double x) const {
  if (d_.distribution.empty()) return 0;
  const std::size_t n = d_.distribution.size() - 1;
  x = std::clamp(x, d_.min_distance, d_.max_distance);
  // With min 0 and step 0.5, x = 1.3 gives i = 2; the min with n keeps x = maxDistance inside the
  // array.
  std::size_t i = std::min(static_cast<std::size_t>((x - d_.min_distance) / d_.step), n);
  while (d_.distribution[i] == 0.0 && i < n) ++i;
  return d_.distribution[i];
}

double DistanceDistribution::Quantile(double p) const {
  if (d_.distribution.empty()) return d_.max_distance;
  const double total = d_.distribution.back();
  if (!(total > 0)) return d_.max_distance;
  for (std::size_t i = 0; i < d_.distribution.size(); ++i) {
    // Scans from the start, so the first position reaching p times the last value wins.
    if (d_.distribution[i] >= p * total) return d_.positions[i];
  }
  return d_.max_distance;
}

}  // namespace simdex::cli

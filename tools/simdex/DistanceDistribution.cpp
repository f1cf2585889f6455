#include "tools/simdex/DistanceDistribution.h"

#include <simdex/simdex.h>

#include <algorithm>

#include "tools/simdex/ApiStatus.h"

namespace simdex::cli {

Status DistanceDistribution::Load(const std::string& directory, DistanceDistribution* out) {
  simdex::DistanceDistribution read;
  SIMDEX_CLI_RETURN_IF_ERROR(FromResult(ReadDistanceDistribution(directory, &read)));
  DistanceDistribution d;
  d.minDistance_ = read.min_distance;
  d.maxDistance_ = read.max_distance;
  d.step_ = read.step;
  d.positions_ = std::move(read.positions);
  d.density_ = std::move(read.density);
  d.distribution_ = std::move(read.distribution);
  d.measured_ = std::any_of(d.density_.begin(), d.density_.end(),
                            [&d](double v) { return v != d.density_.front(); });
  d.objects_ = read.objects;
  *out = std::move(d);
  return Status::OK();
}

double DistanceDistribution::F(double x) const {
  if (distribution_.empty()) return 0;
  const std::size_t n = distribution_.size() - 1;
  x = std::clamp(x, minDistance_, maxDistance_);
  std::size_t i = std::min(static_cast<std::size_t>((x - minDistance_) / step_), n);
  while (distribution_[i] == 0.0 && i < n) ++i;
  return distribution_[i];
}

double DistanceDistribution::Quantile(double p) const {
  if (distribution_.empty()) return maxDistance_;
  const double total = distribution_.back();
  if (!(total > 0)) return maxDistance_;
  for (std::size_t i = 0; i < distribution_.size(); ++i) {
    if (distribution_[i] >= p * total) return positions_[i];
  }
  return maxDistance_;
}

}  // namespace simdex::cli

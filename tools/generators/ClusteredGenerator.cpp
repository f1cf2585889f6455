/*
 * Generates vectors around a fixed set of cluster centres, each point a centre plus sigma-scaled
 * normal noise clamped to [0, 1]. The centres are drawn from the same seeded generator as the
 * noise, so a seed fixes the whole sequence.
 */
#include "tools/generators/ClusteredGenerator.h"

#include <algorithm>

#include "tools/common/ToolCheck.h"

namespace simdex {

ClusteredGenerator::ClusteredGenerator(int dim, int clusters, double sigma, std::uint64_t seed)
    : rng_(seed),
      dim_(dim),
      clusters_(clusters),
      sigma_(sigma),
      centres_(static_cast<std::size_t>(clusters) * static_cast<std::size_t>(dim)) {
  SIMDEX_TOOL_CHECK(dim > 0 && clusters > 0 && sigma >= 0, "dim > 0 && clusters > 0 && sigma >= 0");
  for (double& c : centres_) c = rng_.Uniform();
}

void ClusteredGenerator::Next(std::span<double> out) {
  SIMDEX_TOOL_CHECK(out.size() == static_cast<std::size_t>(dim_), "out.size() == dim_");
  // Takes the clusters in turn, not at random: with 3 clusters, points 0, 3 and 6 share centre 0.
  const double* centre = &centres_[static_cast<std::size_t>(next_ % clusters_) * dim_];
  for (int k = 0; k < dim_; ++k) out[k] = std::clamp(centre[k] + sigma_ * rng_.Normal(), 0.0, 1.0);
  ++next_;
}

std::vector<double> ClusteredVectors(int count, int dim, int clusters, double sigma,
                                     std::uint64_t seed) {
  ClusteredGenerator generator(dim, clusters, sigma, seed);
  std::vector<double> out(static_cast<std::size_t>(count) * dim);
  for (int i = 0; i < count; ++i) {
    // Each row is a dim-sized window of out, so Next's size check always holds here.
    generator.Next(std::span<double>(out).subspan(static_cast<std::size_t>(i) * dim, dim));
  }
  return out;
}

}  // namespace simdex

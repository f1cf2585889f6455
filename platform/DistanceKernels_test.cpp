#include "platform/DistanceKernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "platform/Coding.h"

namespace simdex {
namespace {

// Both batch paths, for every count that exercises their blocks of 8, 4 and
// the rest, against the single form and against the plug-ins' formula
// (pow of the difference, summed in index order).
TEST(DistanceKernels, BatchPathsEqualTheSingleFormBitForBit) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : {1, 2, 3, 45, 144}) {
    const std::size_t stride = 8 * static_cast<std::size_t>(n) + 40;
    std::vector<unsigned char> a(8 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EncodeDouble(a.data() + 8 * i, u(rng) * std::ldexp(1.0, i % 40));
    for (std::size_t count : {1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u, 13u, 16u, 21u}) {
      std::vector<unsigned char> block(stride * count + 3);
      unsigned char* b = block.data() + 3;  // unaligned on purpose
      for (std::size_t j = 0; j < count; ++j) {
        for (int i = 0; i < n; ++i) {
          EncodeDouble(b + j * stride + 8 * i, u(rng) * std::ldexp(1.0, (i + 7) % 40));
        }
      }
      std::vector<double> fast(count), scalar(count);
      EuclideanDistanceF64Batch(a.data(), b, stride, count, n, fast.data());
      EuclideanDistanceF64BatchScalar(a.data(), b, stride, count, n, scalar.data());
      for (std::size_t j = 0; j < count; ++j) {
        double sum = 0;
        for (int i = 0; i < n; ++i) {
          sum += std::pow(DecodeDouble(a.data() + 8 * i) - DecodeDouble(b + j * stride + 8 * i), 2.0);
        }
        const auto want = std::bit_cast<std::uint64_t>(std::sqrt(sum));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(EuclideanDistanceF64(a.data(), b + j * stride, n)),
                  want);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(fast[j]), want) << "n " << n << " count " << count;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar[j]), want) << "n " << n << " count " << count;
      }
    }
  }
}

// The bounded batch on both paths: exact for every candidate within the
// limit, never a value within it for one beyond; the limits include the
// boundary itself, none, below everything, and NaN; one candidate holds a
// NaN (its distance is NaN whatever the limit).
TEST(DistanceKernels, BoundedBatchIsExactWithinTheLimit) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const double nan = std::nan("");
  for (int n : {3, 45, 144}) {
    const std::size_t stride = 8 * static_cast<std::size_t>(n) + 40;
    std::vector<unsigned char> a(8 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) EncodeDouble(a.data() + 8 * i, u(rng));
    for (std::size_t count : {1u, 5u, 8u, 13u, 21u}) {
      std::vector<unsigned char> block(stride * count);
      for (std::size_t j = 0; j < count; ++j) {
        // Candidates at growing distances, so a limit splits them.
        const double scale = 0.1 * static_cast<double>(j + 1);
        for (int i = 0; i < n; ++i) EncodeDouble(block.data() + j * stride + 8 * i, scale * u(rng));
      }
      if (count > 4) EncodeDouble(block.data() + 3 * stride + 8 * (n - 1), nan);
      std::vector<double> exact(count);
      for (std::size_t j = 0; j < count; ++j) {
        exact[j] = EuclideanDistanceF64(a.data(), block.data() + j * stride, n);
      }
      for (double limit : {exact[count / 2], 0.5 * exact[count / 2], HUGE_VAL, -1.0, nan}) {
        std::vector<double> fast(count), scalar(count);
        EuclideanDistanceF64BatchBounded(a.data(), block.data(), stride, count, n, limit,
                                         fast.data());
        EuclideanDistanceF64BatchBoundedScalar(a.data(), block.data(), stride, count, n, limit,
                                               scalar.data());
        for (std::size_t j = 0; j < count; ++j) {
          for (double got : {fast[j], scalar[j]}) {
            if (exact[j] <= limit || std::isnan(limit)) {
              EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(exact[j]))
                  << "n " << n << " count " << count << " limit " << limit << " candidate " << j;
            } else {
              EXPECT_FALSE(got <= limit) << "n " << n << " count " << count << " limit " << limit;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace simdex

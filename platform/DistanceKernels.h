#pragma once
// Distance kernels on compressed forms, shared by the plug-ins that store
// vectors of little-endian doubles. Each one computes exactly what the
// plug-in's own distance computes, in the same order: the squares of the
// differences (a[i] - b[i]) * (a[i] - b[i]) added one after the other to a
// double that starts at 0, in index order, then the square root. The batch
// forms work on several candidates at once (SIMD lanes or independent
// scalar sums, chosen at run time from what the processor offers), but each
// candidate is summed in that same order with no fused multiply-add, so every
// result is bit for bit the single form's.
#include <cstddef>

namespace simdex {

// Euclidean distance of two forms of n doubles (unaligned, little-endian).
double EuclideanDistanceF64(const unsigned char* a, const unsigned char* b, int n);

// out[i] = EuclideanDistanceF64(a, b + i * stride, n) for i < count.
void EuclideanDistanceF64Batch(const unsigned char* a, const unsigned char* b, std::size_t stride,
                               std::size_t count, int n, double* out);

// The batch form without SIMD (what processors without AVX2 run), callable
// everywhere so tests can hold both paths to the single form.
void EuclideanDistanceF64BatchScalar(const unsigned char* a, const unsigned char* b,
                                     std::size_t stride, std::size_t count, int n, double* out);

// As the batch form, except that a candidate whose distance exceeds limit
// may be given up before its sum is complete (its partial sum of squares
// only grows): out[i] is then +infinity. A candidate whose distance is at
// most limit always gets it exactly. Nothing is given up while limit is
// infinite or NaN.
void EuclideanDistanceF64BatchBounded(const unsigned char* a, const unsigned char* b,
                                      std::size_t stride, std::size_t count, int n, double limit,
                                      double* out);
void EuclideanDistanceF64BatchBoundedScalar(const unsigned char* a, const unsigned char* b,
                                            std::size_t stride, std::size_t count, int n,
                                            double limit, double* out);

// Name of the batch code path this processor runs ("avx2" or "scalar"), for
// benchmarks and diagnostics.
const char* EuclideanBatchPath();

}  // namespace simdex

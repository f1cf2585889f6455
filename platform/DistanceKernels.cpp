#include "platform/DistanceKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SIMDEX_X86 1
#endif

namespace simdex {
namespace {

// Little-endian hosts only read the bytes as they are; the plug-ins' forms
// are little-endian by definition.
inline double Load(const unsigned char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline double Square(double d) { return d * d; }

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Four candidates as four independent scalar sums: the additions of one sum
// still follow each other, but the four chains overlap in the pipeline.
void ScalarBatch(const unsigned char* a, const unsigned char* b, std::size_t stride,
                 std::size_t count, int n, double* out) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const unsigned char* b0 = b + j * stride;
    const unsigned char* b1 = b0 + stride;
    const unsigned char* b2 = b1 + stride;
    const unsigned char* b3 = b2 + stride;
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (int i = 0; i < n; ++i) {
      const double x = Load(a + 8 * i);
      s0 += Square(x - Load(b0 + 8 * i));
      s1 += Square(x - Load(b1 + 8 * i));
      s2 += Square(x - Load(b2 + 8 * i));
      s3 += Square(x - Load(b3 + 8 * i));
    }
    out[j] = std::sqrt(s0);
    out[j + 1] = std::sqrt(s1);
    out[j + 2] = std::sqrt(s2);
    out[j + 3] = std::sqrt(s3);
  }
  for (; j < count; ++j) out[j] = EuclideanDistanceF64(a, b + j * stride, n);
}

#ifdef SIMDEX_X86
// Eight candidates in two registers of four lanes; lane k of a register sums
// candidate k exactly as the scalar loop does (subtract, multiply, add: the
// target enables AVX2 only, not FMA, so nothing is contracted).
__attribute__((target("avx2"))) void Avx2Batch(const unsigned char* a, const unsigned char* b,
                                               std::size_t stride, std::size_t count, int n,
                                               double* out) {
  std::size_t j = 0;
  for (; j + 8 <= count; j += 8) {
    const unsigned char* c[8];
    for (int k = 0; k < 8; ++k) c[k] = b + (j + k) * stride;
    __m256d s0 = _mm256_setzero_pd();
    __m256d s1 = _mm256_setzero_pd();
    for (int i = 0; i < n; ++i) {
      const std::size_t o = 8 * static_cast<std::size_t>(i);
      const __m256d x = _mm256_set1_pd(Load(a + o));
      const __m256d y0 = _mm256_set_pd(Load(c[3] + o), Load(c[2] + o), Load(c[1] + o), Load(c[0] + o));
      const __m256d y1 = _mm256_set_pd(Load(c[7] + o), Load(c[6] + o), Load(c[5] + o), Load(c[4] + o));
      const __m256d d0 = _mm256_sub_pd(x, y0);
      const __m256d d1 = _mm256_sub_pd(x, y1);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
    }
    _mm256_storeu_pd(out + j, _mm256_sqrt_pd(s0));
    _mm256_storeu_pd(out + j + 4, _mm256_sqrt_pd(s1));
  }
  for (; j + 4 <= count; j += 4) {
    const unsigned char* c0 = b + j * stride;
    const unsigned char* c1 = c0 + stride;
    const unsigned char* c2 = c1 + stride;
    const unsigned char* c3 = c2 + stride;
    __m256d s = _mm256_setzero_pd();
    for (int i = 0; i < n; ++i) {
      const std::size_t o = 8 * static_cast<std::size_t>(i);
      const __m256d x = _mm256_set1_pd(Load(a + o));
      const __m256d y = _mm256_set_pd(Load(c3 + o), Load(c2 + o), Load(c1 + o), Load(c0 + o));
      const __m256d d = _mm256_sub_pd(x, y);
      s = _mm256_add_pd(s, _mm256_mul_pd(d, d));
    }
    _mm256_storeu_pd(out + j, _mm256_sqrt_pd(s));
  }
  if (j < count) ScalarBatch(a, b + j * stride, stride, count - j, n, out + j);
}
#endif

// The least sum of squares whose square root exceeds limit: a partial sum
// that reaches it can only grow (every term is a square) to a distance above
// limit. Infinity when no finite sum qualifies (limit infinite or NaN).
double SquaredBound(double limit) {
  if (!(limit >= 0)) return std::isnan(limit) ? kInfinity : 0.0;
  if (std::isinf(limit)) return kInfinity;
  double t = limit * limit;
  while (!(std::sqrt(t) > limit)) t = std::nextafter(t, kInfinity);
  for (;;) {
    const double lower = std::nextafter(t, 0.0);
    if (!(std::sqrt(lower) > limit)) return t;
    t = lower;
  }
}

void ScalarBounded(const unsigned char* a, const unsigned char* b, std::size_t stride,
                   std::size_t count, int n, double limit, double* out) {
  const double bound = SquaredBound(limit);
  for (std::size_t j = 0; j < count; ++j) {
    const unsigned char* c = b + j * stride;
    double sum = 0;
    int i = 0;
    for (; i < n; ++i) {
      sum += Square(Load(a + 8 * i) - Load(c + 8 * i));
      if ((i & 7) == 7 && sum >= bound) break;
    }
    out[j] = i < n ? kInfinity : std::sqrt(sum);
  }
}

#ifdef SIMDEX_X86
// Avx2Batch's eight lanes, given up together once every lane's partial sum
// has reached the bound (checked every eight terms). A last group of fewer
// than eight repeats its last candidate in the spare lanes: one pass of
// overlapping sums instead of sums one after the other.
__attribute__((target("avx2"))) void Avx2Bounded(const unsigned char* a, const unsigned char* b,
                                                 std::size_t stride, std::size_t count, int n,
                                                 double limit, double* out) {
  const double bound = SquaredBound(limit);
  const __m256d boundVec = _mm256_set1_pd(bound);
  for (std::size_t j = 0; j < count; j += 8) {
    const std::size_t group = std::min<std::size_t>(8, count - j);
    const unsigned char* c[8];
    for (std::size_t k = 0; k < 8; ++k) c[k] = b + (j + std::min(k, group - 1)) * stride;
    __m256d s0 = _mm256_setzero_pd();
    __m256d s1 = _mm256_setzero_pd();
    bool abandoned = false;
    for (int i = 0; i < n; ++i) {
      const std::size_t o = 8 * static_cast<std::size_t>(i);
      const __m256d x = _mm256_set1_pd(Load(a + o));
      const __m256d y0 = _mm256_set_pd(Load(c[3] + o), Load(c[2] + o), Load(c[1] + o), Load(c[0] + o));
      const __m256d y1 = _mm256_set_pd(Load(c[7] + o), Load(c[6] + o), Load(c[5] + o), Load(c[4] + o));
      const __m256d d0 = _mm256_sub_pd(x, y0);
      const __m256d d1 = _mm256_sub_pd(x, y1);
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(d0, d0));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(d1, d1));
      if ((i & 7) == 7) {
        // Ordered comparisons: a NaN lane never counts as past the bound.
        const __m256d past = _mm256_and_pd(_mm256_cmp_pd(s0, boundVec, _CMP_GE_OQ),
                                           _mm256_cmp_pd(s1, boundVec, _CMP_GE_OQ));
        if (_mm256_movemask_pd(past) == 0xf) {
          abandoned = true;
          break;
        }
      }
    }
    double lanes[8];
    if (abandoned) {
      std::fill(lanes, lanes + 8, kInfinity);
    } else {
      _mm256_storeu_pd(lanes, _mm256_sqrt_pd(s0));
      _mm256_storeu_pd(lanes + 4, _mm256_sqrt_pd(s1));
    }
    std::copy(lanes, lanes + group, out + j);
  }
}
#endif

using BatchFn = void (*)(const unsigned char*, const unsigned char*, std::size_t, std::size_t, int,
                         double*);

using BoundedFn = void (*)(const unsigned char*, const unsigned char*, std::size_t, std::size_t,
                           int, double, double*);

struct Dispatch {
  BatchFn batch;
  BoundedFn bounded;
  const char* name;
};

Dispatch Choose() {
#ifdef SIMDEX_X86
  if (__builtin_cpu_supports("avx2")) return {Avx2Batch, Avx2Bounded, "avx2"};
#endif
  return {ScalarBatch, ScalarBounded, "scalar"};
}

const Dispatch& Chosen() {
  static const Dispatch chosen = Choose();
  return chosen;
}

}  // namespace

double EuclideanDistanceF64(const unsigned char* a, const unsigned char* b, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += Square(Load(a + 8 * i) - Load(b + 8 * i));
  return std::sqrt(sum);
}

void EuclideanDistanceF64Batch(const unsigned char* a, const unsigned char* b, std::size_t stride,
                               std::size_t count, int n, double* out) {
  Chosen().batch(a, b, stride, count, n, out);
}

void EuclideanDistanceF64BatchScalar(const unsigned char* a, const unsigned char* b,
                                     std::size_t stride, std::size_t count, int n, double* out) {
  ScalarBatch(a, b, stride, count, n, out);
}

void EuclideanDistanceF64BatchBounded(const unsigned char* a, const unsigned char* b,
                                      std::size_t stride, std::size_t count, int n, double limit,
                                      double* out) {
  Chosen().bounded(a, b, stride, count, n, limit, out);
}

void EuclideanDistanceF64BatchBoundedScalar(const unsigned char* a, const unsigned char* b,
                                            std::size_t stride, std::size_t count, int n,
                                            double limit, double* out) {
  ScalarBounded(a, b, stride, count, n, limit, out);
}

const char* EuclideanBatchPath() { return Chosen().name; }

}  // namespace simdex

/*
 * Computes the vector family's distances directly on compressed byte forms. Each metric is a small
 * accumulator with Add and Finish. Distance drives one accumulator over the D elements, Batch
 * drives four at once over one query and four candidates, and Of and FunctionsFor pick the
 * template instance for a metric and element type. MakeByteClass packages the chosen functions
 * with the form's size and element count, and that count is what Distance and Batch read back
 * through their context pointer.
 */
#include "plugins/vector/VectorDistances.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>

namespace simdex::vector {
namespace {

// Load reinterprets stored bytes as native floats, which matches the form's layout only on
// little-endian machines.
static_assert(std::endian::native == std::endian::little,
              "the compressed forms are little-endian and read in place");

template <class E>
inline double Load(const unsigned char* p, int i) {
  E v;
  // memcpy reads the element at any byte offset, whatever the alignment of the form.
  std::memcpy(&v, p + static_cast<std::size_t>(i) * sizeof(E), sizeof(E));
  return static_cast<double>(v);
}

// One metric as a running state over the terms in index order.
struct L2 {
  double sum = 0;
  void Add(double a, double b) {
    const double t = a - b;
    sum += t * t;
  }
  double Finish() const { return std::sqrt(sum); }
};

struct L1 {
  double sum = 0;
  void Add(double a, double b) { sum += std::fabs(a - b); }
  double Finish() const { return sum; }
};

struct Linf {
  double max = 0;
  void Add(double a, double b) {
    const double t = std::fabs(a - b);
    if (t > max) max = t;
  }
  double Finish() const { return max; }
};

struct Angular {
  double dot = 0;
  double na = 0;
  double nb = 0;
  void Add(double a, double b) {
    dot += a * b;
    na += a * a;
    nb += b * b;
  }
  double Finish() const {
    // Both norms zero gives 0 and exactly one zero gives 0.5, so the division below never meets a
    // zero denominator.
    if (na == 0 || nb == 0) return na == nb ? 0.0 : 0.5;
    // If na * nb overflows to infinity, the two square roots are taken separately instead.
    double product = na * nb;
    // sqrt(x * x) is exactly x, so a vector is at distance 0 from itself.
    double c =
        std::isfinite(product) ? dot / std::sqrt(product) : dot / (std::sqrt(na) * std::sqrt(nb));
    // Rounding can push the cosine just past ±1, where acos has no real value.
    if (c > 1) c = 1;
    if (c < -1) c = -1;
    // Scales the angle from [0, pi] to [0, 1]; for {1, 0} and {1, 1}, c = 1/sqrt(2), acos gives
    // pi/4 and the result is 0.25.
    return std::acos(c) / std::numbers::pi;
  }
};

template <class M, class E>
double Distance(const void* context, const unsigned char* a, const unsigned char* b) {
  // context must be the ByteClass built by MakeByteClass, whose count is D.
  const int n = static_cast<const ByteClass*>(context)->count;
  M m;
  for (int i = 0; i < n; ++i) m.Add(Load<E>(a, i), Load<E>(b, i));
  return m.Finish();
}

// Four candidates per pass over a; each keeps its own state, so its terms
// are added in the same order as in Distance.
template <class M, class E>
void Batch(const void* context, const unsigned char* a, const unsigned char* b, std::size_t stride,
           std::size_t count, double* out) {
  const int n = static_cast<const ByteClass*>(context)->count;
  std::size_t c = 0;
  for (; c + 4 <= count; c += 4) {
    const unsigned char* b0 = b + c * stride;
    const unsigned char* b1 = b0 + stride;
    const unsigned char* b2 = b1 + stride;
    const unsigned char* b3 = b2 + stride;
    M m0, m1, m2, m3;
    for (int i = 0; i < n; ++i) {
      const double x = Load<E>(a, i);
      m0.Add(x, Load<E>(b0, i));
      m1.Add(x, Load<E>(b1, i));
      m2.Add(x, Load<E>(b2, i));
      m3.Add(x, Load<E>(b3, i));
    }
    out[c] = m0.Finish();
    out[c + 1] = m1.Finish();
    out[c + 2] = m2.Finish();
    out[c + 3] = m3.Finish();
  }
  // The 0 to 3 candidates left after the groups of four go through Distance one at a time.
  for (; c < count; ++c) out[c] = Distance<M, E>(context, a, b + c * stride);
}

template <class M>
VectorFunctions Of(ElementType type) {
  if (type == ElementType::kF32) return {&Distance<M, float>, &Batch<M, float>};
  return {&Distance<M, double>, &Batch<M, double>};
}

}  // namespace

VectorFunctions FunctionsFor(Metric metric, ElementType type) {
  switch (metric) {
    case Metric::kL2:
      return Of<L2>(type);
    case Metric::kL1:
      return Of<L1>(type);
    case Metric::kLinf:
      return Of<Linf>(type);
    case Metric::kAngular:
      return Of<Angular>(type);
  }
  // Reached only for a value outside the four enumerators, which then gets L2.
  return Of<L2>(type);
}

ByteClass MakeByteClass(const VectorClass& c) {
  const VectorFunctions f = FunctionsFor(c.metric, c.type);
  ByteClass b;
  // For example, L2 F32 128 gives size 512 and count 128.
  b.size = c.dimension * ElementBytes(c.type);
  b.count = c.dimension;
  b.distance = f.distance;
  b.batch = f.batch;
  b.classInterface = kClassInterface;
  return b;
}

}  // namespace simdex::vector

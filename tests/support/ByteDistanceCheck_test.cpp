/*
 * Tests CheckByteDistance on ReorderedPoint, a plug-in of three doubles whose 24-byte form is
 * their raw bytes. The object answers IMTbyteDistance itself, handing out static functions chosen
 * by its Fault. Its own distance always compresses the other object and calls Forward, so the
 * check compares Forward with whichever byte function the fault picks. The test runs the check on
 * 200 trials of random forms for each fault and expects an empty answer only when there is no
 * fault.
 */
#include "tests/support/ByteDistanceCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tests/support/StubMTobject.h"

namespace simdex {
namespace {

// A three-number object whose byte function is right, or sums the squares
// in the other order than its distance (for most values the two differ in
// the last bit), or whose bounded batch gives up on candidates within the
// limit: the check must notice both faults.
enum class Fault { kNone, kReversedSum, kEagerBound };

class ReorderedPoint final : public StubMTobject, public IMTbyteDistance {
 public:
  HRESULT QueryInterface(REFIID iid, void** ppv) override {
    // Answers the byte-distance interface from this same object and takes a reference, as
    // QueryInterface must, so the caller's ComPtr can release it; every other interface is left to
    // the stub.
    if (iid == IID_IMTbyteDistance) {
      *ppv = static_cast<IMTbyteDistance*>(this);
      AddRef();
      return S_OK;
    }
    return StubMTobject::QueryInterface(iid, ppv);
  }
  // Both forward to the stub's count, so the object has one reference count whichever interface
  // pointer is used.
  ULONG AddRef() override { return StubMTobject::AddRef(); }
  ULONG Release() override { return StubMTobject::Release(); }
  HRESULT compressedSize(int* size) override {
    *size = 24;
    return S_OK;
  }
  HRESULT compress(unsigned char* buff, int* size) override {
    std::memcpy(buff, v_, 24);
    *size = 24;
    return S_OK;
  }
  HRESULT initialize(unsigned char* buff) override {
    std::memcpy(v_, buff, 24);
    return S_OK;
  }
  // Reads the other object through its compressed form rather than its fields, so any IMTobject of
  // 24 bytes works; Forward then sums the terms in index order 0, 1, 2.
  HRESULT distance(IMTobject* o, double* d) override {
    unsigned char b[24];
    int size = 24;
    o->compress(b, &size);
    *d = Forward(reinterpret_cast<unsigned char*>(v_), b);
    return S_OK;
  }
  // Batch is Forward in every mode, so a kReversedSum object fails on the single comparison and a
  // kEagerBound object passes single and batch and fails only on the bounded one.
  HRESULT GetByteDistance(MTbyteDistance* out) override {
    out->distance = fault_ == Fault::kReversedSum ? &Backward : &ForwardFn;
    out->batch = &ForwardBatch;
    out->bounded = fault_ == Fault::kEagerBound ? &EagerBounded : &ForwardBounded;
    out->context = nullptr;
    out->byteSize = 24;
    return S_OK;
  }

  explicit ReorderedPoint(Fault fault) : fault_(fault) {}

 private:
  static double Term(const unsigned char* a, const unsigned char* b, int i) {
    double x, y;
    std::memcpy(&x, a + 8 * i, 8);
    std::memcpy(&y, b + 8 * i, 8);
    return (x - y) * (x - y);
  }
  static double Forward(const unsigned char* a, const unsigned char* b) {
    double s = 0;
    for (int i = 0; i < 3; ++i) s += Term(a, b, i);
    return std::sqrt(s);
  }
  static double ForwardFn(const void*, const unsigned char* a, const unsigned char* b) {
    return Forward(a, b);
  }
  static void ForwardBatch(const void*, const unsigned char* a, const unsigned char* b,
                           std::size_t stride, std::size_t count, double* out) {
    for (std::size_t j = 0; j < count; ++j) out[j] = Forward(a, b + j * stride);
  }
  // Gives up on every candidate beyond the limit: right.
  static void ForwardBounded(const void*, const unsigned char* a, const unsigned char* b,
                             std::size_t stride, std::size_t count, double limit, double* out) {
    for (std::size_t j = 0; j < count; ++j) {
      const double d = Forward(a, b + j * stride);
      out[j] = d > limit ? HUGE_VAL : d;
    }
  }
  // Also gives up on candidates just within the limit: wrong.
  static void EagerBounded(const void*, const unsigned char* a, const unsigned char* b,
                           std::size_t stride, std::size_t count, double limit, double* out) {
    for (std::size_t j = 0; j < count; ++j) {
      const double d = Forward(a, b + j * stride);
      // On trial 0 the check has one candidate, and its middle limit is that candidate's own
      // distance d; d >= 0.9 * d gives HUGE_VAL though d is within the limit, so the check reports
      // it at once.
      out[j] = d >= 0.9 * limit ? HUGE_VAL : d;
    }
  }
  static double Backward(const void*, const unsigned char* a, const unsigned char* b) {
    double s = 0;
    // Uses the same terms as Forward in reverse order; the check compares with bit_cast, so a
    // difference in the last bit alone is enough to fail.
    for (int i = 2; i >= 0; --i) s += Term(a, b, i);
    return std::sqrt(s);
  }

  Fault fault_;
  // The raw bytes of these three doubles are the compressed form; initialize and compress copy
  // them with memcpy, so the byte order is the machine's.
  double v_[3] = {0, 0, 0};
};

// Builds forms the way compress does: three uniform doubles copied raw, so every form is 24 bytes
// and matches byteSize.
std::vector<unsigned char> RandomForm(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  double v[3] = {u(rng), u(rng), u(rng)};
  std::vector<unsigned char> b(24);
  std::memcpy(b.data(), v, 24);
  return b;
}

TEST(ByteDistanceCheck, CatchesAPluginWhoseByteFormDisagrees) {
  // Keeps every object the makers create alive until the test ends, since each maker hands the
  // check a ComPtr to an object this vector holds.
  std::vector<std::unique_ptr<ReorderedPoint>> made;
  auto maker = [&made](Fault fault) {
    return [&made, fault] {
      made.push_back(std::make_unique<ReorderedPoint>(fault));
      return ComPtr<IMTobject>::Share(made.back().get());
    };
  };
  // All three runs use the default seed and 200 trials, so the faulty runs see the same forms as
  // the passing one.
  EXPECT_EQ(testing::CheckByteDistance(maker(Fault::kNone), RandomForm, 200), "");
  EXPECT_NE(testing::CheckByteDistance(maker(Fault::kReversedSum), RandomForm, 200), "");
  EXPECT_NE(testing::CheckByteDistance(maker(Fault::kEagerBound), RandomForm, 200), "");
}

}  // namespace
}  // namespace simdex

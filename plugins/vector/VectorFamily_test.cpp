/*
 * Tests the vector class family through the platform: ProgID parsing and its error texts, creation
 * by class identifier and the family factory's naming, distances of hand-picked vectors, agreement
 * between single and batch distances, the shared byte-distance check, and exact searches through
 * an index compared with a scan. Form writes values as float32 or float64 forms, Data builds
 * clustered rows with exact copies, and BoundFor gives each index its maximum distance. The suite
 * registers the module once, before any test runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/Activation.h"
#include "platform/ClassFamily.h"
#include "platform/LastError.h"
#include "plugins/PluginTestSupport_test.h"
#include "plugins/vector/VectorClasses.h"
#include "tests/support/ByteDistanceCheck.h"

namespace simdex {
namespace {

using plugin_test::MakeObject;
using vector::ElementType;
using vector::Metric;
using vector::VectorClass;

class VectorFamilyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One registration serves the whole suite; every test resolves ProgIDs and class identifiers
    // through it.
    ASSERT_EQ(plugin_test::CallEntry(SIMDEX_VECTOR_MODULE, "DllRegisterServer"), S_OK);
  }
};

// Copies native bytes, which match the little-endian compressed form on the machines the distances
// accept; float32 values are first rounded from double.
std::vector<unsigned char> Form(ElementType type, const std::vector<double>& values) {
  std::vector<unsigned char> bytes(values.size() * static_cast<std::size_t>(ElementBytes(type)));
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (type == ElementType::kF32) {
      const float f = static_cast<float>(values[i]);
      std::memcpy(bytes.data() + 4 * i, &f, 4);
    } else {
      std::memcpy(bytes.data() + 8 * i, &values[i], 8);
    }
  }
  return bytes;
}

const Metric kMetrics[] = {Metric::kL2, Metric::kL1, Metric::kLinf, Metric::kAngular};
const ElementType kTypes[] = {ElementType::kF32, ElementType::kF64};

TEST_F(VectorFamilyTest, ProgIdsNameEveryMemberAndBadNamesSayWhy) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID("Simdex.Vector.L2.F32.128", &clsid), S_OK) << LastErrorText();
  // L2 = 1 and F32 = 1 give 01 01, and 128 is 0x80 in the last eight digits.
  EXPECT_EQ(FormatGuid(clsid), "{36E23893-8DC0-4FE0-91FA-010100000080}");
  // Lower-case metric and type names parse as well.
  ASSERT_EQ(CLSIDFromProgID("Simdex.Vector.angular.f64.3", &clsid), S_OK);
  EXPECT_EQ(clsid, vector::ClassId({Metric::kAngular, ElementType::kF64, 3}));

  const struct {
    const char* progid;
    const char* says;
  } kBad[] = {
      {"Simdex.Vector.L3.F32.128", "unknown metric 'L3'"},
      {"Simdex.Vector.L2.F16.128", "unknown element type 'F16'"},
      {"Simdex.Vector.L2.F32.0", "dimension 0 is outside 1 to 2035"},
      {"Simdex.Vector.L2.F32.4096", "dimension 4096 is outside 1 to 2035"},
      {"Simdex.Vector.L2.F64.1018", "dimension 1018 is outside 1 to 1017"},
      {"Simdex.Vector.L2.F32", "expected METRIC.TYPE.DIMENSION"},
      {"Simdex.Vector.L2.F32.12x", "'12x' is not a whole number"},
  };
  for (const auto& bad : kBad) {
    EXPECT_EQ(CLSIDFromProgID(bad.progid, &clsid), CO_E_CLASSSTRING) << bad.progid;
    EXPECT_NE(LastErrorText().find(bad.says), std::string::npos)
        << bad.progid << ": " << LastErrorText();
  }
  // A ProgID outside the family is rejected too.
  EXPECT_EQ(CLSIDFromProgID("Simdex.Nothing.L2", &clsid), CO_E_CLASSSTRING);
}

TEST_F(VectorFamilyTest, EveryServedMemberIsCreatedByClassIdAloneOthersAreNotRegistered) {
  for (ElementType type : kTypes) {
    // The smallest, a middle and the largest served dimension for each element type.
    for (int dimension : {1, 128, vector::MaxDimension(type)}) {
      const CLSID clsid = vector::ClassId({Metric::kL1, type, dimension});
      ComPtr<IMTobject> o;
      ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid()),
                S_OK)
          << LastErrorText();
      int size = 0;
      o->compressedSize(&size);
      // The form is D elements of 4 or 8 bytes with nothing else, so 128 float64 values take 1024
      // bytes.
      EXPECT_EQ(size, dimension * ElementBytes(type));
      ComPtr<IUnknown> classInterface;
      // Objects also answer the family's own class interface.
      EXPECT_EQ(o->QueryInterface(vector::kClassInterface, classInterface.PutVoid()), S_OK);
    }
  }
  // A member number the family does not serve, and the base itself.
  const CLSID tooLarge = ClassFamilyId(vector::kFamilyBase,
                                       (std::uint64_t{1} << 40) | (std::uint64_t{1} << 32) | 2036);
  ComPtr<IMTobject> o;
  EXPECT_EQ(CoCreateInstance(tooLarge, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_NE(LastErrorText().find("is not a member"), std::string::npos) << LastErrorText();
  // The base identifier names no member and creates nothing.
  EXPECT_TRUE(FAILED(CoCreateInstance(vector::kFamilyBase, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IMTobject, o.PutVoid())));

  // The base's factory names members.
  ComPtr<IClassFamily> family;
  // The base's class object is the family factory, which turns members into names.
  ASSERT_EQ(CoGetClassObject(vector::kFamilyBase, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFamily,
                             family.PutVoid()),
            S_OK);
  char name[64];
  ASSERT_EQ(family->NameFromClass(vector::ClassId({Metric::kLinf, ElementType::kF32, 960}), name,
                                  sizeof name),
            S_OK);
  EXPECT_STREQ(name, "Linf.F32.960");
  // Unserved members get no name either.
  EXPECT_EQ(family->NameFromClass(tooLarge, name, sizeof name), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(VectorFamilyTest, DistancesOfKnownVectors) {
  const double pi = std::acos(-1.0);
  const struct {
    Metric metric;
    std::vector<double> a, b;
    double expected;
  } kCases[] = {
      {Metric::kL2, {0, 0, 1}, {3, 4, 1}, 5},    {Metric::kL1, {0, 0, 1}, {3, -4, 1}, 7},
      {Metric::kLinf, {0, 0, 1}, {3, -4, 1}, 4}, {Metric::kAngular, {1, 0}, {0, 2}, 0.5},
      {Metric::kAngular, {1, 1}, {-2, -2}, 1},   {Metric::kAngular, {1, 2}, {2, 4}, 0},
      {Metric::kAngular, {1, 0}, {1, 1}, 0.25},  {Metric::kAngular, {0, 0}, {1, 1}, 0.5},
      {Metric::kAngular, {0, 0}, {0, 0}, 0},
  };
  // All inputs are small integers, exact in float32, so one tolerance holds for both types.
  for (ElementType type : kTypes) {
    for (const auto& c : kCases) {
      const int dim = static_cast<int>(c.a.size());
      const CLSID clsid = vector::ClassId({c.metric, type, dim});
      ComPtr<IMTobject> a = MakeObject(clsid, Form(type, c.a));
      ComPtr<IMTobject> b = MakeObject(clsid, Form(type, c.b));
      EXPECT_NEAR(plugin_test::Distance(a.get(), b.get()), c.expected, 1e-12)
          << MetricName(c.metric) << " " << TypeName(type);
      // Symmetry and self-distance are checked exactly, not within a tolerance.
      EXPECT_EQ(plugin_test::Distance(a.get(), b.get()), plugin_test::Distance(b.get(), a.get()));
      EXPECT_EQ(plugin_test::Distance(a.get(), a.get()), 0);
    }
  }
  (void)pi;
}

TEST_F(VectorFamilyTest, ByteFormDistanceIsBitIdenticalSingleAndBatch) {
  std::mt19937_64 random(7);
  std::normal_distribution<double> value(0, 3);
  for (Metric metric : kMetrics) {
    for (ElementType type : kTypes) {
      for (int dim : {1, 3, 17, 128}) {
        std::vector<std::vector<unsigned char>> forms;
        // Not a multiple of the batch's width of 4.
        for (int i = 0; i < 11; ++i) {
          std::vector<double> v(static_cast<std::size_t>(dim));
          for (double& x : v) x = value(random);
          forms.push_back(Form(type, v));
        }
        // A byte-identical copy of one form adds a pair at distance 0.
        forms.push_back(forms[3]);
        SCOPED_TRACE(vector::MemberName({metric, type, dim}));
        plugin_test::ExpectByteDistanceAgrees(vector::ClassId({metric, type, dim}), forms);
      }
    }
  }
}

TEST_F(VectorFamilyTest, PassesTheSharedByteDistanceCheck) {
  for (Metric metric : kMetrics) {
    for (ElementType type : kTypes) {
      // 960 takes the shared check to a large dimension as well.
      for (int dim : {1, 5, 960}) {
        const CLSID clsid = vector::ClassId({metric, type, dim});
        const std::string failure = simdex::testing::CheckByteDistance(
            [&] {
              ComPtr<IMTobject> o;
              CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid());
              return o;
            },
            [&](std::mt19937_64& random) {
              // Fresh vectors for each call, spread wide with standard deviation 10.
              std::normal_distribution<double> value(0, 10);
              std::vector<double> v(static_cast<std::size_t>(dim));
              for (double& x : v) x = value(random);
              return Form(type, v);
            },
            40);
        EXPECT_EQ(failure, "") << vector::MemberName({metric, type, dim});
      }
    }
  }
}

// Clustered values in [0, 1) with exact duplicates, so that neighbours tie.
std::vector<std::vector<double>> Data(int n, int dim, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> noise(0, 0.05);
  // Four centres; rows cycle through them by index, with small Gaussian noise added.
  std::vector<std::vector<double>> centres(4, std::vector<double>(static_cast<std::size_t>(dim)));
  for (auto& c : centres)
    for (double& x : c) x = u(random);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    // Every tenth row copies row i / 2, which already exists: rows 9, 19 and 39 all repeat row 4.
    if (i % 10 == 9) {
      rows.push_back(rows[static_cast<std::size_t>(i / 2)]);
      continue;
    }
    std::vector<double> v = centres[static_cast<std::size_t>(i) % centres.size()];
    for (double& x : v) x += noise(random);
    rows.push_back(v);
  }
  return rows;
}

double BoundFor(Metric metric, int dim) {
  switch (metric) {
    case Metric::kL2:
      // Taken from a gap of 2 per coordinate: 2 sqrt(D) for L2, 2 D for L1 and 2 for Linf, while
      // Angular never exceeds 1.
      return 2 * std::sqrt(dim);
    case Metric::kL1:
      return 2.0 * dim;
    case Metric::kLinf:
      return 2;
    case Metric::kAngular:
      return 1;
  }
  return 1;
}

TEST_F(VectorFamilyTest, ExactSearchesThroughTheEngineMatchAScan) {
  const struct {
    int dim;
    int objects;
  } kShapes[] = {{1, 300}, {2, 300}, {3, 300}, {128, 200}, {960, 40}, {1010, 40}};
  for (const auto& shape : kShapes) {
    const auto rows = Data(shape.objects, shape.dim, static_cast<std::uint64_t>(shape.dim));
    // Queries use seeds other than the rows', so they are fresh points.
    const auto queries = Data(3, shape.dim, 1000u + static_cast<std::uint64_t>(shape.dim));
    for (Metric metric : kMetrics) {
      for (ElementType type : kTypes) {
        const VectorClass c{metric, type, shape.dim};
        SCOPED_TRACE(vector::MemberName(c));
        plugin_test::OracleIndex index(vector::ClassId(c), BoundFor(metric, shape.dim));
        for (std::size_t i = 0; i < rows.size(); ++i)
          ASSERT_NO_FATAL_FAILURE(index.Insert(static_cast<std::uint32_t>(i), Form(type, rows[i])));
        for (const auto& q : queries)
          ASSERT_NO_FATAL_FAILURE(index.ExpectExactSearches(Form(type, q), 7));
        // A stored object finds itself first, with its copies.
        ASSERT_NO_FATAL_FAILURE(index.ExpectExactSearches(Form(type, rows[4]), 3));
      }
    }
  }
}

TEST_F(VectorFamilyTest, Float32IndexIsHalfTheSizeOfFloat64) {
  const auto rows = Data(2000, 128, 11);
  std::uintmax_t bytes[2] = {};
  for (int t = 0; t < 2; ++t) {
    const ElementType type = kTypes[t];
    plugin_test::OracleIndex index(vector::ClassId({Metric::kL2, type, 128}), 30);
    for (std::size_t i = 0; i < rows.size(); ++i)
      ASSERT_NO_FATAL_FAILURE(index.Insert(static_cast<std::uint32_t>(i), Form(type, rows[i])));
    // Both indexes hold the same rows under the same metric and dimension, differing only in
    // element type.
    bytes[t] = index.IndexBytes();
  }
  const double ratio = static_cast<double>(bytes[0]) / static_cast<double>(bytes[1]);
  // float32 forms are 512 bytes against 1024 for float64, so the float32 index is expected to come
  // out near half the size.
  EXPECT_GT(ratio, 0.4) << bytes[0] << " / " << bytes[1];
  EXPECT_LT(ratio, 0.6) << bytes[0] << " / " << bytes[1];
}

}  // namespace
}  // namespace simdex

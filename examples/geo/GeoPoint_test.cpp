/*
 * Tests the GeoPoint plug-in against known distances, the shared byte-distance check on random
 * points, and exact engine searches compared with a scan. The module is registered once for the
 * whole suite before any test runs. Point builds each 16-byte form that the objects are
 * initialised from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Activation.h"
#include "platform/LastError.h"
#include "plugins/PluginTestSupport_test.h"
#include "tests/support/ByteDistanceCheck.h"

namespace simdex {
namespace {

// Latitude goes in bytes 0–7 and longitude in bytes 8–15, each copied in host byte order.
std::vector<unsigned char> Point(double lat, double lon) {
  std::vector<unsigned char> form(16);
  std::memcpy(form.data(), &lat, 8);
  std::memcpy(form.data() + 8, &lon, 8);
  return form;
}

class GeoPointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(plugin_test::CallEntry(SIMDEX_GEO_MODULE, "DllRegisterServer"), S_OK);
  }
  // The ProgID resolves only after SetUpTestSuite has registered the module; on failure the
  // message carries the last error text and the zero CLSID is returned.
  static CLSID Class() {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID("Simdex.GeoPoint", &clsid), S_OK) << LastErrorText();
    return clsid;
  }
};

TEST_F(GeoPointTest, GreatCircleDistancesInKilometres) {
  const CLSID clsid = Class();
  const struct {
    std::vector<unsigned char> a, b;
    double km;
  } kCases[] = {
      {Point(51.5074, -0.1278), Point(48.8566, 2.3522), 343.56},  // London, Paris
      {Point(0, 0), Point(0, 180), 20015.1},                      // antipodes
      {Point(90, 0), Point(-90, 0), 20015.1},                     // pole to pole
      {Point(10, 170), Point(10, -170), 2190.0},                  // across the date line
  };
  std::vector<std::vector<unsigned char>> forms;
  for (const auto& c : kCases) {
    auto a = plugin_test::MakeObject(clsid, c.a);
    auto b = plugin_test::MakeObject(clsid, c.b);
    // The tolerance is 0.2% of the expected value; for London to Paris that is 343.56 × 0.002 ≈
    // 0.69 km either side.
    EXPECT_NEAR(plugin_test::Distance(a.get(), b.get()), c.km, c.km * 0.002);
    forms.push_back(c.a);
    forms.push_back(c.b);
  }
  // The four cases give eight forms, and all of them go to the agreement check together.
  plugin_test::ExpectByteDistanceAgrees(clsid, forms);
}

TEST_F(GeoPointTest, PassesTheSharedByteDistanceCheck) {
  const CLSID clsid = Class();
  const std::string failure = simdex::testing::CheckByteDistance(
      [&] {
        ComPtr<IMTobject> o;
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid());
        return o;
      },
      [](std::mt19937_64& random) {
        std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
        return Point(lat(random), lon(random));
      },
      200);
  EXPECT_EQ(failure, "");
}

TEST_F(GeoPointTest, ExactSearchesThroughTheEngineMatchAScan) {
  // The fixed seed 5 makes the 1500 inserted points and the 5 queries the same on every run.
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 180);
  plugin_test::OracleIndex index(Class(), 20016);
  for (std::uint32_t i = 0; i < 1500; ++i)
    ASSERT_NO_FATAL_FAILURE(index.Insert(i, Point(lat(random), lon(random))));
  for (int q = 0; q < 5; ++q)
    ASSERT_NO_FATAL_FAILURE(index.ExpectExactSearches(Point(lat(random), lon(random)), 10));
}

}  // namespace
}  // namespace simdex

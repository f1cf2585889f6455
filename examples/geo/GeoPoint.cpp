// GeoPoint.so: points on the Earth (latitude and longitude in degrees) under
// the great-circle distance in kilometres, written with the plug-in kit.
// Compressed form: latitude then longitude, two little-endian doubles.
#include <cmath>
#include <cstring>
#include <numbers>

#include "plugins/kit/Plugin.h"

#define GEO_CLSID "{E6E8E71A-76D0-478D-BA7C-92D5499FEC1E}"
#define GEO_IID "{DC565FAB-8D21-4D68-A38D-E497EDD43CBA}"
#define GEO_LIBID "{1C332251-619E-45AA-B60F-00E6511CFAB9}"

namespace {

constexpr double kEarthRadiusKm = 6371.0088;  // mean radius

double Radians(const unsigned char* p) {
  double degrees;
  std::memcpy(&degrees, p, 8);  // little-endian hosts only, as the engine
  return degrees * (std::numbers::pi / 180);
}

// Haversine formula: symmetric to the last bit, 0 between equal points.
double GreatCircle(const void*, const unsigned char* a, const unsigned char* b) {
  const double lat1 = Radians(a), lon1 = Radians(a + 8);
  const double lat2 = Radians(b), lon2 = Radians(b + 8);
  const double sinLat = std::sin((lat2 - lat1) / 2);
  const double sinLon = std::sin((lon2 - lon1) / 2);
  const double h = sinLat * sinLat + std::cos(lat1) * std::cos(lat2) * sinLon * sinLon;
  return 2 * kEarthRadiusKm * std::asin(std::sqrt(std::fmin(1.0, h)));
}

constexpr simdex::ByteClass kGeoPoint{16, 2, &GreatCircle, nullptr, simdex::GuidLiteral(GEO_IID)};

SIMDEX_PLUGIN_RESOURCES(kResources, "GeoPoint", "Simdex.GeoPoint", "GeoPointObject",
                        "IGeoPointObject", "GeoPointLib", GEO_CLSID, GEO_IID, GEO_LIBID);

}  // namespace

SIMDEX_BYTE_PLUGIN(kGeoPoint, GEO_CLSID, kResources)

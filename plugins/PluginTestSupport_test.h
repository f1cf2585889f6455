/*
 * Test helpers for component plug-ins: calling a module's registration entries, building objects
 * of a class from byte forms, and checking two ways of computing distances against each other.
 * OracleIndex wraps a Simdex service over a temporary directory and keeps every inserted form and
 * id in parallel vectors. A brute-force Scan over those vectors then gives the expected answer for
 * NNSearch and RangeSearch, whose results Collect reads back through next, getObjectId and
 * getObjectDistance.
 */
#pragma once
// What the plug-in tests share: registering a module in the test registry,
// objects from byte forms, and an index through the service with a
// brute-force oracle for its searches.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "SimdexDLL/ISimdex.h"
#include "SimdexDLL/Simdex.h"
#include "platform/Activation.h"
#include "platform/ComObject.h"
#include "platform/ComPtr.h"
#include "platform/IMTbyteDistance.h"
#include "platform/IMTobject.h"
#include "platform/LastError.h"
#include "platform/Module.h"
#include "platform/SharedLibrary.h"

namespace simdex::plugin_test {

inline HRESULT CallEntry(const std::string& path, const char* entry) {
  SharedLibrary lib;
  // Returns E_FAIL both when the library cannot be loaded and when the entry is missing; otherwise
  // it returns whatever the entry returns.
  if (!SharedLibrary::Open(path, &lib).ok()) return E_FAIL;
  auto fn = reinterpret_cast<DllRegisterServerFn>(lib.Symbol(entry));
  return fn ? fn() : E_FAIL;
}

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/simdex-plugin-XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place and returns it, so the name is copied into the
  // returned string before tmpl goes out of scope; an empty string means failure.
  const char* dir = ::mkdtemp(tmpl);
  return dir ? dir : "";
}

// An object of clsid holding form `bytes`.
inline ComPtr<IMTobject> MakeObject(const CLSID& clsid, std::vector<unsigned char> bytes) {
  ComPtr<IMTobject> o;
  // EXPECT is used rather than ASSERT, so a failed creation returns a null pointer and the test
  // goes on; initialize receives only the data pointer, not a length.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, o.PutVoid()),
            S_OK);
  if (o) {
    EXPECT_EQ(o->initialize(bytes.data()), S_OK);
  }
  return o;
}

inline double Distance(IMTobject* a, IMTobject* b) {
  // -1 is returned if the call leaves d unset.
  double d = -1;
  EXPECT_EQ(a->distance(b, &d), S_OK);
  return d;
}

// Checks IMTbyteDistance against IMTobject::distance, bit for bit, on every
// pair of forms (single and batch).
inline void ExpectByteDistanceAgrees(const CLSID& clsid,
                                     const std::vector<std::vector<unsigned char>>& forms) {
  ASSERT_FALSE(forms.empty());
  ComPtr<IMTobject> first = MakeObject(clsid, forms[0]);
  ASSERT_TRUE(first);
  ComPtr<IMTbyteDistance> bytes;
  ASSERT_EQ(first->QueryInterface(IID_IMTbyteDistance, bytes.PutVoid()), S_OK);
  MTbyteDistance f;
  ASSERT_EQ(bytes->GetByteDistance(&f), S_OK);
  ASSERT_NE(f.distance, nullptr);
  // Only the first form's size is checked, and packed below strides by forms[0].size(), so every
  // form must have that length.
  ASSERT_EQ(static_cast<std::size_t>(f.byteSize), forms[0].size());
  std::vector<unsigned char> packed;
  for (const auto& form : forms) packed.insert(packed.end(), form.begin(), form.end());
  std::vector<ComPtr<IMTobject>> objects;
  for (const auto& form : forms) objects.push_back(MakeObject(clsid, form));
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // batch is filled with -1, so an entry the batch call does not write fails the comparison.
    std::vector<double> batch(forms.size(), -1.0);
    if (f.batch) {
      // The batch call gets form i and all forms packed back to back, and writes one distance per
      // form into batch.
      f.batch(f.context, forms[i].data(), packed.data(), forms[0].size(), forms.size(),
              batch.data());
    }
    for (std::size_t j = 0; j < forms.size(); ++j) {
      const double viaObject = Distance(objects[i].get(), objects[j].get());
      const double viaBytes = f.distance(f.context, forms[i].data(), forms[j].data());
      // Bit patterns are compared, so 0.0 against -0.0, or a difference in the last bit, fails; an
      // ASSERT in a void function stops the check at the first mismatch.
      ASSERT_EQ(std::bit_cast<std::uint64_t>(viaObject), std::bit_cast<std::uint64_t>(viaBytes))
          << i << " to " << j << ": " << viaObject << " vs " << viaBytes;
      if (f.batch) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(viaObject), std::bit_cast<std::uint64_t>(batch[j]))
            << "batch " << i << " to " << j;
      }
    }
  }
}

struct Hit {
  std::uint32_t id;
  double distance;
};

// An index of one class in a temporary directory, through the service.
class OracleIndex {
 public:
  OracleIndex(const CLSID& clsid, double maxDistance) : clsid_(clsid) {
    dir_ = MakeTempDir();
    EXPECT_EQ(ComObject<Simdex>::Create(nullptr, IID_ISimdex, service_.PutVoid()), S_OK);
    std::string path = dir_;
    // path is copied because Create takes a non-const byte pointer.
    EXPECT_EQ(service_->Create(reinterpret_cast<unsigned char*>(path.data()), maxDistance, clsid),
              S_OK);
  }
  ~OracleIndex() {
    // The service is released before the directory is deleted, so its files are closed first;
    // errors of the removal are swallowed by ec.
    service_.Reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void Insert(std::uint32_t id, const std::vector<unsigned char>& form) {
    // The form and id are recorded before the insert, so Scan includes the object even when the
    // service refuses it.
    forms_.push_back(form);
    ids_.push_back(id);
    ComPtr<IMTobject> o = MakeObject(clsid_, form);
    ASSERT_EQ(service_->Insert(id, o.get()), S_OK) << "object " << id << ": " << LastErrorText();
  }

  std::vector<Hit> Nearest(const std::vector<unsigned char>& query, int k) {
    ComPtr<IMTobject> q = MakeObject(clsid_, query);
    EXPECT_EQ(service_->NNSearch(q.get(), k), S_OK);
    return Collect();
  }
  std::vector<Hit> Range(const std::vector<unsigned char>& query, double radius) {
    ComPtr<IMTobject> q = MakeObject(clsid_, query);
    EXPECT_EQ(service_->RangeSearch(q.get(), radius), S_OK);
    return Collect();
  }

  // Every stored object's distance to query, by a scan, nearest first.
  std::vector<Hit> Scan(const std::vector<unsigned char>& query) {
    ComPtr<IMTobject> q = MakeObject(clsid_, query);
    std::vector<Hit> all;
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      ComPtr<IMTobject> o = MakeObject(clsid_, forms_[i]);
      all.push_back({ids_[i], Distance(q.get(), o.get())});
    }
    // stable_sort keeps insertion order among equal distances.
    std::stable_sort(all.begin(), all.end(),
                     [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    return all;
  }

  // Exact k-NN equals the scan by distance (ties may swap identifiers), and
  // the range search at the k-th distance returns exactly the scan's objects
  // within it.
  void ExpectExactSearches(const std::vector<unsigned char>& query, int k) {
    const std::vector<Hit> scan = Scan(query);
    const std::vector<Hit> nn = Nearest(query, k);
    const std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(k), scan.size());
    ASSERT_EQ(nn.size(), want);
    for (std::size_t i = 0; i < want; ++i) {
      // Ranks are compared by distance only, since objects at equal distance may come back in
      // either order.
      ASSERT_EQ(nn[i].distance, scan[i].distance) << "rank " << i;
      // The identifier's distance is its object's.
      auto it =
          std::find_if(scan.begin(), scan.end(), [&](const Hit& h) { return h.id == nn[i].id; });
      ASSERT_NE(it, scan.end());
      ASSERT_EQ(it->distance, nn[i].distance);
    }
    // This needs k of at least 1 and at least one stored object, since scan[want - 1] is read.
    const double radius = scan[want - 1].distance;
    std::vector<std::uint32_t> expected;
    for (const Hit& h : scan)
      if (h.distance <= radius) expected.push_back(h.id);
    std::vector<std::uint32_t> found;
    for (const Hit& h : Range(query, radius)) found.push_back(h.id);
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    ASSERT_EQ(found, expected);
  }

  const std::string& dir() const { return dir_; }
  std::uintmax_t IndexBytes() const {
    // Without an error_code argument, file_size throws when index.M3 is missing.
    return std::filesystem::file_size(std::filesystem::path(dir_) / "index.M3");
  }

 private:
  std::vector<Hit> Collect() {
    std::vector<Hit> hits;
    for (;;) {
      std::int32_t more = 0;
      // A failing next ends the results, just as a false more does.
      if (FAILED(service_->next(&more)) || !more) break;
      Hit h{};
      // The id and distance read here belong to the result that next just moved to.
      EXPECT_EQ(service_->getObjectId(&h.id), S_OK);
      EXPECT_EQ(service_->getObjectDistance(&h.distance), S_OK);
      hits.push_back(h);
    }
    return hits;
  }

  CLSID clsid_;
  std::string dir_;
  ComPtr<ISimdex> service_;
  std::vector<std::vector<unsigned char>> forms_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace simdex::plugin_test

#pragma once
// Checks a plug-in's byte-form distance against its IMTobject::distance: the
// engine stores distances computed one way and compares them with distances
// computed the other, so the two must agree bit for bit. Used by the tests of
// every plug-in that answers IMTbyteDistance, and by a test that makes sure a
// disagreeing plug-in is caught.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/ComPtr.h"
#include "platform/IMTbyteDistance.h"
#include "platform/IMTobject.h"

namespace simdex::testing {

// A new plug-in object of the class under test, without a value.
using PluginMaker = std::function<ComPtr<IMTobject>()>;
// A random compressed form of the class under test.
using FormMaker = std::function<std::vector<unsigned char>(std::mt19937_64&)>;

// Compares, on `trials` pairs of random forms, distance(a, b) of plug-in
// objects with the byte function, and the batch function (counts 1 to 19, a
// stride of a node-page entry, forms at odd addresses) with the single one.
// Answers "" when everything agrees bit for bit, else what disagreed first.
inline std::string CheckByteDistance(const PluginMaker& make, const FormMaker& form, int trials,
                                     std::uint64_t seed = 20261212) {
  ComPtr<IMTobject> prototype = make();
  if (!prototype) return "cannot create a plug-in object";
  ComPtr<IMTbyteDistance> ext;
  if (FAILED(prototype->QueryInterface(IID_IMTbyteDistance, ext.PutVoid())) || !ext) {
    return "the plug-in does not answer IMTbyteDistance";
  }
  MTbyteDistance fn;
  if (FAILED(ext->GetByteDistance(&fn)) || fn.distance == nullptr) return "no byte distance";
  int size = 0;
  prototype->compressedSize(&size);
  if (fn.byteSize != size) {
    return "byteSize " + std::to_string(fn.byteSize) + " but compressedSize " +
           std::to_string(size);
  }
  std::mt19937_64 random(seed);
  auto describe = [](const char* what, int trial, double want, double got) {
    char text[160];
    std::snprintf(text, sizeof text, "%s, trial %d: %.17g (distance) but %.17g", what, trial,
                  want, got);
    return std::string(text);
  };
  for (int t = 0; t < trials; ++t) {
    std::vector<unsigned char> a = form(random);
    std::vector<unsigned char> b = form(random);
    ComPtr<IMTobject> x = make();
    ComPtr<IMTobject> y = make();
    x->initialize(a.data());
    y->initialize(b.data());
    double want = 0;
    x->distance(y.get(), &want);
    const double got = fn.distance(fn.context, a.data(), b.data());
    if (std::bit_cast<std::uint64_t>(want) != std::bit_cast<std::uint64_t>(got)) {
      return describe("single", t, want, got);
    }
    if (fn.batch == nullptr) continue;
    // Candidates laid out as in a node page: form, then 40 more bytes.
    const std::size_t stride = static_cast<std::size_t>(size) + 40;
    const int count = 1 + t % 19;
    std::vector<unsigned char> block(1 + stride * static_cast<std::size_t>(count));
    std::vector<std::vector<unsigned char>> forms;
    for (int j = 0; j < count; ++j) {
      forms.push_back(form(random));
      std::copy(forms.back().begin(), forms.back().end(), block.begin() + 1 + stride * j);
    }
    std::vector<double> out(static_cast<std::size_t>(count), -1.0);
    fn.batch(fn.context, a.data(), block.data() + 1, stride, static_cast<std::size_t>(count),
             out.data());
    std::vector<double> singles;
    for (int j = 0; j < count; ++j) {
      const double single = fn.distance(fn.context, a.data(), forms[j].data());
      if (std::bit_cast<std::uint64_t>(single) != std::bit_cast<std::uint64_t>(out[j])) {
        return describe("batch", t, single, out[j]);
      }
      singles.push_back(single);
    }
    if (fn.bounded == nullptr) continue;
    // Exact up to the limit; beyond it anything but a value within it. The
    // limits: one of the distances (the boundary itself), none, and below all.
    std::vector<double> sorted = singles;
    std::sort(sorted.begin(), sorted.end());
    for (double limit : {sorted[sorted.size() / 2], std::numeric_limits<double>::infinity(), 0.0}) {
      std::fill(out.begin(), out.end(), -1.0);
      fn.bounded(fn.context, a.data(), block.data() + 1, stride, static_cast<std::size_t>(count),
                 limit, out.data());
      for (int j = 0; j < count; ++j) {
        const double single = singles[static_cast<std::size_t>(j)];
        const bool exact =
            std::bit_cast<std::uint64_t>(single) == std::bit_cast<std::uint64_t>(out[j]);
        if (single <= limit ? !exact : out[j] <= limit) return describe("bounded", t, single, out[j]);
      }
    }
  }
  return "";
}

}  // namespace simdex::testing

// Which object class serves a metric, a dimension and an element type: the
// shipped families (vectors of any dimension, strings, bit codes). The one
// place to extend when a plug-in family serves more of them.
#include <simdex/simdex.h>

#include <cctype>
#include <memory>

#include "api/ObjectClass.h"
#include "api/StatusResult.h"
#include "platform/Activation.h"
#include "platform/ComPtr.h"
#include "platform/IMTobject.h"
#include "plugins/bits/BitClasses.h"
#include "plugins/text/StringClasses.h"
#include "plugins/vector/VectorClasses.h"

namespace simdex {

namespace {

// Strings of an edit-distance index made without a length.
constexpr int kDefaultMaxLength = 64;

}  // namespace

Result FamilyClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound) {
  std::string metric;
  for (char c : spec.metric)
    metric += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (metric == "edit") {
    const int length = spec.dim == 0 ? kDefaultMaxLength : spec.dim;
    const std::string why = text::CheckMaxLength(length);
    if (!why.empty()) return Result(ErrorCode::kInvalidArgument, why);
    *object_class = text::ProgId(length);
    *bound = length;
    return Result();
  }
  if (metric == "hamming") {
    const std::string why = bits::CheckBits(spec.dim);
    if (!why.empty()) return Result(ErrorCode::kInvalidArgument, why);
    *object_class = bits::ProgId(spec.dim);
    *bound = spec.dim;
    return Result();
  }
  const auto parsed = vector::ParseMetric(metric);
  if (!parsed) {
    return Result(ErrorCode::kNotSupported,
                  "unknown metric '" + spec.metric +
                      "': the metrics are l2, l1, linf, angular, edit and hamming");
  }
  const vector::VectorClass c{
      *parsed,
      spec.dtype == DType::kFloat32 ? vector::ElementType::kF32 : vector::ElementType::kF64,
      spec.dim};
  const std::string why = vector::CheckClass(c);
  if (!why.empty()) return Result(ErrorCode::kInvalidArgument, why);
  *object_class = vector::ProgId(c);
  // Angular distances lie in [0, 1]; the others are unbounded.
  *bound = *parsed == vector::Metric::kAngular ? 1.0 : 0.0;
  return Result();
}

Result ClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound) {
  std::string metric;
  for (char c : spec.metric)
    metric += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto parsed = vector::ParseMetric(metric);
  if (parsed && spec.dim < 1) {
    return Result(ErrorCode::kInvalidArgument,
                  "a dimension of " + std::to_string(spec.dim) + ": it must be at least 1");
  }
  // The first classes of the engine keep serving what they served before
  // the family came, so that such indexes look as they always did.
  if (parsed && *parsed == vector::Metric::kL2 && spec.dtype == DType::kFloat64 &&
      (spec.dim == 45 || spec.dim == 144)) {
    *object_class = spec.dim == 45 ? "VectorA" : "VectorB";
    *bound = 0;
    return Result();
  }
  Result r = FamilyClassForMetric(spec, object_class, bound);
  if (r.ok() || r.code() != ErrorCode::kInvalidArgument) {
    // An unknown metric is the caller's bad argument here.
    return r.ok() ? r : Result(ErrorCode::kInvalidArgument, r.message());
  }
  if (metric == "edit") return Result(r.code(), "metric edit: " + r.message());
  if (metric == "hamming") {
    return Result(r.code(),
                  "metric hamming takes the bits per code as the dimension: " + r.message());
  }
  // A dimension the vector family does not serve.
  return Result(ErrorCode::kNotSupported, r.message());
}

Result DescribeClass(const std::string& object_class, ClassInfo* info) {
  api::ObjectClass c;
  Result r = api::FromStatus(api::ObjectClass::Resolve(object_class, &c));
  if (!r.ok()) return r;
  ClassInfo out;
  out.class_id = c.Id();
  out.kind = c.kind;
  out.dtype = c.dtype();
  out.dim = c.dim;
  if (const auto v = vector::FromClassId(c.clsid)) {
    out.bound = v->metric == vector::Metric::kAngular ? 1.0 : 0.0;
  } else if (c.kind != ObjectKind::kVector) {
    out.bound = c.dim;  // the longest string, the bits per code
  }
  *info = out;
  return Result();
}

Result MeasureDistances(const std::string& object_class, std::span<const double> rows,
                        std::span<const std::pair<std::size_t, std::size_t>> pairs,
                        std::vector<double>* distances) {
  api::ObjectClass c;
  Result r = api::FromStatus(api::ObjectClass::Resolve(object_class, &c));
  if (!r.ok()) return r;
  if (c.kind != ObjectKind::kVector || c.dim < 1) {
    return Result(ErrorCode::kInvalidArgument,
                  "class " + object_class + " holds no rows of numbers");
  }
  const auto dim = static_cast<std::size_t>(c.dim);
  if (rows.size() % dim != 0) {
    return Result(
        ErrorCode::kInvalidArgument,
        std::to_string(rows.size()) + " values are not whole rows of " + std::to_string(dim));
  }
  const std::size_t n = rows.size() / dim;
  // Each row's plug-in object once, measured by the plug-in itself, as the
  // index measures (and counted nowhere).
  std::vector<ComPtr<IMTobject>> objects(n);
  std::vector<unsigned char> form(static_cast<std::size_t>(c.formSize));
  for (std::size_t i = 0; i < n; ++i) {
    r = api::FromStatus(c.EncodeRow(rows.data() + i * dim, "rows", i, form.data()));
    if (!r.ok()) return r;
    HRESULT hr = CoCreateInstance(c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject,
                                  objects[i].PutVoid());
    if (SUCCEEDED(hr)) hr = objects[i]->initialize(form.data());
    if (FAILED(hr)) {
      return Result(ErrorCode::kNotSupported, "cannot make an object of class " + object_class +
                                                  " from row " + std::to_string(i));
    }
  }
  distances->clear();
  for (const auto& [a, b] : pairs) {
    if (a >= n || b >= n) {
      return Result(ErrorCode::kInvalidArgument,
                    "a pair names a row past the " + std::to_string(n) + " rows");
    }
    double d = 0;
    if (FAILED(objects[a]->distance(objects[b].get(), &d))) {
      return Result(ErrorCode::kInvalidArgument, "class " + object_class + " cannot measure rows " +
                                                     std::to_string(a) + " and " +
                                                     std::to_string(b));
    }
    distances->push_back(d);
  }
  return Result();
}

std::size_t InvalidUtf8At(std::string_view s) { return text::InvalidUtf8At(s); }

}  // namespace simdex

// Which object class serves a metric, a dimension and an element type: the
// shipped families (vectors of any dimension, strings, bit codes). The one
// place to extend when a plug-in family serves more of them.
#include <simdex/simdex.h>

#include <cctype>

#include "plugins/bits/BitClasses.h"
#include "plugins/text/StringClasses.h"
#include "plugins/vector/VectorClasses.h"

namespace simdex {

namespace {

// Strings of an edit-distance index made without a length.
constexpr int kDefaultMaxLength = 64;

}  // namespace

Result ClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound) {
  std::string metric;
  for (char c : spec.metric)
    metric += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (metric == "edit") {
    const int length = spec.dim == 0 ? kDefaultMaxLength : spec.dim;
    const std::string why = text::CheckMaxLength(length);
    if (!why.empty()) return Result(ErrorCode::kInvalidArgument, "metric edit: " + why);
    *object_class = text::ProgId(length);
    *bound = length;
    return Result();
  }
  if (metric == "hamming") {
    const std::string why = bits::CheckBits(spec.dim);
    if (!why.empty()) {
      return Result(ErrorCode::kInvalidArgument,
                    "metric hamming takes the bits per code as the dimension: " + why);
    }
    *object_class = bits::ProgId(spec.dim);
    *bound = spec.dim;
    return Result();
  }
  const auto parsed = vector::ParseMetric(metric);
  if (!parsed) {
    return Result(ErrorCode::kInvalidArgument,
                  "unknown metric '" + spec.metric +
                      "': the metrics are l2, l1, linf, angular, edit and hamming");
  }
  if (spec.dim < 1) {
    return Result(ErrorCode::kInvalidArgument,
                  "a dimension of " + std::to_string(spec.dim) + ": it must be at least 1");
  }
  // The first classes of the engine keep serving what they served before
  // the family came, so that such indexes look as they always did.
  if (*parsed == vector::Metric::kL2 && spec.dtype == DType::kFloat64 &&
      (spec.dim == 45 || spec.dim == 144)) {
    *object_class = spec.dim == 45 ? "VectorA" : "VectorB";
    *bound = 0;
    return Result();
  }
  const vector::VectorClass c{
      *parsed,
      spec.dtype == DType::kFloat32 ? vector::ElementType::kF32 : vector::ElementType::kF64,
      spec.dim};
  const std::string why = vector::CheckClass(c);
  if (!why.empty()) return Result(ErrorCode::kNotSupported, why);
  *object_class = vector::ProgId(c);
  // Angular distances lie in [0, 1]; the others are unbounded.
  *bound = *parsed == vector::Metric::kAngular ? 1.0 : 0.0;
  return Result();
}

}  // namespace simdex

// Which object class serves a metric, a dimension and an element type. The
// one place to extend when a plug-in family serves more of them.
#include <simdex/simdex.h>

#include <cctype>

namespace simdex {

Result ClassForMetric(const MetricSpec& spec, std::string* object_class, double* bound) {
  std::string metric;
  for (char c : spec.metric)
    metric += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (metric != "l2" && metric != "l1" && metric != "linf" && metric != "angular" &&
      metric != "edit" && metric != "hamming") {
    return Result(ErrorCode::kInvalidArgument,
                  "unknown metric '" + spec.metric +
                      "': the metrics are l2, l1, linf, angular, edit and hamming");
  }
  if (spec.dim < 1) {
    return Result(ErrorCode::kInvalidArgument,
                  "a dimension of " + std::to_string(spec.dim) + ": it must be at least 1");
  }
  const char* type = spec.dtype == DType::kFloat32 ? "float32" : "float64";
  if (metric == "l2" && spec.dtype == DType::kFloat64 && (spec.dim == 45 || spec.dim == 144)) {
    *object_class = spec.dim == 45 ? "VectorA" : "VectorB";
    *bound = 0;  // unbounded
    return Result();
  }
  return Result(ErrorCode::kNotSupported,
                "no installed object class serves metric " + metric + " on " +
                    std::to_string(spec.dim) + " " + type +
                    " values; the installed vector classes are l2 on 45 float64 (VectorA) and "
                    "l2 on 144 float64 (VectorB)");
}

}  // namespace simdex

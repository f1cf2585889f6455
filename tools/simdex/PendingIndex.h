#pragma once
// An index that `simdex create --metric ...` could not make yet, because the
// dimension or the maximum distance is to come from the data: the directory
// then holds only ObjectClass.txt, reading
//   pending
//   Simdex.Vector.L2.F32      (the family ProgID with metric and type)
//   0                         (dimension; 0: from the first inserted file)
//   0                         (maximum distance; 0: estimated from that file)
// The first `simdex insert` makes the index from its file (Materialize) and
// rewrites ObjectClass.txt as for any index.
//
// Maximum distance estimate: 2000 rows sampled evenly at random from the
// file (all of them when it has fewer), the largest distance among 1000
// random pairs of them, times the safety factor 2. The factor covers pairs
// the sample missed: no distance exceeds twice the largest distance from
// one object to all others, which a sample of pairs approaches from below.
#include <simdex/simdex.h>

#include <optional>
#include <string>

#include "tools/simdex/Status.h"

namespace simdex::cli {

struct PendingIndex {
  static constexpr const char* kMarker = "pending";
  static constexpr int kSampleRows = 2000;
  static constexpr int kSamplePairs = 1000;
  static constexpr double kSafetyFactor = 2.0;

  std::string metric = "l2";  // l2, l1, linf or angular
  DType type = DType::kFloat32;
  int dimension = 0;       // 0: from the first file
  double maxDistance = 0;  // 0: estimated from the first file

  // The metric as the family's ProgIDs name it: "L2", "Linf".
  std::string MetricName() const;
  // Writes ObjectClass.txt of dir as above.
  Status Write(const std::string& dir) const;
  // *pending is set when dir's ObjectClass.txt marks a pending index.
  static Status Read(const std::string& dir, std::optional<PendingIndex>* pending);

  // Makes the index in dir from the rows of file (format as for insert):
  // the dimension from its first row, the maximum distance from a sample of
  // its rows when not given; prints what it chose (even under -q: it is
  // no progress output).
  Status Materialize(const std::string& dir, const std::string& file,
                     const std::string& format) const;
};

}  // namespace simdex::cli

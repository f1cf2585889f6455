#pragma once
// Opens the index of a command through the public API, saying first, in the
// command's words, what is missing from the directory: the directory, the
// index still to be made by the first insert, the page file, the class file
// (then --class names the class).
#include <simdex/simdex.h>

#include <memory>
#include <string>

#include "tools/simdex/Status.h"

namespace simdex::cli {

// objectClass: the --class option ("" reads the class file).
Status OpenIndex(const std::string& dir, const std::string& objectClass,
                 std::unique_ptr<simdex::Index>* index);

// What the objects of an index are: "45 dimensions", "UTF-8 strings of at
// most 32 bytes", "codes of 256 bits".
std::string ShapeOf(ObjectKind kind, int dim);

// The line that says a distance of `largest` was met above the index's
// maximum distance `bound`, and how to fix it ("" when none was).
std::string DistanceWarning(double largest, double bound);

}  // namespace simdex::cli

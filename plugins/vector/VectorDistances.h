#pragma once
// The distances of the vector family on compressed forms (VectorClasses.h).
// Every element is widened to double and the terms are added as doubles in
// index order 0 to D-1; a batch computes each candidate with exactly that
// order, so batch and single distances are the same doubles.
//   L2       sqrt(sum (a_i - b_i)^2)
//   L1       sum |a_i - b_i|
//   Linf     max |a_i - b_i|
//   Angular  acos(cos) / pi with cos = dot / sqrt(|a|^2 |b|^2) clamped to
//            [-1, 1]: the angle between the vectors, from 0 to 1. Directions
//            are compared, so vectors of one direction are at distance 0;
//            the zero vector is at 0.5 from every other vector (and at 0 from
//            itself), which keeps the triangle inequality.
#include "platform/IMTbyteDistance.h"
#include "plugins/kit/ByteObject.h"
#include "plugins/vector/VectorClasses.h"

namespace simdex::vector {

struct VectorFunctions {
  MTbyteDistanceFn distance;
  MTbyteDistanceBatchFn batch;
};

VectorFunctions FunctionsFor(Metric metric, ElementType type);

// The ByteClass of c: size D * element bytes, count D.
ByteClass MakeByteClass(const VectorClass& c);

}  // namespace simdex::vector

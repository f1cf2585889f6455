#pragma once
// The Levenshtein distance of the string family (StringClasses.h) on
// compressed forms, and its ByteClass.
#include "plugins/kit/ByteObject.h"

namespace simdex::text {

// distance(context = the ByteClass, a, b): insertions, deletions and
// substitutions of one code point each cost 1. A form's length prefix is
// read as at most the class's bound; a byte that starts no well-formed UTF-8
// sequence counts as one code point of its own.
double EditDistance(const void* context, const unsigned char* a, const unsigned char* b);

// The class of bound maxLength: size maxLength + 2, count maxLength.
ByteClass MakeByteClass(int maxLength);

}  // namespace simdex::text

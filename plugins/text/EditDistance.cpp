/*
 * Computes the edit distance between two length-prefixed UTF-8 forms. Each form is first decoded
 * into code points, with every stray byte given its own value outside the code point range. The
 * distance is then the Levenshtein dynamic programme over the two sequences, keeping two rows.
 * MakeByteClass sizes a form as the maximum length plus the prefix and passes that maximum to
 * EditDistance as the bound.
 */
#include "plugins/text/EditDistance.h"

#include <algorithm>
#include <cstdint>

#include "plugins/text/StringClasses.h"

namespace simdex::text {
namespace {

// Decodes the form into at most kMaxLength code points; answers the count.
int Decode(const unsigned char* form, int bound, std::uint32_t* out) {
  // The byte length is stored little-endian in the first two bytes. It is cut to the class's
  // maximum, so a larger prefix never makes Decode read past the form.
  int n = form[0] | (form[1] << 8);
  if (n > bound) n = bound;
  const unsigned char* s = form + kLengthPrefix;
  int count = 0;
  int i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    std::uint32_t cp = extra == 0   ? c
                       : extra == 1 ? (c & 0x1Fu)
                       : extra == 2 ? (c & 0x0Fu)
                                    : (c & 0x07u);
    // A lead byte is rejected if its continuation bytes would run past the byte length, or (in the
    // loop below) if any of them is not of the form 10xxxxxx.
    bool ok = extra >= 0 && i + extra < n;
    for (int k = 1; ok && k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (!ok) {
      // Outside every code point, so it equals only the same stray byte.
      out[count++] = 0x110000u + c;
      ++i;
      continue;
    }
    out[count++] = cp;
    i += extra + 1;
  }
  return count;
}

}  // namespace

double EditDistance(const void* context, const unsigned char* a, const unsigned char* b) {
  const int bound = static_cast<const ByteClass*>(context)->count;
  std::uint32_t x[kMaxLength];
  std::uint32_t y[kMaxLength];
  const int n = Decode(a, bound, x);
  const int m = Decode(b, bound, y);
  // Two rows of the dynamic programme over y.
  int previous[kMaxLength + 1];
  int current[kMaxLength + 1];
  // Row 0 is the cost of building y's first j code points from nothing. With n = 0 the loop below
  // never runs, and the result is m.
  for (int j = 0; j <= m; ++j) previous[j] = j;
  for (int i = 1; i <= n; ++i) {
    current[0] = i;
    for (int j = 1; j <= m; ++j) {
      const int substitute = previous[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
    }
    // After each row, previous holds it; once the loop ends, previous[m] is the full distance. For
    // example, "kitten" against "sitting" ends at 3.
    std::copy(current, current + m + 1, previous);
  }
  return static_cast<double>(previous[m]);
}

ByteClass MakeByteClass(int maxLength) {
  ByteClass c;
  c.size = maxLength + kLengthPrefix;
  c.count = maxLength;
  c.distance = &EditDistance;
  c.classInterface = kClassInterface;
  return c;
}

}  // namespace simdex::text

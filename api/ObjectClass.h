#pragma once
// The object class of an index: resolving what the user names ("VectorA", a
// ProgID, a braced class identifier, a metric), the shape of its objects and
// how rows or strings become their compressed forms, and "ObjectClass.txt",
// which records the class in the index directory (the braced identifier on
// the first line, the name the user gave on the second) because the
// engine's own files do not.
//
// Objects come in three kinds:
//   vectors    rows of `dim` numbers, stored as little-endian float32 by the
//              float32 members of the vector family, as little-endian
//              doubles by every other class whose form is whole doubles;
//   strings    UTF-8 strings of at most `dim` bytes (the string family);
//   bit codes  codes of `dim` bits, given as dim / 8 bytes (the bit-code
//              family).
#include <simdex/simdex.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/Guid.h"
#include "platform/Status.h"

namespace simdex::api {

struct ObjectClass {
  static constexpr const char* kClassFile = "ObjectClass.txt";

  GUID clsid{};
  std::string name;  // as the user named it, or the braced identifier
  ObjectKind kind = ObjectKind::kVector;
  // Vectors: values per row; strings: the longest in bytes; codes: bits.
  int dim = 0;
  // Bytes per stored value of a vector: 4 (float32) or 8.
  int elementBytes = 8;
  // Bytes of the compressed form.
  int formSize = 0;

  // "VectorA", "VectorB", a ProgID or a braced identifier; NotFound names
  // the text when nothing is registered under it.
  static Status Resolve(const std::string& text, ObjectClass* out);
  // The class recorded in dir.
  static Status Read(const std::string& dir, ObjectClass* out);
  Status Write(const std::string& dir) const;
  // The braced class identifier.
  std::string Id() const;
  DType dtype() const { return elementBytes == 4 ? DType::kFloat32 : DType::kFloat64; }

  // The compressed form of a row of dim values (formSize bytes at form).
  // Values must be finite, and fit a float32 for a float32 class; the
  // failure names `what` ("rows", "queries") and the row.
  Status EncodeRow(const double* row, const char* what, std::size_t index,
                   unsigned char* form) const;
  Status EncodeRow(const float* row, const char* what, std::size_t index,
                   unsigned char* form) const;
  // The compressed form of a string (valid UTF-8 of at most dim bytes) or
  // of a code (exactly dim / 8 bytes).
  Status EncodeObject(std::string_view object, const char* what, std::size_t index,
                      unsigned char* form) const;
  // The object a form holds: the string, or the code's bytes.
  std::string DecodeObject(const unsigned char* form) const;

 private:
  // Fills kind, dim, elementBytes and formSize from an object of the class:
  // a member of a family says its shape, any other class's byte form must
  // be whole doubles.
  Status MeasureShape();
};

}  // namespace simdex::api

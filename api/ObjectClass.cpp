/*
 * Turns what names an object class into a measured ObjectClass, and converts between user values
 * and the byte forms that class's objects take. Resolve (from user text) and Read (from the class
 * file in an index directory) both set clsid and then call MeasureShape. MeasureShape creates one
 * object to fill kind, dim, elementBytes and formSize. The Encode and Decode members depend on
 * those fields, so they need a class obtained through Resolve or Read. Write stores the identifier
 * and name in the two-line layout that Read parses back.
 */
#include "api/ObjectClass.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "m_trees/MetricTree.h"
#include "platform/Activation.h"
#include "platform/Coding.h"
#include "platform/ComPtr.h"
#include "platform/IMTobject.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/WholeFile.h"
#include "plugins/bits/BitClasses.h"
#include "plugins/text/StringClasses.h"
#include "plugins/vector/VectorClasses.h"

namespace simdex::api {
namespace {

// Prints the code as "0x" and eight uppercase hex digits; those ten characters and the terminator
// fit the 16-byte buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Falls back to a generic phrase when the default path cannot be found, so error messages stay
// readable.
std::string RegistryName() {
  std::string path;
  if (!Registry::DefaultPath(&path).ok()) return "the registry";
  return path;
}

// Prefers the platform's last error text and falls back to the raw code only when that text is
// empty.
std::string Detail(HRESULT hr) { return LastErrorText().empty() ? Hex(hr) : LastErrorText(); }

}  // namespace

// A braced identifier is used directly; any other text goes through the ProgID lookup, with the
// two short names expanded to their full ProgIDs first.
Status ObjectClass::Resolve(const std::string& text, ObjectClass* out) {
  ObjectClass c;
  c.name = text;
  if (auto braced = ParseGuid(text)) {
    c.clsid = *braced;
  } else {
    std::string progid = text;
    if (text == "VectorA") progid = "VectorA.VectorAObject";
    if (text == "VectorB") progid = "VectorB.VectorBObject";
    const HRESULT hr = CLSIDFromProgID(progid.c_str(), &c.clsid);
    // When the lookup itself says the name belongs to a family but matches none of its classes,
    // that more specific text is passed on instead of the generic hint below.
    if (hr == CO_E_CLASSSTRING &&
        LastErrorText().find("names no class of the family") != std::string::npos) {
      return Status::NotFound(LastErrorText());
    }
    if (hr == CO_E_CLASSSTRING) {
      return Status::NotFound("no class '" + text + "' in " + RegistryName() +
                              ": run `simdex register`, or give a registered ProgID or a "
                              "braced class identifier");
    }
    if (FAILED(hr)) return Status::NotFound("cannot look up class '" + text + "': " + Detail(hr));
  }
  // Nothing is written to out unless the class can be instantiated and measured.
  SIMDEX_RETURN_IF_ERROR(c.MeasureShape());
  *out = std::move(c);
  return Status::OK();
}

// A registration failure maps to NotFound and any other creation failure to NotSupported; family
// checks run vector, string, bit code in that order, before the whole-doubles fallback.
Status ObjectClass::MeasureShape() {
  ComPtr<IMTobject> object;
  HRESULT hr =
      CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IMTobject, object.PutVoid());
  if (hr == REGDB_E_CLASSNOTREG) {
    return Status::NotFound("class " + name + " is not registered in " + RegistryName() +
                            ": run `simdex register`");
  }
  if (FAILED(hr)) {
    return Status::NotSupported("cannot create an object of class " + name + ": " + Detail(hr));
  }
  int size = 0;
  hr = object->compressedSize(&size);
  if (FAILED(hr)) return Status::NotSupported("class " + name + ": compressedSize failed");
  formSize = size;
  if (const auto v = vector::FromClassId(clsid)) {
    kind = ObjectKind::kVector;
    dim = v->dimension;
    elementBytes = vector::ElementBytes(v->type);
    return Status::OK();
  }
  if (const auto length = text::FromClassId(clsid)) {
    kind = ObjectKind::kString;
    dim = *length;
    return Status::OK();
  }
  if (const auto bitCount = bits::FromClassId(clsid)) {
    kind = ObjectKind::kBits;
    dim = *bitCount;
    return Status::OK();
  }
  // For a class outside the families, a form of 360 bytes gives a vector of dim 45 with 8-byte
  // elements; 0 bytes or 20 bytes are rejected.
  if (size <= 0 || size % 8 != 0) {
    return Status::NotSupported("objects of class " + name + " have a byte form of " +
                                std::to_string(size) +
                                " bytes, not a whole number of doubles: only vector classes "
                                "take rows of numbers");
  }
  kind = ObjectKind::kVector;
  dim = size / 8;
  elementBytes = 8;
  return Status::OK();
}

namespace {

// Writes value i at byte 4*i for float32 classes and 8*i otherwise, so form needs dim *
// elementBytes bytes. For example, value 2 of a float32 row lands at bytes 8 to 11. It stops at
// the first bad value, so form may already be partly written when it returns an error.
template <class T>
Status EncodeValues(const ObjectClass& c, const T* row, const char* what, std::size_t index,
                    unsigned char* form) {
  if (c.kind != ObjectKind::kVector) {
    return Status::InvalidArgument(std::string(what) + ": the index holds " +
                                   (c.kind == ObjectKind::kString ? "strings" : "bit codes") +
                                   ", not rows of numbers");
  }
  for (int i = 0; i < c.dim; ++i) {
    const double value = static_cast<double>(row[i]);
    if (!std::isfinite(value)) {
      return Status::InvalidArgument(std::string(what) + ": row " + std::to_string(index) +
                                     ", value " + std::to_string(i) + " is " +
                                     (std::isnan(value) ? "NaN" : "infinite") +
                                     "; every value must be a finite number");
    }
    if (c.elementBytes == 4) {
      if (std::fabs(value) > std::numeric_limits<float>::max()) {
        return Status::InvalidArgument(std::string(what) + ": row " + std::to_string(index) +
                                       ", value " + std::to_string(i) + " (" +
                                       std::to_string(value) + ") does not fit a float32");
      }
      EncodeFixed32(form + 4 * i, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
    } else {
      EncodeDouble(form + 8 * i, value);
    }
  }
  return Status::OK();
}

}  // namespace

Status ObjectClass::EncodeRow(const double* row, const char* what, std::size_t index,
                              unsigned char* form) const {
  return EncodeValues(*this, row, what, index, form);
}

Status ObjectClass::EncodeRow(const float* row, const char* what, std::size_t index,
                              unsigned char* form) const {
  return EncodeValues(*this, row, what, index, form);
}

// A string is checked for length and UTF-8, then stored as a two-byte little-endian length
// followed by its bytes. A 300-byte string gives form[0] = 44 and form[1] = 1. A bit code must be
// exactly formSize bytes and is copied as is.
Status ObjectClass::EncodeObject(std::string_view object, const char* what, std::size_t index,
                                 unsigned char* form) const {
  const std::string at = std::string(what) + ": row " + std::to_string(index) + ": ";
  if (kind == ObjectKind::kVector) {
    return Status::InvalidArgument(std::string(what) + ": the index holds vectors of " +
                                   std::to_string(dim) + " numbers, not strings or codes");
  }
  if (kind == ObjectKind::kString) {
    if (object.size() > static_cast<std::size_t>(dim)) {
      return Status::InvalidArgument(at + std::to_string(object.size()) +
                                     " bytes, longer than the index's " + std::to_string(dim));
    }
    const std::size_t bad = text::InvalidUtf8At(object);
    if (bad != std::string_view::npos) {
      return Status::InvalidArgument(at + "not UTF-8 (byte " + std::to_string(bad) + ")");
    }
    // Zeroing first keeps the bytes past a short string at zero rather than leaving whatever the
    // buffer held.
    std::memset(form, 0, static_cast<std::size_t>(formSize));
    form[0] = static_cast<unsigned char>(object.size() & 0xff);
    form[1] = static_cast<unsigned char>(object.size() >> 8);
    if (!object.empty()) std::memcpy(form + text::kLengthPrefix, object.data(), object.size());
    return Status::OK();
  }
  if (object.size() != static_cast<std::size_t>(formSize)) {
    return Status::InvalidArgument(at + std::to_string(object.size()) + " bytes, but codes of " +
                                   std::to_string(dim) + " bits take " + std::to_string(formSize));
  }
  std::memcpy(form, object.data(), object.size());
  return Status::OK();
}

// The length read back is capped at dim, so a larger prefix never reads past the string area.
// Every kind other than string returns all formSize bytes.
std::string ObjectClass::DecodeObject(const unsigned char* form) const {
  if (kind == ObjectKind::kString) {
    int n = form[0] | (form[1] << 8);
    if (n > dim) n = dim;
    return std::string(reinterpret_cast<const char*>(form) + text::kLengthPrefix,
                       static_cast<std::size_t>(n));
  }
  return std::string(reinterpret_cast<const char*>(form), static_cast<std::size_t>(formSize));
}

// Reads only two lines: line one must parse as a braced identifier, and an empty line two means
// the name falls back to that identifier. A missing file is NotFound and a bad first line is
// Corruption.
Status ObjectClass::Read(const std::string& dir, ObjectClass* out) {
  const std::string file = MetricTree::FileIn(dir, kClassFile);
  std::ifstream in(file);
  if (!in) {
    return Status::NotFound(dir + " does not say which object class its index holds (no " +
                            kClassFile + "): name the class when opening it");
  }
  std::string first;
  std::string second;
  std::getline(in, first);
  std::getline(in, second);
  // Trailing carriage returns and spaces are dropped, so a file saved with CRLF line ends still
  // parses.
  auto strip = [](std::string* s) {
    while (!s->empty() && (s->back() == '\r' || s->back() == ' ')) s->pop_back();
  };
  strip(&first);
  strip(&second);
  auto parsed = ParseGuid(first);
  if (!parsed) return Status::Corruption(file + ": the first line is not a class identifier");
  ObjectClass c;
  c.clsid = *parsed;
  c.name = second.empty() ? FormatGuid(*parsed) : second;
  SIMDEX_RETURN_IF_ERROR(c.MeasureShape());
  *out = std::move(c);
  return Status::OK();
}

// Writes the identifier line and then the name line, in the same layout Read expects.
Status ObjectClass::Write(const std::string& dir) const {
  // Whole or not at all: a torn class file would make the index unusable.
  return WholeFile::Replace(*FileSystem::Posix(), MetricTree::FileIn(dir, kClassFile),
                            FormatGuid(clsid) + '\n' + name + '\n', true);
}

std::string ObjectClass::Id() const { return FormatGuid(clsid); }

}  // namespace simdex::api

/*
 * Reads an index's objects from a file one row at a time: strings as one line each, bit codes
 * either as hex lines or as packed raw bytes. Open picks the layout from the format argument or
 * the file extension, and for packed files it checks the size and learns the row count. Next
 * returns rows in order, numbered from 0, and keeps the first error so that every later call
 * returns it again. ReadAllForms runs Open and then Next until the end, and rejects a file with no
 * objects. FormText turns an object back into printable text, as hex for bit codes.
 */
#include "tools/simdex/FormReader.h"

#include <simdex/simdex.h>

#include <fstream>

namespace simdex::cli {
namespace {

// Value 0 to 15 of a hex digit in either case; -1 for any other character.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lowercased text after the last dot, but only when that dot is in the last path component:
// "a/B.BIN" gives "bin" and "d.x/f" gives "".
std::string Extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot + 1);
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

}  // namespace

FormClass FormClassOf(ObjectKind kind, int dim) {
  if (kind == ObjectKind::kString) return FormClass{FormClass::Kind::kString, dim, 0};
  // For bit codes, dim is the bit count and size is whole bytes: 256 bits take 32 bytes.
  return FormClass{FormClass::Kind::kBits, dim, dim / 8};
}

std::string FormText(const FormClass& c, const std::string& object) {
  if (c.kind == FormClass::Kind::kString) return object;
  // High nibble first, in lowercase, so each byte gives two digits and a code of size n gives 2n
  // characters.
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char byte : object) {
    const auto b = static_cast<unsigned char>(byte);
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// next is the number of the row to read next, rows is known only for packed files, and failure
// keeps the first error.
struct FormReader::Rep {
  std::string path;
  FormClass c;
  bool packed = false;
  std::ifstream in;
  std::int64_t next = 0;
  std::optional<std::int64_t> rows;
  Status failure;

  Status RowError(std::int64_t row, const std::string& what) const {
    return Status::InvalidArgument(path + ": row " + std::to_string(row) + ": " + what);
  }

  Status Read(FormRow* out, bool* more) {
    out->row = next;
    if (packed) {
      out->object.assign(static_cast<std::size_t>(c.size), '\0');
      in.read(out->object.data(), c.size);
      // No bytes read means a clean end of file; a partial record is a truncation error that names
      // the row.
      if (in.gcount() == 0) {
        *more = false;
        return Status::OK();
      }
      if (in.gcount() != c.size) {
        return RowError(next, "truncated (" + std::to_string(in.gcount()) + " of " +
                                  std::to_string(c.size) + " bytes)");
      }
      out->text = FormText(c, out->object);
      *more = true;
      ++next;
      return Status::OK();
    }
    std::string line;
    if (!std::getline(in, line)) {
      *more = false;
      return Status::OK();
    }
    // A trailing carriage return is removed so that files with CRLF line endings read the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (c.kind == FormClass::Kind::kString) {
      // The string limit is in bytes, checked against the class's bound.
      if (line.size() > static_cast<std::size_t>(c.bound)) {
        return RowError(next, "a string of " + std::to_string(line.size()) +
                                  " bytes; the index holds strings of at most " +
                                  std::to_string(c.bound) +
                                  " (create it with a larger --max-length)");
      }
      const std::size_t bad = InvalidUtf8At(line);
      if (bad != std::string::npos) {
        return RowError(next, "not UTF-8 (byte " + std::to_string(bad) + ")");
      }
      out->object = line;
      out->text = line;
    } else {
      const std::size_t want = static_cast<std::size_t>(c.size) * 2;
      out->object.assign(static_cast<std::size_t>(c.size), '\0');
      // The length is checked before decoding, so a 16-bit code needs exactly 4 digits.
      if (line.size() != want) {
        return RowError(next, std::to_string(line.size()) + " hex digits; codes of " +
                                  std::to_string(c.bound) + " bits take " + std::to_string(want));
      }
      for (std::size_t i = 0; i < want; i += 2) {
        const int hi = HexValue(line[i]);
        const int lo = HexValue(line[i + 1]);
        if (hi < 0 || lo < 0) {
          // Names the first bad digit of the pair, trying the high digit first.
          return RowError(next, "'" + line.substr(hi < 0 ? i : i + 1, 1) + "' is not a hex digit");
        }
        out->object[i / 2] = static_cast<char>(hi * 16 + lo);
      }
      out->text = FormText(c, out->object);
    }
    *more = true;
    ++next;
    return Status::OK();
  }
};

FormReader::FormReader() : rep_(std::make_unique<Rep>()) {}
FormReader::~FormReader() = default;

Status FormReader::Open(const std::string& path, const FormClass& c, const std::string& format,
                        std::unique_ptr<FormReader>* reader) {
  std::unique_ptr<FormReader> r(new FormReader());
  Rep& rep = *r->rep_;
  rep.path = path;
  rep.c = c;
  const std::string ext = format.empty() ? Extension(path) : format;
  // Only bit codes can be packed; strings are always read as lines, and a given format overrides
  // the extension.
  if (c.kind == FormClass::Kind::kBits) rep.packed = ext == "bits" || ext == "bin";
  rep.in.open(path, std::ios::binary);
  if (!rep.in) return Status::NotFound("cannot open " + path);
  if (rep.packed) {
    rep.in.seekg(0, std::ios::end);
    const auto size = static_cast<std::int64_t>(rep.in.tellg());
    rep.in.seekg(0);
    // A packed file must hold whole codes; its row count is then known without reading.
    if (size % c.size != 0) {
      return Status::InvalidArgument(path + ": " + std::to_string(size) +
                                     " bytes are no whole number of " + std::to_string(c.bound) +
                                     "-bit codes (" + std::to_string(c.size) + " bytes each)");
    }
    rep.rows = size / c.size;
  }
  *reader = std::move(r);
  return Status::OK();
}

Status FormReader::Next(FormRow* row, bool* more) {
  *more = false;
  Rep& r = *rep_;
  if (!r.failure.ok()) return r.failure;
  r.failure = r.Read(row, more);
  // On a read error, more stays false even if Read set it, so the failed row is never used.
  if (!r.failure.ok()) *more = false;
  return r.failure;
}

std::optional<std::int64_t> FormReader::RowCount() const { return rep_->rows; }

Status ReadAllForms(const std::string& path, const FormClass& c, const std::string& format,
                    std::vector<FormRow>* rows) {
  std::unique_ptr<FormReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(FormReader::Open(path, c, format, &reader));
  rows->clear();
  for (;;) {
    FormRow row;
    bool more = false;
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) break;
    rows->push_back(std::move(row));
  }
  // An empty file is an error here, not an empty list.
  if (rows->empty()) return Status::InvalidArgument(path + ": no objects");
  return Status::OK();
}

}  // namespace simdex::cli

#pragma once
// Reads objects that are not vectors of numbers, for indexes of the string
// and bit-code families:
//   strings    a text file, one UTF-8 string per line (a final "\r" is
//              dropped); every line is a row, empty ones too. A line longer
//              than the class's bound or not UTF-8 fails naming its row.
//   bit codes  a text file of hex codes, one per line, exactly B / 4 hex
//              digits each (".hex", ".txt" or any other text), or packed
//              binary (".bits", ".bin": B / 8 bytes per code, nothing else).
// Rows count from 0 in file order, as for vectors; failures read
// "FILE: row N: reason". Each row also carries a readable text of the object
// (the string, or the code in hex) for results.
#include <simdex/simdex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/simdex/Status.h"

namespace simdex::cli {

// What an index of the string or bit-code family stores.
struct FormClass {
  enum class Kind { kString, kBits };
  Kind kind = Kind::kString;
  int bound = 0;  // string: maximum bytes; bits: bit count
  int size = 0;   // bits: bytes of a code
};

// What an index of strings (kind kString) or of bit codes stores, from its
// kind and dimension.
FormClass FormClassOf(ObjectKind kind, int dim);

// The readable text of an object of c (the string; the code in hex).
std::string FormText(const FormClass& c, const std::string& object);

struct FormRow {
  std::int64_t row = 0;
  std::string object;  // the string, or the code's bytes
  std::string text;
};

class FormReader {
 public:
  // format: "" (from the extension), "text" or "hex", or "bits" (packed).
  static Status Open(const std::string& path, const FormClass& c, const std::string& format,
                     std::unique_ptr<FormReader>* reader);
  ~FormReader();
  // The next row; *more = false at the end.
  Status Next(FormRow* row, bool* more);
  // Rows in the file when known without reading it (packed codes).
  std::optional<std::int64_t> RowCount() const;

 private:
  FormReader();
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Reads every row of path (queries).
Status ReadAllForms(const std::string& path, const FormClass& c, const std::string& format,
                    std::vector<FormRow>* rows);

}  // namespace simdex::cli

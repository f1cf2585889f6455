/*
 * Reads vectors from delimited text in 64 KiB chunks, assembles the lines itself, and turns each
 * non-empty line into a VectorRow. Open reads the first line ahead, drops a byte order mark and
 * decides whether the line is a header. It keeps the first data line in pending_, which the first
 * ReadRow uses before reading anything more. A delimiter that was not given is fixed by the first
 * line that is split. lines_ counts every line read and line_ is the line of the current row.
 * firstEmptyLine_ is the first blank line met since the last data line, and any data line after it
 * is an error.
 */
#include "tools/simdex/CsvReader.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace simdex::cli {
namespace {

// 1 << 16 is 65536 bytes read per call to the file.
constexpr std::size_t kChunk = 1 << 16;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  // Quotes are stripped after the blanks, and only as a pair: "\"1.5\"" gives 1.5, while a lone
  // "\"1.5" is kept as it is and then fails to parse.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The fields of a line split at delimiter (' ': at runs of blanks), trimmed.
std::vector<std::string_view> Fields(std::string_view line, char delimiter) {
  std::vector<std::string_view> out;
  if (delimiter == ' ') {
    std::size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && IsSpace(line[at])) ++at;
      if (at == line.size()) break;
      std::size_t end = at;
      while (end < line.size() && !IsSpace(line[end])) ++end;
      out.push_back(Trim(line.substr(at, end - at)));
      at = end;
    }
    // A line of blanks still gives one empty field, as the delimiter branch does, so a caller
    // always gets at least one field.
    if (out.empty()) out.push_back(std::string_view());
    return out;
  }
  for (;;) {
    // Each delimiter ends a field: "1,,2" gives "1", "" and "2", and a trailing ',' leaves an
    // empty last field, which ParseNumber rejects.
    const std::size_t cut = line.find(delimiter);
    out.push_back(Trim(line.substr(0, cut)));
    if (cut == std::string_view::npos) return out;
    line.remove_prefix(cut + 1);
  }
}

// The delimiter of a file whose first non-empty line is `line`.
char DetectDelimiter(std::string_view line) {
  // The order decides mixed lines: "1\t2,5" splits at the tab.
  for (char c : {'\t', ';', '|', ','}) {
    if (line.find(c) != std::string_view::npos) return c;
  }
  std::string_view t = line;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  // Blanks count only between fields: " 1.5 " trims to "1.5" and gives ',' (one column).
  return t.find(' ') != std::string_view::npos ? ' ' : ',';
}

// Parses a whole field as a double (NaN and infinities included: the caller
// names them).
bool ParseNumber(std::string_view s, double* v) {
  // from_chars does not accept a leading '+', so one is dropped first; an empty field then fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseId(std::string_view s, std::uint32_t* id) {
  std::uint64_t v = 0;
  // Parsed as uint64 and then bounded, so 4294967296 fails the bound, and "-1" fails in
  // from_chars.
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() ||
      v > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  *id = static_cast<std::uint32_t>(v);
  return true;
}

// A field for a message, cut short when long.
std::string Quote(std::string_view s) {
  constexpr std::size_t kShown = 40;
  // A field of 50 characters shows its first 40, followed by "...".
  return "'" + std::string(s.substr(0, kShown)) + (s.size() > kShown ? "...'" : "'");
}

// A header names its columns: not one of its fields is a number. A first line
// with some numbers is data, so a typo in it is reported, not dropped.
bool AnyNumber(const std::vector<std::string_view>& fields) {
  double v = 0;
  for (std::string_view f : fields) {
    // One numeric field is enough to make a line data: in "x,y,3", the 3 parses.
    if (ParseNumber(f, &v)) return true;
  }
  return false;
}

// True for a line of only spaces and tabs, and for an empty line; ReadLine has already removed one
// trailing '\r'.
bool Empty(const std::string& line) {
  for (char c : line) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

}  // namespace

// file->path() is read in the base initialiser, which runs before file_ takes the pointer.
// chunkPos_ == chunkEnd_ makes the first ReadLine fill the chunk.
CsvReader::CsvReader(std::unique_ptr<InputFile> file, int dimension, int idColumn, char delimiter)
    : VectorReader(file->path(), dimension),
      file_(std::move(file)),
      idColumn_(idColumn),
      delimiter_(delimiter),
      chunk_(kChunk) {}

std::vector<std::string_view> CsvReader::Split(std::string_view line) {
  // With a header, the header line is the one that fixes a detected delimiter, since Open splits
  // it first.
  if (delimiter_ == 0) delimiter_ = DetectDelimiter(line);
  return Fields(line, delimiter_);
}

Status CsvReader::Open(std::unique_ptr<InputFile> file, int dimension, int idColumn, char delimiter,
                       std::unique_ptr<VectorReader>* reader) {
  std::unique_ptr<CsvReader> r(new CsvReader(std::move(file), dimension, idColumn, delimiter));
  std::string first;
  bool got = false;
  SIMDEX_CLI_RETURN_IF_ERROR(r->ReadLine(&first, &got));
  // A byte order mark from spreadsheet exports is not part of the data.
  if (got && first.starts_with("\xEF\xBB\xBF")) first.erase(0, 3);
  if (got && !Empty(first) && AnyNumber(r->Split(first))) {
    r->line_ = 1;
  } else if (got) {
    // A header, or an empty line that only more empty lines may follow.
    const bool empty = Empty(first);
    SIMDEX_CLI_RETURN_IF_ERROR(r->NextNonEmptyLine(&first, &got));
    if (empty) r->firstEmptyLine_ = 1;
    if (got && r->firstEmptyLine_ != 0) return r->EmptyLineError(0);
  }
  // Reached for a file with no lines, or with only a header and blank lines.
  if (!got) return Status::InvalidArgument(r->path() + ": no vectors");
  // pending_ holds the first data line, whose line_ is already set, for the first ReadRow.
  r->pending_ = std::move(first);
  *reader = std::move(r);
  return Status::OK();
}

Status CsvReader::ReadLine(std::string* line, bool* got) {
  // Copies bytes up to the next '\n', refilling the chunk as needed, so a line that spans two
  // chunks is appended in pieces.
  line->clear();
  *got = false;
  for (;;) {
    if (chunkPos_ == chunkEnd_) {
      std::size_t n = 0;
      SIMDEX_CLI_RETURN_IF_ERROR(file_->Read(chunk_, &n));
      chunkPos_ = 0;
      chunkEnd_ = n;
      // At end of file, a last line without '\n' still counts, because got was set when its first
      // bytes were read.
      if (n == 0) break;
    }
    *got = true;
    const unsigned char* begin = chunk_.data() + chunkPos_;
    const unsigned char* end = chunk_.data() + chunkEnd_;
    const unsigned char* nl = std::find(begin, end, '\n');
    line->append(begin, nl);
    chunkPos_ = static_cast<std::size_t>(nl - chunk_.data());
    if (nl != end) {
      ++chunkPos_;
      break;
    }
  }
  // got is false only when end of file came before a single byte of this line.
  if (!*got) return Status::OK();
  ++lines_;
  // One '\r' is dropped, so CRLF lines read like LF lines.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return Status::OK();
}

Status CsvReader::NextNonEmptyLine(std::string* line, bool* got) {
  // Cleared so that the record covers only the blank lines since the last data line.
  firstEmptyLine_ = 0;
  for (;;) {
    SIMDEX_CLI_RETURN_IF_ERROR(ReadLine(line, got));
    if (!*got) return Status::OK();
    if (!Empty(*line)) {
      line_ = lines_;
      return Status::OK();
    }
    // The first blank line is kept; later ones do not move it.
    if (firstEmptyLine_ == 0) firstEmptyLine_ = lines_;
  }
}

// row is the row that came after the blank lines; the line named is the first blank one.
Status CsvReader::EmptyLineError(std::int64_t row) const {
  return Status::InvalidArgument(path() + ": row " + std::to_string(row) + " (line " +
                                 std::to_string(firstEmptyLine_) +
                                 "): empty line (allowed only at the end)");
}

std::string CsvReader::Where(std::int64_t row) const {
  return "row " + std::to_string(row) + " (line " + std::to_string(line_) + ")";
}

Status CsvReader::ReadRow(std::int64_t row, VectorRow* out, bool* more) {
  *more = false;
  std::string line;
  if (pending_) {
    line = std::move(*pending_);
    pending_.reset();
  } else {
    bool got = false;
    SIMDEX_CLI_RETURN_IF_ERROR(NextNonEmptyLine(&line, &got));
    if (!got) return Status::OK();
    // Blank lines at the end give got == false above, so only blank lines followed by data reach
    // this error.
    if (firstEmptyLine_ != 0) return EmptyLineError(row);
  }
  const std::vector<std::string_view> fields = Split(line);
  out->values.clear();
  out->values.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The identifier column is not a value: "7,0.5,0.25" with idColumn 0 gives id 7 and the values
    // 0.5 and 0.25.
    if (static_cast<int>(i) == idColumn_) {
      std::uint32_t id = 0;
      if (!ParseId(fields[i], &id)) {
        return RowError(row,
                        "identifier " + Quote(fields[i]) + " is not an integer in 0..4294967295");
      }
      out->id = id;
      continue;
    }
    double v = 0;
    if (!ParseNumber(fields[i], &v)) return RowError(row, Quote(fields[i]) + " is not a number");
    out->values.push_back(v);
  }
  // When the row has no field at idColumn, the loop never sets the id, and the row is rejected
  // with its column count.
  if (idColumn_ >= 0 && !out->id) {
    return RowError(row, "no column " + std::to_string(idColumn_) + " for the identifier (" +
                             std::to_string(fields.size()) + " columns)");
  }
  *more = true;
  return Status::OK();
}

}  // namespace simdex::cli

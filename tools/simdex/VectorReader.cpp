/*
 * Picks the reader for a vector file and checks every row it yields. ParseVectorFormat maps a
 * format name, or when none is given the path's extension, to a VectorFormat; VectorReader::Open
 * checks the options against that format, opens the file and hands it to the reader for that
 * format. Next wraps each subclass's ReadRow: it numbers rows, fixes or checks the dimension
 * through CheckCount, rejects NaN and infinity, and keeps the first failure in failure_ so later
 * calls return it. ReadAllRows drives Next to the end into a vector.
 */
#include "tools/simdex/VectorReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tools/simdex/CsvReader.h"
#include "tools/simdex/InputFile.h"
#include "tools/simdex/NpyReader.h"
#include "tools/simdex/RawDoublesReader.h"
#include "tools/simdex/TexmexReader.h"

namespace simdex::cli {
namespace {

struct FormatName {
  VectorFormat format;
  const char* name;
};
// One table serves both directions: name to format in ParseVectorFormat and format to name in
// VectorFormatName; raw float64 files go by "bin".
constexpr FormatName kFormats[] = {{VectorFormat::kFvecs, "fvecs"},
                                   {VectorFormat::kBvecs, "bvecs"},
                                   {VectorFormat::kNpy, "npy"},
                                   {VectorFormat::kCsv, "csv"},
                                   {VectorFormat::kRawDoubles, "bin"}};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Status ParseVectorFormat(const std::string& path, const std::string& text, VectorFormat* format) {
  // Names match regardless of case, so "FVECS" and a "data.NPY" extension both work.
  std::string name = Lower(text);
  if (name.empty()) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    // Only a dot in the last path component counts: in "v1.2/data" the dot lies before the slash,
    // so there is no extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      name = Lower(path.substr(dot + 1));
    }
    if (name.empty()) {
      return Status::InvalidArgument(path +
                                     ": no file extension to tell the format (give it: fvecs, "
                                     "bvecs, npy, csv or bin)");
    }
  }
  for (const FormatName& f : kFormats) {
    if (name == f.name) {
      *format = f.format;
      return Status::OK();
    }
  }
  // The message depends on where the name came from: an extension is reported with the path and a
  // leading dot, a given format only by its text.
  if (text.empty()) {
    return Status::InvalidArgument(path + ": unknown file type '." + name +
                                   "' (use .fvecs, .bvecs, .npy, .csv or .bin, or give the "
                                   "format)");
  }
  return Status::InvalidArgument("unknown vector format '" + text +
                                 "' (fvecs, bvecs, npy, csv or bin)");
}

const char* VectorFormatName(VectorFormat format) {
  for (const FormatName& f : kFormats) {
    if (f.format == format) return f.name;
  }
  return "?";
}

Status VectorReader::Open(const std::string& path, const ReaderOptions& options,
                          std::unique_ptr<VectorReader>* reader) {
  VectorFormat format;
  if (options.format) {
    format = *options.format;
  } else {
    // An empty text makes the format come from the extension.
    SIMDEX_CLI_RETURN_IF_ERROR(ParseVectorFormat(path, "", &format));
  }
  if (options.dimension < 0) {
    return Status::InvalidArgument(path + ": the dimension must be positive, not " +
                                   std::to_string(options.dimension));
  }
  // These option checks come before the file is opened.
  if (options.idColumn >= 0 && format != VectorFormat::kCsv) {
    return Status::InvalidArgument(path + ": an identifier column needs a CSV file");
  }
  if (format == VectorFormat::kRawDoubles && options.dimension == 0) {
    return Status::InvalidArgument(path + ": a raw float64 file has no header: give its dimension");
  }
  std::unique_ptr<InputFile> file;
  SIMDEX_CLI_RETURN_IF_ERROR(InputFile::Open(path, &file));
  switch (format) {
    case VectorFormat::kFvecs:
    case VectorFormat::kBvecs:
      return TexmexReader::Open(
          std::move(file),
          format == VectorFormat::kFvecs ? TexmexReader::kFloat32 : TexmexReader::kUint8,
          options.dimension, reader);
    case VectorFormat::kNpy:
      return NpyReader::Open(std::move(file), options.dimension, reader);
    case VectorFormat::kCsv:
      return CsvReader::Open(std::move(file), options.dimension, options.idColumn,
                             options.delimiter, reader);
    case VectorFormat::kRawDoubles:
      return RawDoublesReader::Open(std::move(file), options.dimension, reader);
  }
  // Reached only when format holds a value outside the enumerators.
  return Status::InvalidArgument(path + ": unknown vector format");
}

Status VectorReader::Next(VectorRow* row, bool* more) {
  *more = false;
  // A kept failure is returned again without reading further.
  if (!failure_.ok()) return failure_;
  VectorRow next;
  next.row = nextRow_;
  // ReadRow fills a local row, so *row stays untouched at the end and on any failure.
  failure_ = ReadRow(nextRow_, &next, more);
  if (failure_.ok() && *more) {
    // The first row's count sets the dimension when none was given; each later row must match it.
    failure_ = CheckCount(nextRow_, next.values.size());
    for (std::size_t i = 0; failure_.ok() && i < next.values.size(); ++i) {
      if (std::isnan(next.values[i])) {
        failure_ = RowError(nextRow_, "value " + std::to_string(i) + " is NaN");
      } else if (std::isinf(next.values[i])) {
        failure_ = RowError(nextRow_, "value " + std::to_string(i) + " is infinite");
      }
    }
  }
  if (!failure_.ok()) {
    *more = false;
    return failure_;
  }
  // At the end nextRow_ does not advance and *row keeps what it held.
  if (!*more) return Status::OK();
  ++nextRow_;
  *row = std::move(next);
  return Status::OK();
}

std::string VectorReader::Where(std::int64_t row) const { return "row " + std::to_string(row); }

Status VectorReader::RowError(std::int64_t row, const std::string& what) const {
  return Status::InvalidArgument(path_ + ": " + Where(row) + ": " + what);
}

Status VectorReader::Truncated(std::int64_t row, std::uint64_t have, std::uint64_t want) const {
  return Status::Corruption(path_ + ": " + Where(row) + ": truncated (file ends after " +
                            std::to_string(have) + " of " + std::to_string(want) + " bytes)");
}

Status VectorReader::CheckCount(std::int64_t row, std::uint64_t found) {
  if (dimension_ == 0) {
    // A first row with no values cannot fix a dimension.
    if (found == 0) return RowError(row, "no values");
    // Dimensions are ints everywhere downstream (and int32 in the files).
    if (found > 0x7fffffff) return RowError(row, std::to_string(found) + " values are too many");
    dimension_ = static_cast<int>(found);
    return Status::OK();
  }
  // With no dimension given, a first row of 3 values makes dimension_ 3, and a later row of 4
  // fails with "expected 3 values, found 4".
  if (found != static_cast<std::uint64_t>(dimension_)) {
    return RowError(
        row, "expected " + std::to_string(dimension_) + " values, found " + std::to_string(found));
  }
  return Status::OK();
}

Status MakeReaderOptions(const std::string& path, const std::string& formatText, int dimension,
                         ReaderOptions* options) {
  VectorFormat format;
  SIMDEX_CLI_RETURN_IF_ERROR(ParseVectorFormat(path, formatText, &format));
  ReaderOptions o;
  // Only format and dimension are set; idColumn and delimiter keep their defaults (-1: no
  // identifier column, 0: delimiter detected).
  o.format = format;
  o.dimension = dimension;
  *options = o;
  return Status::OK();
}

Status ReadAllRows(const std::string& path, const ReaderOptions& options,
                   std::vector<VectorRow>* rows) {
  std::unique_ptr<VectorReader> reader;
  SIMDEX_CLI_RETURN_IF_ERROR(VectorReader::Open(path, options, &reader));
  rows->clear();
  // Reserves only when the reader knows a row count up front; push_back still grows the vector if
  // the file holds more.
  if (auto n = reader->RowCount()) rows->reserve(static_cast<std::size_t>(*n));
  for (;;) {
    VectorRow row;
    bool more = false;
    // On failure the rows read before the failing one stay in *rows.
    SIMDEX_CLI_RETURN_IF_ERROR(reader->Next(&row, &more));
    if (!more) return Status::OK();
    rows->push_back(std::move(row));
  }
}

}  // namespace simdex::cli

/*
 * Writes rows of doubles as fvecs, npy, csv or raw float64 files, plus whole-file writers for
 * ivecs and raw doubles. Create opens the file and, for npy, writes a fixed-size header holding
 * the row count so far; Write appends one checked row at a time and counts it in rows_; Close
 * rewrites the npy header with the final shape and closes the file. A writer destroyed without a
 * successful Close deletes its partial file, as do the whole-file writers when writing fails.
 */
#include "tools/simdex/VectorWriter.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "tools/common/ToolCheck.h"
#include "tools/simdex/Bytes.h"

namespace simdex::cli {
namespace {

// The npy preamble and header take this many bytes: room for any shape,
// and a multiple of 64 as NumPy wants, so the rewrite at Close fits exactly.
constexpr std::size_t kNpyHeaderBytes = 128;
// "\x93NUMPY", version 1.0, then the 16-bit header length.
constexpr std::size_t kNpyPreambleBytes = 10;

// Mode "wb" truncates an existing file; on failure the strerror text gives the cause, such as a
// missing directory.
Status OpenForWriting(const std::string& path, std::FILE** file) {
  *file = std::fopen(path.c_str(), "wb");
  if (*file == nullptr) {
    return Status::IOError(path + ": cannot create: " + std::strerror(errno));
  }
  return Status::OK();
}

// Writes bytes to a new file at path and closes it, removing it on failure.
Status WriteWholeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::FILE* f = nullptr;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenForWriting(path, &f));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // errno is saved before fclose can overwrite it, so a failed fwrite reports its own cause.
  const int err = errno;
  if (std::fclose(f) != 0 || !written) {
    // No partial file is left behind.
    std::remove(path.c_str());
    return Status::IOError(path + ": write failed: " + std::strerror(written ? errno : err));
  }
  return Status::OK();
}

}  // namespace

VectorWriter::VectorWriter(std::unique_ptr<std::FILE, Closer> file, std::string path,
                           VectorFormat format, int dimension)
    : file_(std::move(file)), path_(std::move(path)), format_(format), dimension_(dimension) {}

VectorWriter::~VectorWriter() {
  if (file_) {
    file_.reset();
    // The file was never closed through Close, so its contents are incomplete (an npy header still
    // has the row count from Create) and it is deleted.
    std::remove(path_.c_str());
  }
}

Status VectorWriter::Create(const std::string& path, VectorFormat format, int dimension,
                            std::unique_ptr<VectorWriter>* writer) {
  // bvecs stores uint8 values, which cannot hold arbitrary doubles, so only reading it is
  // supported.
  if (format == VectorFormat::kBvecs) {
    return Status::InvalidArgument(path + ": cannot write bvecs (it holds bytes, not doubles)");
  }
  if (dimension <= 0) {
    return Status::InvalidArgument(path + ": the dimension must be positive, not " +
                                   std::to_string(dimension));
  }
  std::FILE* f = nullptr;
  SIMDEX_CLI_RETURN_IF_ERROR(OpenForWriting(path, &f));
  // If the header write below fails, w is destroyed on return and its destructor deletes the new
  // file.
  std::unique_ptr<VectorWriter> w(
      new VectorWriter(std::unique_ptr<std::FILE, Closer>(f), path, format, dimension));
  // A placeholder until the number of rows is known.
  if (format == VectorFormat::kNpy) SIMDEX_CLI_RETURN_IF_ERROR(w->WriteNpyHeader());
  *writer = std::move(w);
  return Status::OK();
}

Status VectorWriter::Put(const void* data, std::size_t size) {
  if (std::fwrite(data, 1, size, file_.get()) != size) {
    return Status::IOError(path_ + ": write failed: " + std::strerror(errno));
  }
  return Status::OK();
}

Status VectorWriter::WriteNpyHeader() {
  // For 1000 rows of dimension 128 the shape reads (1000, 128); '<f8' declares little-endian
  // float64, and fortran_order False declares row-major order.
  std::string dict = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows_) +
                     ", " + std::to_string(dimension_) + "), }";
  // Padding with blanks to 128 - 10 - 1 = 117 bytes, plus the newline, makes preamble and header
  // exactly 128 bytes whatever the row count, so Close overwrites exactly the bytes Create wrote.
  dict.resize(kNpyHeaderBytes - kNpyPreambleBytes - 1, ' ');
  dict += '\n';
  // Magic byte, "NUMPY" and version 1.0; bytes 8 and 9 are filled with the header length next.
  unsigned char pre[kNpyPreambleBytes] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
  EncodeFixed16(pre + 8, static_cast<std::uint16_t>(dict.size()));
  SIMDEX_CLI_RETURN_IF_ERROR(Put(pre, sizeof pre));
  return Put(dict.data(), dict.size());
}

Status VectorWriter::Write(std::span<const double> row) {
  if (!file_) return Status::FailedPrecondition(path_ + ": already closed");
  if (row.size() != static_cast<std::size_t>(dimension_)) {
    return Status::InvalidArgument(path_ + ": row " + std::to_string(rows_) + ": expected " +
                                   std::to_string(dimension_) + " values, found " +
                                   std::to_string(row.size()));
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    // fvecs stores float32, so a finite double such as 1e300 is rejected instead of being written
    // as infinity.
    const bool tooBig =
        format_ == VectorFormat::kFvecs && std::fabs(row[i]) > std::numeric_limits<float>::max();
    if (!std::isfinite(row[i]) || tooBig) {
      return Status::InvalidArgument(path_ + ": row " + std::to_string(rows_) + ": value " +
                                     std::to_string(i) + " (" + std::to_string(row[i]) + ")" +
                                     (tooBig ? " does not fit float32" : " is not finite"));
    }
  }
  // buffer_ is reused for every row, so each call clears it first.
  buffer_.clear();
  switch (format_) {
    case VectorFormat::kFvecs:
      buffer_.resize(4 + 4 * row.size());
      // Every fvecs row repeats the dimension as its int32 count, as readers of the format expect.
      EncodeInt32(buffer_.data(), dimension_);
      for (std::size_t i = 0; i < row.size(); ++i) {
        EncodeFixed32(&buffer_[4 + 4 * i],
                      std::bit_cast<std::uint32_t>(static_cast<float>(row[i])));
      }
      break;
    case VectorFormat::kNpy:
    case VectorFormat::kRawDoubles:
      buffer_.resize(8 * row.size());
      for (std::size_t i = 0; i < row.size(); ++i) EncodeDouble(&buffer_[8 * i], row[i]);
      break;
    case VectorFormat::kCsv:
      for (std::size_t i = 0; i < row.size(); ++i) {
        // Shortest text that reads back as the same double.
        char text[32];
        // 32 bytes hold any finite double in shortest form (24 characters at most, as in
        // -2.2250738585072014e-308), so the check below holds.
        const auto [end, ec] = std::to_chars(text, text + sizeof text, row[i]);
        SIMDEX_TOOL_CHECK(ec == std::errc(), "ec == std::errc()");
        if (i > 0) buffer_.push_back(',');
        buffer_.insert(buffer_.end(), text, end);
      }
      buffer_.push_back('\n');
      break;
    case VectorFormat::kBvecs:
      break;
  }
  SIMDEX_CLI_RETURN_IF_ERROR(Put(buffer_.data(), buffer_.size()));
  // rows_ grows only after the row is handed to the file, so the npy shape counts only rows
  // written in full.
  ++rows_;
  return Status::OK();
}

Status VectorWriter::Close() {
  if (!file_) return Status::FailedPrecondition(path_ + ": already closed");
  if (format_ == VectorFormat::kNpy) {
    // Rewinds to overwrite the header in place with the final rows_; the data after it stays where
    // it is because the header size is fixed.
    if (std::fseek(file_.get(), 0, SEEK_SET) != 0) {
      return Status::IOError(path_ + ": cannot seek: " + std::strerror(errno));
    }
    SIMDEX_CLI_RETURN_IF_ERROR(WriteNpyHeader());
  }
  // Released before fclose so that the destructor neither closes nor deletes the file again; if
  // fclose fails the file is deleted here.
  std::FILE* f = file_.release();
  if (std::fclose(f) != 0) {
    const int err = errno;
    std::remove(path_.c_str());
    return Status::IOError(path_ + ": write failed: " + std::strerror(err));
  }
  return Status::OK();
}

Status WriteIvecs(const std::string& path, const std::vector<std::vector<std::int32_t>>& rows) {
  std::vector<unsigned char> bytes;
  for (const auto& row : rows) {
    const std::size_t at = bytes.size();
    // Each ivecs row is an int32 count followed by its int32 values, so a row {7, 9} takes 12
    // bytes.
    bytes.resize(at + 4 + 4 * row.size());
    EncodeInt32(&bytes[at], static_cast<std::int32_t>(row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) EncodeInt32(&bytes[at + 4 + 4 * i], row[i]);
  }
  return WriteWholeFile(path, bytes);
}

Status WriteRawDoubles(const std::string& path, std::span<const double> values) {
  std::vector<unsigned char> bytes(8 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EncodeDouble(&bytes[8 * i], values[i]);
  // The values are written back to back with no header, so whoever reads the file must supply the
  // dimension.
  return WriteWholeFile(path, bytes);
}

}  // namespace simdex::cli

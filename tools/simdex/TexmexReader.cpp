/*
 * Reads TEXMEX .fvecs and .bvecs files, where each row is an int32 count followed by that many
 * float32 or uint8 values. Open peeks at the first count to estimate the row count from the file
 * size, assuming every row has that count, then rewinds so that ReadRow starts at row 0. ReadRow
 * decodes one row per call into doubles, refusing counts the file cannot hold; the VectorReader
 * base then checks the count and the values.
 */
#include "tools/simdex/TexmexReader.h"

#include "tools/simdex/Bytes.h"

namespace simdex::cli {

TexmexReader::TexmexReader(std::unique_ptr<InputFile> file, Element element, int dimension)
    : VectorReader(file->path(), dimension),
      file_(std::move(file)),
      element_(element),
      elementSize_(element == kFloat32 ? 4 : 1) {}

Status TexmexReader::Open(std::unique_ptr<InputFile> file, Element element, int dimension,
                          std::unique_ptr<VectorReader>* reader) {
  // An empty file fails to open instead of giving a reader with no rows.
  if (file->size() == 0) return Status::InvalidArgument(file->path() + ": no vectors");
  std::unique_ptr<TexmexReader> r(new TexmexReader(std::move(file), element, dimension));
  unsigned char head[4];
  std::size_t got = 0;
  SIMDEX_CLI_RETURN_IF_ERROR(r->file_->Read(head, &got));
  if (got == 4) {
    const std::int32_t d = DecodeInt32(head);
    if (d > 0) {
      // For fvecs with d = 128 a row takes 4 + 128 * 4 = 516 bytes, so a 5160-byte file gives 10
      // rows; a count of 0 or less, or a file under 4 bytes, skips the estimate.
      const std::uint64_t rowBytes = 4 + static_cast<std::uint64_t>(d) * r->elementSize_;
      r->rowCount_ = static_cast<std::int64_t>(r->file_->size() / rowBytes);
    }
  }
  // The peek consumed the first count; rewinding lets ReadRow read row 0 from its start.
  SIMDEX_CLI_RETURN_IF_ERROR(r->file_->Seek(0));
  *reader = std::move(r);
  return Status::OK();
}

Status TexmexReader::ReadRow(std::int64_t row, VectorRow* out, bool* more) {
  *more = false;
  // An end of file exactly between rows ends the reading; a partial header below is a truncation
  // instead.
  if (file_->remaining() == 0) return Status::OK();
  // When the dimension is known a truncated header is measured against the
  // whole row; otherwise only the header is known to be missing.
  const std::uint64_t known =
      dimension() > 0 ? 4 + static_cast<std::uint64_t>(dimension()) * elementSize_ : 4;
  unsigned char head[4];
  std::size_t got = 0;
  SIMDEX_CLI_RETURN_IF_ERROR(file_->Read(head, &got));
  if (got < 4) return Truncated(row, got, known);
  const std::int32_t d = DecodeInt32(head);
  if (d < 0) return RowError(row, "bad dimension field " + std::to_string(d));
  SIMDEX_CLI_RETURN_IF_ERROR(CheckCount(row, static_cast<std::uint64_t>(d)));
  // The dimension field is untrusted: the file must hold the row before
  // anything is allocated for it.
  const std::uint64_t bytes = static_cast<std::uint64_t>(d) * elementSize_;
  // For example, a count of 1,000,000,000 in a small fvecs file fails here instead of resizing
  // buffer_ to 4 GB.
  if (file_->remaining() < bytes) return Truncated(row, 4 + file_->remaining(), 4 + bytes);
  buffer_.resize(bytes);
  SIMDEX_CLI_RETURN_IF_ERROR(file_->Read(buffer_, &got));
  if (got < bytes) return Truncated(row, 4 + got, 4 + bytes);
  out->values.resize(static_cast<std::size_t>(d));
  if (element_ == kFloat32) {
    for (std::size_t i = 0; i < out->values.size(); ++i) {
      // Each float's four bytes are reinterpreted bitwise, then widened to double.
      out->values[i] = std::bit_cast<float>(DecodeFixed32(&buffer_[4 * i]));
    }
  } else {
    for (std::size_t i = 0; i < out->values.size(); ++i) out->values[i] = buffer_[i];
  }
  *more = true;
  return Status::OK();
}

}  // namespace simdex::cli

#include "tools/simdex/ApiStatus.h"

namespace simdex::cli {

Status FromResult(const Result& r) {
  switch (r.code()) {
    case ErrorCode::kOk:
      return Status::OK();
    case ErrorCode::kNotFound:
      return Status::NotFound(r.message());
    case ErrorCode::kCorruption:
      return Status::Corruption(r.message());
    case ErrorCode::kIOError:
      return Status::IOError(r.message());
    case ErrorCode::kInvalidArgument:
      return Status::InvalidArgument(r.message());
    case ErrorCode::kNotSupported:
      return Status::NotSupported(r.message());
    case ErrorCode::kFailedPrecondition:
      return Status::FailedPrecondition(r.message());
    case ErrorCode::kAlreadyExists:
      return Status::AlreadyExists(r.message());
    case ErrorCode::kCancelled:
      // The command has no kind of its own for a stop it asked for.
      return Status::FailedPrecondition(r.message());
  }
  return Status::IOError(r.message());
}

}  // namespace simdex::cli

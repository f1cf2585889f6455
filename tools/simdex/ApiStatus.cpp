#include "tools/simdex/ApiStatus.h"

namespace simdex::cli {

Status FromResult(const Result& r) {
  // The command has no kind of its own for a stop it asked for.
  if (r.code() == ErrorCode::kCancelled) return Status::FailedPrecondition(r.message());
  return Status(r.code(), r.message());
}

}  // namespace simdex::cli

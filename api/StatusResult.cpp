/*
 * Converts an engine Status into the public API's Result, keeping the message and mapping each
 * Status code to the ErrorCode of the same name.
 */
#include "api/StatusResult.h"

namespace simdex::api {

// An ok status returns a default-constructed Result and drops its message. Any code the switch
// does not list keeps the kIOError fallback.
Result FromStatus(const Status& s) {
  if (s.ok()) return Result();
  ErrorCode code = ErrorCode::kIOError;
  switch (s.code()) {
    case Status::Code::kOk:
      code = ErrorCode::kOk;
      break;
    case Status::Code::kNotFound:
      code = ErrorCode::kNotFound;
      break;
    case Status::Code::kCorruption:
      code = ErrorCode::kCorruption;
      break;
    case Status::Code::kIOError:
      code = ErrorCode::kIOError;
      break;
    case Status::Code::kInvalidArgument:
      code = ErrorCode::kInvalidArgument;
      break;
    case Status::Code::kNotSupported:
      code = ErrorCode::kNotSupported;
      break;
    case Status::Code::kFailedPrecondition:
      code = ErrorCode::kFailedPrecondition;
      break;
    case Status::Code::kAlreadyExists:
      code = ErrorCode::kAlreadyExists;
      break;
  }
  return Result(code, s.message());
}

}  // namespace simdex::api

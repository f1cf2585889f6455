#pragma once
// The outcome of a step of a command: a Result of the public API (the same
// kinds, "<kind>: <message>" as text) with the constructors and questions
// the command's code asks.
#include <simdex/simdex.h>

#include <string>
#include <utility>

namespace simdex::cli {

class [[nodiscard]] Status : public Result {
 public:
  Status() = default;
  Status(ErrorCode code, std::string message) : Result(code, std::move(message)) {}

  static Status OK() { return Status(); }
  static Status NotFound(std::string m) { return {ErrorCode::kNotFound, std::move(m)}; }
  static Status Corruption(std::string m) { return {ErrorCode::kCorruption, std::move(m)}; }
  static Status IOError(std::string m) { return {ErrorCode::kIOError, std::move(m)}; }
  static Status InvalidArgument(std::string m) {
    return {ErrorCode::kInvalidArgument, std::move(m)};
  }
  static Status NotSupported(std::string m) { return {ErrorCode::kNotSupported, std::move(m)}; }
  static Status FailedPrecondition(std::string m) {
    return {ErrorCode::kFailedPrecondition, std::move(m)};
  }
  static Status AlreadyExists(std::string m) { return {ErrorCode::kAlreadyExists, std::move(m)}; }

  bool IsNotFound() const { return code() == ErrorCode::kNotFound; }
  bool IsCorruption() const { return code() == ErrorCode::kCorruption; }
  bool IsIOError() const { return code() == ErrorCode::kIOError; }
  bool IsInvalidArgument() const { return code() == ErrorCode::kInvalidArgument; }
};

// Propagates a failed status to the caller.
#define SIMDEX_CLI_RETURN_IF_ERROR(expr) \
  do {                                   \
    ::simdex::cli::Status _s = (expr);   \
    if (!_s.ok()) return _s;             \
  } while (0)

}  // namespace simdex::cli

// Result, Costs and the defaults of the public API.
#include <simdex/simdex.h>

#include <thread>

namespace simdex {

// kOk returns a bare "OK" with no message. Every other listed code gives "<kind>: <message>"; for
// example, kNotFound with message "key 7" yields "Not found: key 7". A code the switch does not
// list keeps kind "OK" and still appends the message.
std::string Result::ToString() const {
  const char* kind = "OK";
  switch (code_) {
    case ErrorCode::kOk:
      return "OK";
    case ErrorCode::kNotFound:
      kind = "Not found";
      break;
    case ErrorCode::kCorruption:
      kind = "Corruption";
      break;
    case ErrorCode::kIOError:
      kind = "IO error";
      break;
    case ErrorCode::kInvalidArgument:
      kind = "Invalid argument";
      break;
    case ErrorCode::kNotSupported:
      kind = "Not supported";
      break;
    case ErrorCode::kFailedPrecondition:
      kind = "Failed precondition";
      break;
    case ErrorCode::kAlreadyExists:
      kind = "Already exists";
      break;
    case ErrorCode::kCancelled:
      kind = "Cancelled";
      break;
  }
  return std::string(kind) + ": " + message_;
}

// Adds the four counters field by field and returns *this, so several sums can chain.
Costs& Costs::operator+=(const Costs& other) {
  distances += other.distances;
  page_reads += other.page_reads;
  page_writes += other.page_writes;
  file_reads += other.file_reads;
  return *this;
}

int DefaultThreads() {
  // hardware_concurrency reports 0 when the count is unknown, so the result is then 1 and never
  // below 1.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace simdex

/*
 * Default Truncate for files that cannot cut or extend themselves: NotSupported.
 */
#include "platform/File.h"

namespace simdex {

Status File::Truncate(std::uint64_t /*size*/) {
  return Status::NotSupported("this file cannot be truncated");
}

}  // namespace simdex

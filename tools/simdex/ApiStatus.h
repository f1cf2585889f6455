#pragma once
// A failed call of the public API as the command's status: the same kind
// and message.
#include <simdex/simdex.h>

#include "tools/simdex/Status.h"

namespace simdex::cli {

Status FromResult(const Result& r);

}  // namespace simdex::cli

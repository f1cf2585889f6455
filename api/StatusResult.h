#pragma once
// An engine status as the API's Result: the same kind and message.
#include <simdex/simdex.h>

#include "platform/Status.h"

namespace simdex::api {

Result FromStatus(const Status& s);

}  // namespace simdex::api

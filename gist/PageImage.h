#pragma once
// The image of one page as the page cache keeps it and readers borrow it:
// its bytes come from the pool of page blocks (huge-page backed where the
// system allows), and a reader's reference keeps them alive.
#include <cstddef>
#include <memory>
#include <vector>

#include "platform/BlockPool.h"

namespace simdex {

using PageImage = std::vector<std::byte, BlockPoolAllocator<std::byte>>;
using PageHold = std::shared_ptr<const PageImage>;

}  // namespace simdex

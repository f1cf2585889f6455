#include "platform/BlockPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace simdex {
namespace {

// Blocks of several regions are distinct, writable over their whole length,
// and come back: freeing all of them gives the regions back but one.
TEST(BlockPool, BlocksAreDistinctAndRegionsAreReturned) {
  BlockPool pool(16384);
  const std::size_t count = 3 * BlockPool::kRegionBytes / 16384 + 5;  // four regions
  std::vector<void*> blocks;
  std::set<void*> distinct;
  for (std::size_t i = 0; i < count; ++i) {
    void* b = pool.Allocate();
    std::memset(b, static_cast<int>(i & 0xff), 16384);
    blocks.push_back(b);
    distinct.insert(b);
  }
  EXPECT_EQ(distinct.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(blocks[i]);
    ASSERT_EQ(bytes[0], i & 0xff);
    ASSERT_EQ(bytes[16383], i & 0xff);
  }
  // Freed in an order unlike the one they came in, then taken again.
  for (std::size_t i = 0; i < count; i += 2) pool.Free(blocks[i]);
  for (std::size_t i = 0; i < count; i += 2) blocks[i] = pool.Allocate();
  distinct.clear();
  distinct.insert(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), count);
  for (void* b : blocks) pool.Free(b);
  EXPECT_LE(pool.Regions(), 1u);
}

}  // namespace
}  // namespace simdex

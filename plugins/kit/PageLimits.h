#pragma once
// The largest compressed form an index can store. A node page holds 16384
// bytes; its header and end offset take 18, and each entry takes the
// object's compressed form plus 40 bytes (object identifier 4, the ball's
// radii and parent distance 32, child pointer 4). Splitting an overfull node
// needs a page to hold at least two entries (each half of a split keeps one
// or more), so a form may take (16384 - 18) / 2 - 40 = 8143 bytes.
namespace simdex {

inline constexpr int kPageBytes = 16384;
inline constexpr int kPageOverheadBytes = 18;
inline constexpr int kEntryOverheadBytes = 40;
inline constexpr int kMaxCompressedSize =
    (kPageBytes - kPageOverheadBytes) / 2 - kEntryOverheadBytes;
static_assert(kMaxCompressedSize == 8143);

}  // namespace simdex

// Output blocks for the LZ4 functions that return new Buffers. Fresh memory
// costs a page fault per 4 KiB page on first touch, more than LZ4 itself
// spends on random data, so the blocks that JavaScript lets go of are kept
// (up to kCachedBytesMax in all) and handed out again for outputs of the
// same size class; new blocks above kCachedBlockMax ask for huge pages,
// which fault once per 2 MiB. Process-wide and thread-safe; no Node-API here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor {

/// Blocks below this size are never kept: malloc serves them from memory
/// that is already mapped.
constexpr size_t kCachedBlockMin = 4 * 1024;
/// Blocks above this size are never kept.
constexpr size_t kCachedBlockMax = 32 * 1024 * 1024;
/// Most bytes that idle kept blocks may hold together.
constexpr size_t kCachedBytesMax = 64 * 1024 * 1024;

/// The capacity of the block that takeBlock gives for `size` bytes: `size`
/// itself outside [kCachedBlockMin, kCachedBlockMax], else `size` rounded up
/// to a quarter of its power of two (at most 25% more), the size class.
size_t blockCapacity(size_t size);

/// A malloc block of blockCapacity(size) bytes (written there), taken from
/// the kept blocks of that class when there is one. Its bytes are
/// unspecified. Returns null when memory runs out or `size` is 0. Whatever
/// it returns may be released with std::free as well as with giveBackBlock.
uint8_t* takeBlock(size_t size, size_t* capacity);

/// Takes back a block of `capacity` bytes that came from takeBlock (or any
/// malloc block of that size): a block of a kept class is kept for reuse,
/// the oldest kept blocks being freed as far as needed to stay within
/// kCachedBytesMax; any other block is freed. Null is ignored.
void giveBackBlock(uint8_t* block, size_t capacity);

/// Frees every kept block. Returns the number of bytes released.
size_t releaseKeptBlocks();

/// The bytes that kept blocks hold now.
size_t keptBlockBytes();

}  // namespace velmor

// LZ4 block compression over plain memory: the module's limits, the rule that
// picks an input range, and the compress and decompress steps shared by the
// synchronous, asynchronous and file-backed exports. No Node-API here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor {

/// Largest input that compression accepts (the library's LZ4_MAX_INPUT_SIZE).
constexpr size_t kLz4MaxInputSize = 0x7E000000;
/// Largest uncompressedSize for the functions that allocate the output.
constexpr size_t kLz4MaxDecompressedSize = 0x10000000;
/// Largest compressed input that decompression accepts (INT_MAX).
constexpr size_t kLz4MaxCompressedSize = 0x7FFFFFFF;
/// Largest file that lz4ReadAndCompress reads.
constexpr size_t kLz4MaxFileSize = 0x20000000;

/// Worst-case compressed size of `size` input bytes: size + size / 255 + 16.
/// Only meaningful for size <= kLz4MaxInputSize.
constexpr size_t lz4Bound(size_t size) { return size + size / 255 + 16; }

enum class RangeStatus {
    ok,
    /// The offset lies past the end of the input.
    offsetTooLarge,
    /// offset + length lies past the end of the input.
    lengthTooLarge,
};

/// Picks the input range [start, start + count) of an input of `size` bytes.
/// Without an offset it is the whole input; with an offset but no length it
/// runs from the offset to the end; with both it is [offset, offset + length).
/// Never overflows: all comparisons are made against `size`.
RangeStatus selectRange(size_t size, bool hasOffset, uint32_t offset, bool hasLength, uint32_t length, size_t* start,
                        size_t* count);

/// Compresses `size` bytes (1 .. kLz4MaxInputSize) at `source` into at most
/// `capacity` bytes at `destination`, acceleration 1. Returns the compressed
/// size, or 0 when the block does not fit or compression fails. Never writes
/// past `capacity` bytes.
size_t compressInto(const uint8_t* source, size_t size, uint8_t* destination, size_t capacity);

/// True when the `size` bytes at `source` are a block of 0 bytes: none at
/// all, or the single token 00 that compressors write for empty input.
/// Every other input is not, whatever it holds.
bool isEmptyBlock(const uint8_t* source, size_t size);

/// Decompresses the `size`-byte block at `source` into `destination`, which
/// has room for exactly `expected` bytes. Returns true only when the block is
/// valid and decodes to exactly `expected` bytes; for `expected` 0 that is
/// isEmptyBlock. Never reads past `size` bytes of `source` nor writes past
/// `expected` bytes of `destination`.
bool decompressExact(const uint8_t* source, size_t size, uint8_t* destination, size_t expected);

enum class BlockStatus { ok, outOfMemory, failed };

/// An output block from takeBlock: `data` holds `size` result bytes in a
/// block of `capacity` bytes. Empty when data is null.
struct OutputBlock {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;
};

/// Compresses `size` bytes (1 .. kLz4MaxInputSize) into a block from
/// takeBlock. A result that leaves more than a quarter of its block unused
/// is moved to a block of its own size, so that no Buffer pins much more
/// memory than it shows. On ok `*out` owns the block and out->size is
/// positive; otherwise `*out` is empty and nothing stays allocated.
BlockStatus compressToNewBlock(const uint8_t* source, size_t size, OutputBlock* out);

/// Decompresses as decompressExact does into a block from takeBlock of
/// `expected` bytes. On ok `*out` owns the block and out->size is
/// `expected` (an empty block for 0); otherwise `*out` is empty and nothing
/// stays allocated.
BlockStatus decompressToNewBlock(const uint8_t* source, size_t size, size_t expected, OutputBlock* out);

/// Gives an output block back (see giveBackBlock) and empties `*out`.
void releaseOutputBlock(OutputBlock* out);

/// Frees an output block outright, never keeping it, and empties `*out`:
/// for blocks whose task was dropped unsettled (its environment ending),
/// which nothing of that environment will ask for again.
void discardOutputBlock(OutputBlock* out);

}  // namespace velmor

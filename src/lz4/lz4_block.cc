#include "lz4_block.h"

#include <lz4.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "block_cache.h"

namespace velmor {

static_assert(kLz4MaxInputSize == LZ4_MAX_INPUT_SIZE, "the input limit is the library's");
static_assert(lz4Bound(kLz4MaxInputSize) == 2122219150u, "bound formula");
static_assert(lz4Bound(kLz4MaxInputSize) <= INT_MAX, "every bound fits the library's int sizes");

namespace {

// One byte that stands in for the data pointer of an empty input, so the
// library never receives a null source.
const uint8_t kNoBytes[1] = {0};

}  // namespace

RangeStatus selectRange(size_t size, bool hasOffset, uint32_t offset, bool hasLength, uint32_t length, size_t* start,
                        size_t* count) {
    if (!hasOffset) {
        *start = 0;
        *count = size;
        return RangeStatus::ok;
    }
    if (offset > size) return RangeStatus::offsetTooLarge;
    if (!hasLength) {
        *start = offset;
        *count = size - offset;
        return RangeStatus::ok;
    }
    if (length > size || offset > size - length) return RangeStatus::lengthTooLarge;
    *start = offset;
    *count = length;
    return RangeStatus::ok;
}

size_t compressInto(const uint8_t* source, size_t size, uint8_t* destination, size_t capacity) {
    if (size == 0 || size > kLz4MaxInputSize) return 0;
    // A capacity past INT_MAX is more than any bound needs; the library
    // takes int sizes.
    int room = capacity > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
    int written = LZ4_compress_fast(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(destination),
                                    static_cast<int>(size), room, 1);
    return written > 0 ? static_cast<size_t>(written) : 0;
}

bool isEmptyBlock(const uint8_t* source, size_t size) { return size == 0 || (size == 1 && source && source[0] == 0); }

bool decompressExact(const uint8_t* source, size_t size, uint8_t* destination, size_t expected) {
    // Decided here rather than by the library: with no room for output,
    // only a block that produces nothing is one of 0 bytes.
    if (expected == 0) return isEmptyBlock(source, size);
    // The library reports sizes as int: a larger result can never match.
    if (size > kLz4MaxCompressedSize || expected > static_cast<size_t>(INT_MAX)) return false;
    if (!source) source = kNoBytes;
    int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(source), reinterpret_cast<char*>(destination),
                                       static_cast<int>(size), static_cast<int>(expected));
    return produced >= 0 && static_cast<size_t>(produced) == expected;
}

BlockStatus compressToNewBlock(const uint8_t* source, size_t size, OutputBlock* out) {
    *out = OutputBlock{};
    size_t capacity = 0;
    uint8_t* block = takeBlock(lz4Bound(size), &capacity);
    if (!block) return BlockStatus::outOfMemory;
    // The bound always suffices, so a failure here is the library's own.
    size_t written = compressInto(source, size, block, capacity);
    if (written == 0) {
        giveBackBlock(block, capacity);
        return BlockStatus::failed;
    }
    if (capacity - written > capacity / 4) {
        size_t smallerCapacity = 0;
        uint8_t* smaller = takeBlock(written, &smallerCapacity);
        // Without memory for the move the larger block serves as it is.
        if (smaller) {
            std::memcpy(smaller, block, written);
            giveBackBlock(block, capacity);
            block = smaller;
            capacity = smallerCapacity;
        }
    }
    *out = OutputBlock{block, written, capacity};
    return BlockStatus::ok;
}

BlockStatus decompressToNewBlock(const uint8_t* source, size_t size, size_t expected, OutputBlock* out) {
    *out = OutputBlock{};
    if (expected == 0) return isEmptyBlock(source, size) ? BlockStatus::ok : BlockStatus::failed;
    size_t capacity = 0;
    uint8_t* block = takeBlock(expected, &capacity);
    if (!block) return BlockStatus::outOfMemory;
    if (!decompressExact(source, size, block, expected)) {
        giveBackBlock(block, capacity);
        return BlockStatus::failed;
    }
    *out = OutputBlock{block, expected, capacity};
    return BlockStatus::ok;
}

void releaseOutputBlock(OutputBlock* out) {
    giveBackBlock(out->data, out->capacity);
    *out = OutputBlock{};
}

void discardOutputBlock(OutputBlock* out) {
    std::free(out->data);
    *out = OutputBlock{};
}

}  // namespace velmor

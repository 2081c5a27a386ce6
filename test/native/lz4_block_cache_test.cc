// Unit tests of the LZ4 output blocks: size classes, reuse, the byte limit
// with the oldest blocks freed first, and the compress and decompress steps
// that write into such blocks.
// SOURCES: src/lz4/block_cache.cc src/lz4/lz4_block.cc
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../src/lz4/block_cache.h"
#include "../../src/lz4/lz4_block.h"
#include "check.h"

using namespace velmor;

namespace {

void testCapacities() {
    struct Case {
        size_t size;
        size_t capacity;
    };
    const Case cases[] = {
        {1, 1},
        {kCachedBlockMin - 1, kCachedBlockMin - 1},
        {kCachedBlockMin, kCachedBlockMin},
        {kCachedBlockMin + 1, kCachedBlockMin + kCachedBlockMin / 4},
        {20 * 1024, 20 * 1024},
        {20 * 1024 + 1, 24 * 1024},
        {28 * 1024 + 1, 32 * 1024},
        {(1 << 20) + 1, (1 << 20) + (1 << 18)},
        {lz4Bound(16 << 20), 20 << 20},
        {kCachedBlockMax - 1, kCachedBlockMax},
        {kCachedBlockMax, kCachedBlockMax},
        {kCachedBlockMax + 1, kCachedBlockMax + 1},
    };
    for (const Case& c : cases) {
        CHECK(blockCapacity(c.size) == c.capacity);
        // A capacity is its own class: giving back what takeBlock gave keeps it.
        CHECK(blockCapacity(c.capacity) == c.capacity);
    }
}

void testReuse() {
    releaseKeptBlocks();
    size_t capacity = 0;
    uint8_t* first = takeBlock(100 * 1024, &capacity);
    CHECK(first && capacity == blockCapacity(100 * 1024));
    std::memset(first, 0xA5, capacity);
    giveBackBlock(first, capacity);
    CHECK(keptBlockBytes() == capacity);

    // Another size of the same class gets the same block; another class a new one.
    size_t again = 0;
    uint8_t* second = takeBlock(100 * 1024 - 1, &again);
    CHECK(second == first && again == capacity);
    CHECK(keptBlockBytes() == 0);
    size_t otherCapacity = 0;
    uint8_t* other = takeBlock(200 * 1024, &otherCapacity);
    CHECK(other && other != first && otherCapacity == blockCapacity(200 * 1024));
    giveBackBlock(second, again);
    giveBackBlock(other, otherCapacity);
    CHECK(keptBlockBytes() == capacity + otherCapacity);

    // Small, oversized and off-class blocks are freed, never kept.
    size_t smallCapacity = 0;
    giveBackBlock(takeBlock(100, &smallCapacity), smallCapacity);
    size_t hugeCapacity = 0;
    giveBackBlock(takeBlock(kCachedBlockMax + 1, &hugeCapacity), hugeCapacity);
    giveBackBlock(static_cast<uint8_t*>(std::malloc(kCachedBlockMin + 1)), kCachedBlockMin + 1);
    giveBackBlock(nullptr, kCachedBlockMin);
    CHECK(keptBlockBytes() == capacity + otherCapacity);
    CHECK(releaseKeptBlocks() == capacity + otherCapacity);
    CHECK(keptBlockBytes() == 0);

    size_t none = 7;
    CHECK(takeBlock(0, &none) == nullptr && none == 0);
}

void testLimitFreesOldest() {
    releaseKeptBlocks();
    // Fill the store with blocks of one class, then give back blocks of
    // another: the oldest of the first class make room, the newest stay.
    const size_t a = 8 << 20;
    const size_t b = 12 << 20;
    std::vector<uint8_t*> blocks;
    size_t capacity = 0;
    for (size_t i = 0; i < kCachedBytesMax / a; i++) blocks.push_back(takeBlock(a, &capacity));
    for (uint8_t* block : blocks) giveBackBlock(block, a);
    CHECK(keptBlockBytes() == kCachedBytesMax);
    uint8_t* newestA = blocks.back();

    uint8_t* big = takeBlock(b, &capacity);
    CHECK(capacity == b);
    giveBackBlock(big, b);
    CHECK(keptBlockBytes() <= kCachedBytesMax);
    CHECK(keptBlockBytes() == kCachedBytesMax - 2 * a + b);
    size_t got = 0;
    CHECK(takeBlock(b, &got) == big && got == b);
    CHECK(takeBlock(a, &got) == newestA && got == a);
    std::free(big);
    std::free(newestA);
    releaseKeptBlocks();
}

void testRoundTripInKeptBlocks() {
    releaseKeptBlocks();
    // Outputs written into reused blocks hold exactly the new bytes, at sizes
    // on both sides of the kept range and of a class boundary.
    const size_t sizes[] = {1, 4096, kCachedBlockMin, kCachedBlockMin + 1, 300 * 1024, 3 << 20};
    for (int pass = 0; pass < 2; pass++) {
        for (size_t size : sizes) {
            std::vector<uint8_t> input(size);
            uint32_t x = static_cast<uint32_t>(size * 2654435761u + pass);
            for (size_t i = 0; i < size; i++) {
                x = x * 1103515245u + 12345u;
                // Half the sizes compressible, half not.
                input[i] = (size / 4096) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("abcab"[i % 5]);
            }
            OutputBlock packed;
            CHECK(compressToNewBlock(input.data(), size, &packed) == BlockStatus::ok);
            CHECK(packed.size > 0 && packed.size <= lz4Bound(size) && packed.size <= packed.capacity);
            // No Buffer pins much more than it shows, past the kept classes' rounding.
            CHECK(packed.capacity - packed.size <= packed.capacity / 4 || packed.capacity < kCachedBlockMin);
            OutputBlock plain;
            CHECK(decompressToNewBlock(packed.data, packed.size, size, &plain) == BlockStatus::ok);
            CHECK(plain.size == size && std::memcmp(plain.data, input.data(), size) == 0);
            releaseOutputBlock(&plain);
            CHECK(plain.data == nullptr);
            // A wrong expected size fails and leaves nothing allocated.
            OutputBlock wrong;
            CHECK(decompressToNewBlock(packed.data, packed.size, size + 1, &wrong) == BlockStatus::failed);
            CHECK(wrong.data == nullptr && wrong.size == 0);
            releaseOutputBlock(&packed);
        }
    }
    releaseKeptBlocks();
}

}  // namespace

int main() {
    testCapacities();
    testReuse();
    testLimitFreesOldest();
    testRoundTripInKeptBlocks();
    return checkSummary("lz4_block_cache_test");
}

#include "block_cache.h"

#include <sys/mman.h>

#include <bit>
#include <cstdlib>
#include <mutex>

namespace velmor {

namespace {

constexpr unsigned kMinShift = std::countr_zero(kCachedBlockMin);
constexpr unsigned kMaxShift = std::countr_zero(kCachedBlockMax);
static_assert(std::has_single_bit(kCachedBlockMin) && std::has_single_bit(kCachedBlockMax), "class bounds");
// Four classes per power of two; the last one is kCachedBlockMax itself.
constexpr size_t kClassCount = (kMaxShift - kMinShift) * 4 + 1;
// The size of a huge page on x86-64.
constexpr size_t kHugePage = 2 * 1024 * 1024;

// A kept block stores its links in its first bytes (every kept block is far
// larger): the class list runs from the newest block (head, handed out
// first, its pages the likeliest to be in cache) to the oldest (tail, the
// first to be freed when a newer block needs the room).
struct KeptBlock {
    KeptBlock* newer;
    KeptBlock* older;
    uint64_t stamp;
};

struct ClassList {
    KeptBlock* newest = nullptr;
    KeptBlock* oldest = nullptr;
};

// The kept blocks. Never destroyed: pool threads and finalizers may still
// use it while the process exits, and the blocks it holds stay reachable.
struct Store {
    std::mutex lock;
    ClassList classes[kClassCount];
    size_t bytes = 0;
    uint64_t clock = 0;
};

Store& store() {
    static Store* instance = new Store();
    return *instance;
}

bool kept(size_t size) { return size >= kCachedBlockMin && size <= kCachedBlockMax; }

// The class of a capacity that blockCapacity gave: 4, 5, 6 or 7 quarters
// of its power of two.
size_t classIndex(size_t capacity) {
    unsigned shift = std::bit_width(capacity) - 1;
    return (shift - kMinShift) * 4 + (capacity >> (shift - 2)) - 4;
}

// The capacity of the blocks of class `index`.
size_t blockClassCapacity(size_t index) {
    size_t shift = kMinShift + index / 4;
    return (size_t{4} + index % 4) << (shift - 2);
}

}  // namespace

size_t blockCapacity(size_t size) {
    if (!kept(size)) return size;
    unsigned shift = std::bit_width(size) - 1;
    size_t quarter = size_t{1} << (shift - 2);
    return (size + quarter - 1) & ~(quarter - 1);
}

namespace {

KeptBlock* popNewest(ClassList& list) {
    KeptBlock* block = list.newest;
    if (!block) return nullptr;
    list.newest = block->older;
    if (list.newest)
        list.newest->newer = nullptr;
    else
        list.oldest = nullptr;
    return block;
}

KeptBlock* popOldest(ClassList& list) {
    KeptBlock* block = list.oldest;
    if (!block) return nullptr;
    list.oldest = block->newer;
    if (list.oldest)
        list.oldest->older = nullptr;
    else
        list.newest = nullptr;
    return block;
}

void pushNewest(ClassList& list, KeptBlock* block, uint64_t stamp) {
    block->stamp = stamp;
    block->newer = nullptr;
    block->older = list.newest;
    if (list.newest)
        list.newest->newer = block;
    else
        list.oldest = block;
    list.newest = block;
}

// The class whose oldest block is the oldest of all, or kClassCount when
// nothing is kept.
size_t classOfOldest(const Store& s) {
    size_t found = kClassCount;
    for (size_t i = 0; i < kClassCount; i++) {
        const KeptBlock* oldest = s.classes[i].oldest;
        if (oldest && (found == kClassCount || oldest->stamp < s.classes[found].oldest->stamp)) found = i;
    }
    return found;
}

// New memory for a block of `size` bytes. Up to glibc's largest dynamic
// mmap threshold (32 MiB on 64-bit), malloc serves large blocks from heap
// memory it keeps after earlier frees, whose pages are already faulted in.
// Measured here over 40 rounds of 16 MiB outputs (a compression and a
// decompression each), the slowest round took 10 ms a pair that way,
// against 95 ms with blocks aligned and advised to huge pages, which the
// kernel must find and zero afresh. Above that threshold malloc maps every
// block anew and each 4 KiB page faults on first touch, so such blocks are
// aligned to and rounded up to 2 MiB and asked to be backed by huge pages
// where the system allows them.
uint8_t* freshBlock(size_t size) {
    if (size <= kCachedBlockMax) return static_cast<uint8_t*>(std::malloc(size));
    size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, rounded);
    // Only advice: without huge pages the block works all the same.
    if (block) ::madvise(block, rounded, MADV_HUGEPAGE);
    return static_cast<uint8_t*>(block);
}

// Frees a chain linked through `newer`, outside the lock.
void freeChain(KeptBlock* chain) {
    while (chain) {
        KeptBlock* next = chain->newer;
        std::free(chain);
        chain = next;
    }
}

}  // namespace

uint8_t* takeBlock(size_t size, size_t* capacity) {
    *capacity = 0;
    if (size == 0) return nullptr;
    size_t room = blockCapacity(size);
    if (kept(room)) {
        Store& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        if (KeptBlock* block = popNewest(s.classes[classIndex(room)])) {
            s.bytes -= room;
            *capacity = room;
            return reinterpret_cast<uint8_t*>(block);
        }
    }
    uint8_t* block = freshBlock(room);
    if (block) *capacity = room;
    return block;
}

void giveBackBlock(uint8_t* block, size_t capacity) {
    if (!block) return;
    // Only capacities that blockCapacity hands out have a class.
    if (!kept(capacity) || blockCapacity(capacity) != capacity) {
        std::free(block);
        return;
    }
    KeptBlock* evicted = nullptr;
    {
        Store& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        // Older blocks make room for this one: the sizes in use now are the
        // likeliest to be asked for next.
        while (s.bytes + capacity > kCachedBytesMax) {
            size_t index = classOfOldest(s);
            if (index == kClassCount) break;
            KeptBlock* old = popOldest(s.classes[index]);
            s.bytes -= blockClassCapacity(index);
            old->newer = evicted;
            evicted = old;
        }
        pushNewest(s.classes[classIndex(capacity)], reinterpret_cast<KeptBlock*>(block), ++s.clock);
        s.bytes += capacity;
    }
    freeChain(evicted);
}

size_t releaseKeptBlocks() {
    KeptBlock* chain = nullptr;
    size_t released = 0;
    {
        Store& s = store();
        std::lock_guard<std::mutex> guard(s.lock);
        for (ClassList& list : s.classes) {
            while (KeptBlock* block = popOldest(list)) {
                block->newer = chain;
                chain = block;
            }
        }
        released = s.bytes;
        s.bytes = 0;
    }
    // Freed outside the lock: other threads need not wait on free().
    freeChain(chain);
    return released;
}

size_t keptBlockBytes() {
    Store& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.bytes;
}

}  // namespace velmor

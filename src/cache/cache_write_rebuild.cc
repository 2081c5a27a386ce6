// Carrying entries over to an image rebuilt for a changed file list.
#include <cstring>

#include "cache_open_plan.h"
#include "cache_write_tasks.h"

namespace velmor {

// Walks the old and new path lists in step, like a merge, and copies the 48-byte entry of each
// path found in both, so known hashes survive a changed file list. Both lists must be sorted in
// comparePaths order, or matches are missed. Returns the number carried; new entries without a
// match are left untouched.
uint32_t carryEntriesOver(const uint8_t* oldImage, const ImageLayout& oldLayout, uint8_t* newImage,
                          const ImageLayout& newLayout) {
    const uint32_t oldCount = oldLayout.entryCount;
    const uint32_t newCount = newLayout.entryCount;
    // The first end offsets are loaded before the loop, so each table needs at least one element.
    if (oldCount == 0 || newCount == 0) return 0;
    const uint8_t* oldEnds = oldImage + oldLayout.pathEnds;
    const uint8_t* oldText = oldImage + oldLayout.pathText;
    const uint8_t* oldEntries = oldImage + oldLayout.entries;
    const uint8_t* newEnds = newImage + newLayout.pathEnds;
    const uint8_t* newText = newImage + newLayout.pathText;
    uint8_t* newEntries = newImage + newLayout.entries;

    uint32_t carried = 0;
    uint32_t m = 0;
    uint32_t i = 0;
    uint32_t oldStart = 0;
    uint32_t newStart = 0;
    uint32_t oldEnd = load32(oldEnds);
    uint32_t newEnd = load32(newEnds);
    for (;;) {
        // Both ends are checked before either path is looked at: the old
        // image may be memory the caller changes.
        if (oldEnd < oldStart || oldEnd > oldLayout.pathBytes) break;
        if (newEnd < newStart || newEnd > newLayout.pathBytes) break;
        // With old a, c and new b, c: a sorts before b, so old advances; c sorts after b, so new
        // advances; then c matches and is carried.
        int order = comparePaths(oldText + oldStart, oldEnd - oldStart, newText + newStart, newEnd - newStart);
        bool advanceOld = order <= 0;
        bool advanceNew = order >= 0;
        if (order == 0) {
            uint8_t* to = newEntries + kEntrySize * i;
            std::memcpy(to, oldEntries + kEntrySize * m, kEntrySize);
            // Pending replaces the old flags, even verified, so the refresh stats the file again
            // and rehashes only if its identity moved.
            store64(to, (load64(to) & kInoMask) | kFlagPending);
            carried++;
        }
        if (advanceOld) {
            if (++m == oldCount) break;
            oldStart = oldEnd;
            oldEnd = load32(oldEnds + 4ull * m);
        }
        if (advanceNew) {
            if (++i == newCount) break;
            newStart = newEnd;
            newEnd = load32(newEnds + 4ull * i);
        }
    }
    return carried;
}

}  // namespace velmor

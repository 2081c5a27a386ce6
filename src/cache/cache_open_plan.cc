/*
 * Prepares the inputs of a scan using only the bytes and integers passed in. The hint functions
 * share one order, comparePaths: splitHintPaths yields pieces that point into the hint, sortPaths
 * must order them, and only then can containsPath search them. planScan sizes the work, and
 * buildPathPrefix fills the fixed start of a job's path buffer.
 */
#include "cache_open_plan.h"

#include <algorithm>
#include <cstring>

namespace velmor {

int comparePaths(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength) {
    size_t common = std::min(aLength, bLength);
    // memcmp must not get a null pointer even for zero bytes, so an empty path skips it.
    int c = common ? std::memcmp(a, b, common) : 0;
    if (c != 0) return c;
    return aLength < bLength ? -1 : aLength > bLength ? 1 : 0;
}

size_t splitHintPaths(const uint8_t* hint, size_t length, size_t capacity, PathRef* out) {
    size_t count = 0;
    size_t pos = 0;
    while (pos < length && count < capacity) {
        const void* nul = std::memchr(hint + pos, 0, length - pos);
        size_t end = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - hint) : length;
        if (end > pos) {
            size_t piece = end - pos;
            out[count++] = PathRef{hint + pos, piece > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(piece)};
        }
        pos = end + 1;
    }
    return count;
}

void sortPaths(PathRef* paths, size_t count) {
    std::sort(paths, paths + count,
              [](const PathRef& a, const PathRef& b) { return comparePaths(a.data, a.length, b.data, b.length) < 0; });
}

bool containsPath(const PathRef* paths, size_t count, const uint8_t* path, size_t length) {
    size_t lo = 0;
    size_t hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (comparePaths(paths[mid].data, paths[mid].length, path, length) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < count && comparePaths(paths[lo].data, paths[lo].length, path, length) == 0;
}

ScanPlan planScan(uint32_t items, int lanes) {
    int jobs = lanes < 1 ? 1 : lanes;
    // For 10 items and 4 lanes, 10 / 32 gives 0, raised to 4; ceil(10 / 4) is 3 chunks, so jobs
    // drops to 3.
    uint32_t chunk = static_cast<uint32_t>(uint64_t(items) / (uint64_t(jobs) * 8));
    chunk = std::clamp<uint32_t>(chunk, 4, 64);
    uint64_t needed = (uint64_t(items) + chunk - 1) / chunk;
    if (needed < uint64_t(jobs)) jobs = static_cast<int>(needed);
    // Zero items need zero chunks, which would leave no job.
    if (jobs < 1) jobs = 1;
    return ScanPlan{jobs, chunk};
}

void buildPathPrefix(const uint8_t* root, size_t rootLength, char* buffer, size_t* prefixLength, size_t* room) {
    if (rootLength == 0) {
        buffer[0] = '/';
        *prefixLength = 1;
        *room = kPathBufferSize - 2;
        return;
    }
    size_t length = rootLength;
    if (root[length - 1] == '/') length--;
    // A root that had to be cut names a different directory, so room becomes 0 and examineEntry
    // refuses any non-empty path under it.
    const bool tooLong = length >= kPathBufferSize - 2;
    if (length > kPathBufferSize - 2) length = kPathBufferSize - 2;
    std::memcpy(buffer, root, length);
    buffer[length] = '/';
    *prefixLength = length + 1;
    *room = tooLong ? 0 : kPathBufferSize - 1 - *prefixLength;
}

}  // namespace velmor

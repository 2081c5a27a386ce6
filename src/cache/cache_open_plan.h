// Planning helpers of the open and its revalidation, in plain C++ over
// bytes: the changed-paths hint (split, sorted, searched), the job count and
// chunk size of a scan, and the path prefix that scan jobs build from the
// root path.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache_format.h"

namespace velmor {

/// A path inside some caller-owned bytes.
struct PathRef {
    const uint8_t* data;
    uint32_t length;
};

/// Byte-wise order of two paths: the common prefix compared as unsigned
/// bytes, a proper prefix first. Negative, zero or positive like memcmp.
int comparePaths(const uint8_t* a, size_t aLength, const uint8_t* b, size_t bLength);

/// Splits the `length` bytes at `hint` at NUL bytes into at most `capacity`
/// paths, skipping empty pieces; a last piece without a NUL counts. Writes
/// them to `out` (room for `capacity`) and returns the count. Pieces longer
/// than 4 GiB cannot occur (length is at most what a typed array holds, and
/// such a piece is cut to UINT32_MAX, which no entry path can equal).
size_t splitHintPaths(const uint8_t* hint, size_t length, size_t capacity, PathRef* out);

/// Sorts paths ascending by comparePaths. No allocation.
void sortPaths(PathRef* paths, size_t count);

/// True when the sorted `paths` hold the `length` bytes at `path` (binary
/// search, lower bound).
bool containsPath(const PathRef* paths, size_t count, const uint8_t* path, size_t length);

/// Job count and chunk size of a scan over `items` work-list positions,
/// starting from `lanes` jobs (the pool's laneCount for the scan): chunk =
/// items / (8 x lanes), raised to 4 and capped at 64; the job count is lowered
/// to ceil(items / chunk) when that is smaller, and is at least 1.
struct ScanPlan {
    int jobs;
    uint32_t chunk;
};
ScanPlan planScan(uint32_t items, int lanes);

/// Builds a scan job's path prefix from a root path of `rootLength` bytes
/// into `buffer` (kPathBufferSize bytes): "/" for an empty root; otherwise
/// the root without one trailing '/', cut to 4094 bytes, and a '/'. Sets
/// `*prefixLength` and `*room`, the longest entry path that still fits with
/// its NUL (0 when the root is 4094 bytes or longer).
void buildPathPrefix(const uint8_t* root, size_t rootLength, char* buffer, size_t* prefixLength, size_t* room);

}  // namespace velmor

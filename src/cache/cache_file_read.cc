#include "cache_file_read.h"

#include <errno.h>

#include "../hash/xxh.h"

namespace velmor {

namespace {

/// Reads up to `want` bytes into `buffer`, as many reads as it takes.
/// Returns the count read (short only at end of file), or -1 when a read
/// failed.
ssize_t readFully(int fd, uint8_t* buffer, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = readRetry(fd, buffer + got, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

Hash128 toHash(XXH128_hash_t h) { return Hash128{h.low64, h.high64}; }

/// The buffer holds a full first block: hash it and the rest of the file
/// as a stream.
Hash128 streamRest(int fd, uint8_t* buffer) {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    XXH3_128bits_update(&state, buffer, kReadBlockSize);
    for (;;) {
        ssize_t n = readRetry(fd, buffer, kReadBlockSize);
        if (n < 0) return Hash128{};
        if (n == 0) break;
        XXH3_128bits_update(&state, buffer, static_cast<size_t>(n));
    }
    return toHash(XXH3_128bits_digest(&state));
}

}  // namespace

int statEntry(int dirFd, const char* relative, const char* full, struct stat* st) {
    int rc;
    do {
        rc = dirFd >= 0 ? ::fstatat(dirFd, relative, st, 0) : ::stat(full, st);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

Hash128 hashFileContents(int fd, uint64_t statSize, uint8_t* buffer) {
    if (statSize > kReadBlockSize) return hashFileToEnd(fd, buffer);
    ssize_t got = readFully(fd, buffer, static_cast<size_t>(statSize));
    if (got < 0) return Hash128{};
    return hashBytes(buffer, static_cast<size_t>(got));
}

Hash128 hashFileToEnd(int fd, uint8_t* buffer) {
    ssize_t got = readFully(fd, buffer, kReadBlockSize);
    if (got < 0) return Hash128{};
    if (static_cast<size_t>(got) < kReadBlockSize) return hashBytes(buffer, static_cast<size_t>(got));
    return streamRest(fd, buffer);
}

}  // namespace velmor

#include "cache_file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace velmor {

namespace {

int openRetrying(int dirFd, const char* path, int flags) {
    int fd;
    do {
        fd = ::openat(dirFd, path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Reads up to `want` bytes into `buffer`, as many reads as it takes.
/// Returns the count read; `*failed` is set when a read failed (other than
/// EINTR) before `want` bytes or end of file.
size_t readFully(int fd, uint8_t* buffer, size_t want, bool* failed) {
    size_t got = 0;
    *failed = false;
    while (got < want) {
        ssize_t n = ::read(fd, buffer + got, want - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            *failed = true;
            break;
        }
    }
    return got;
}

Hash128 toHash(XXH128_hash_t h) { return Hash128{h.low64, h.high64}; }

/// The buffer holds a full first block: hash it and the rest of the file
/// as a stream.
Hash128 streamRest(int fd, uint8_t* buffer) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    XXH3_128bits_update(&state, buffer, kReadBlockSize);
    for (;;) {
        ssize_t n = ::read(fd, buffer, kReadBlockSize);
        if (n > 0) {
            XXH3_128bits_update(&state, buffer, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return Hash128{};
        }
    }
    return toHash(XXH3_128bits_digest(&state));
}

}  // namespace

int openForRead(int dirFd, const char* path) {
    int fd = openRetrying(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openRetrying(dirFd, path, O_RDONLY | O_CLOEXEC);
    return fd;
}

Hash128 hashFileContents(int fd, uint64_t statSize, uint8_t* buffer) {
    if (statSize > kReadBlockSize) return hashFileToEnd(fd, buffer);
    bool failed = false;
    size_t got = readFully(fd, buffer, static_cast<size_t>(statSize), &failed);
    if (failed && got == 0) return Hash128{};
    return hashBytes(buffer, got);
}

Hash128 hashFileToEnd(int fd, uint8_t* buffer) {
    bool failed = false;
    size_t got = readFully(fd, buffer, kReadBlockSize, &failed);
    if (failed && got == 0) return Hash128{};
    if (got < kReadBlockSize) return hashBytes(buffer, got);
    return streamRest(fd, buffer);
}

}  // namespace velmor

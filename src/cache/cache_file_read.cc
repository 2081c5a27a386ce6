#include "cache_file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "../hash/xxh.h"

namespace velmor {

namespace {

/// Reads up to `want` bytes into `buffer`, as many reads as it takes, asking
/// `stop` before each. Returns the count read (short only at end of file),
/// -1 when a read failed, or -2 when stopped.
ssize_t readFully(int fd, uint8_t* buffer, size_t want, const ReadStop& stop) {
    size_t got = 0;
    while (got < want) {
        if (stop()) return -2;
        ssize_t n = readRetry(fd, buffer + got, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

FileHashResult outcomeOf(ssize_t got) {
    FileHashResult r;
    r.stopped = got == -2;
    return r;
}

/// The buffer holds a full first block: hash it and the rest of the file
/// as a stream.
FileHashResult streamRest(int fd, uint8_t* buffer, const ReadStop& stop) {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    XXH3_128bits_update(&state, buffer, kReadBlockSize);
    for (;;) {
        // Once per block: a file that never ends (or is very long) must not
        // keep a cancelled task or a teardown waiting.
        if (stop()) return outcomeOf(-2);
        ssize_t n = readRetry(fd, buffer, kReadBlockSize);
        if (n < 0) return outcomeOf(-1);
        if (n == 0) break;
        XXH3_128bits_update(&state, buffer, static_cast<size_t>(n));
    }
    XXH128_hash_t h = XXH3_128bits_digest(&state);
    return FileHashResult{Hash128{h.low64, h.high64}, false};
}

int openOnce(int dirFd, const char* relative, const char* full, int flags) {
    int fd;
    do {
        fd = dirFd >= 0 ? ::openat(dirFd, relative, flags) : ::open(full, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int statEntry(int dirFd, const char* relative, const char* full, struct stat* st) {
    int rc;
    do {
        rc = dirFd >= 0 ? ::fstatat(dirFd, relative, st, 0) : ::stat(full, st);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int openRegularEntry(int dirFd, const char* relative, const char* full, struct stat* st, bool* opened) {
    if (opened) *opened = false;
    // O_NONBLOCK only matters for what is refused below: reads of a regular
    // file ignore it.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = openOnce(dirFd, relative, full, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openOnce(dirFd, relative, full, flags);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::fstat(fd, st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    if (opened) *opened = true;
    if (!S_ISREG(st->st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

FileHashResult hashFileContents(int fd, uint64_t statSize, uint8_t* buffer, const ReadStop& stop) {
    if (statSize > kReadBlockSize) return hashFileToEnd(fd, buffer, stop);
    ssize_t got = readFully(fd, buffer, static_cast<size_t>(statSize), stop);
    if (got < 0) return outcomeOf(got);
    return FileHashResult{hashBytes(buffer, static_cast<size_t>(got)), false};
}

FileHashResult hashFileToEnd(int fd, uint8_t* buffer, const ReadStop& stop) {
    ssize_t got = readFully(fd, buffer, kReadBlockSize, stop);
    if (got < 0) return outcomeOf(got);
    if (static_cast<size_t>(got) < kReadBlockSize)
        return FileHashResult{hashBytes(buffer, static_cast<size_t>(got)), false};
    return streamRest(fd, buffer, stop);
}

}  // namespace velmor

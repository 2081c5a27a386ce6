#include "file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "digest128.h"

namespace velmor {

int openForReadAt(int dirFd, const char* path) {
    int fd;
    do {
        fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOATIME);
    } while (fd < 0 && errno == EINTR);
    // O_NOATIME is refused with EPERM for files the caller does not own.
    if (fd < 0 && errno == EPERM) {
        do {
            fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

int openForRead(const char* path) { return openForReadAt(AT_FDCWD, path); }

int openForRead(const char* path, size_t length) {
    if (std::memchr(path, 0, length)) {
        errno = ENOENT;
        return -1;
    }
    return openForRead(path);
}

ssize_t readRetry(int fd, void* buffer, size_t length) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

FileStatus digestOpenFile(int fd, uint8_t* buffer, uint8_t* digest) {
    size_t filled = 0;
    while (filled < kReadBlockSize) {
        ssize_t got = readRetry(fd, buffer + filled, kReadBlockSize - filled);
        // A failure after some bytes is still a failure: the bytes so far are
        // not the file, and their digest must never pass for its digest.
        if (got < 0) return FileStatus::readError;
        if (got == 0) {
            digestBytes(buffer, filled, digest);
            return FileStatus::ok;
        }
        filled += static_cast<size_t>(got);
    }
    posix_fadvise(fd, kReadBlockSize, 0, POSIX_FADV_SEQUENTIAL);
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    XXH3_128bits_update(&state, buffer, kReadBlockSize);
    for (;;) {
        ssize_t got = readRetry(fd, buffer, kReadBlockSize);
        if (got < 0) return FileStatus::readError;
        if (got == 0) break;
        XXH3_128bits_update(&state, buffer, static_cast<size_t>(got));
    }
    writeDigest128(digest, XXH3_128bits_digest(&state));
    return FileStatus::ok;
}

FileStatus digestPath(const char* path, size_t length, uint8_t* buffer, uint8_t* digest) {
    int fd = openForRead(path, length);
    if (fd < 0) return FileStatus::cannotOpen;
    FileStatus status = digestOpenFile(fd, buffer, digest);
    closeFile(fd);
    return status;
}

FileStatus addOpenFile(int fd, XXH3_state_t* state, uint8_t* buffer, bool fadvise) {
    bool first = true;
    for (;;) {
        ssize_t got = readRetry(fd, buffer, kReadBlockSize);
        if (got < 0) return FileStatus::readError;
        if (got == 0) return FileStatus::ok;
        // A full first block means a file worth reading ahead.
        if (first && fadvise && static_cast<size_t>(got) == kReadBlockSize)
            posix_fadvise(fd, kReadBlockSize, 0, POSIX_FADV_SEQUENTIAL);
        first = false;
        XXH3_128bits_update(state, buffer, static_cast<size_t>(got));
    }
}

}  // namespace velmor

#include "posix_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>

namespace velmor {

namespace {

int openWithRule(int dirFd, const char* path, int extraFlags) {
    int fd;
    do {
        fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | O_NOATIME | extraFlags);
    } while (fd < 0 && errno == EINTR);
    // O_NOATIME is refused with EPERM for files the caller does not own.
    if (fd < 0 && errno == EPERM) {
        do {
            fd = ::openat(dirFd, path, O_RDONLY | O_CLOEXEC | extraFlags);
        } while (fd < 0 && errno == EINTR);
    }
    return fd;
}

// The checks that need no system call: a path must fit the kernel's limit
// and may not hold a NUL byte.
bool usablePath(const char* path, size_t length) {
    if (length >= kPathCapacity) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (std::memchr(path, 0, length)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

}  // namespace

int openForRead(const char* path) { return openWithRule(AT_FDCWD, path, 0); }

int openForRead(const char* path, size_t length) {
    if (!usablePath(path, length)) return -1;
    return openWithRule(AT_FDCWD, path, 0);
}

int openRegularAt(int dirFd, const char* path, size_t length, struct stat* st) {
    if (!usablePath(path, length)) return -1;
    int fd = openWithRule(dirFd, path, O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat local;
    struct stat* info = st ? st : &local;
    if (fstatRetry(fd, info) != 0) {
        int saved = errno;
        closeFile(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(info->st_mode)) {
        closeFile(fd);
        return kNotRegularFile;
    }
    return fd;
}

int openSource(const char* path, size_t length, FileSource* source) {
    source->fd = -1;
    source->pollable = false;
    if (!usablePath(path, length)) return -1;
    int fd = openWithRule(AT_FDCWD, path, O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info;
    if (fstatRetry(fd, &info) != 0) {
        int saved = errno;
        closeFile(fd);
        errno = saved;
        return -1;
    }
    // Regular files (and directories, whose reads fail at once) ignore
    // O_NONBLOCK; everything else is read through poll.
    source->fd = fd;
    source->pollable = !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
    return fd;
}

ssize_t readRetry(int fd, void* buffer, size_t length) {
    ssize_t got;
    do {
        got = ::read(fd, buffer, length);
    } while (got < 0 && errno == EINTR);
    return got;
}

ssize_t readFull(int fd, uint8_t* buffer, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = readRetry(fd, buffer + got, want - got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ReadStatus readFull(const FileSource& source, uint8_t* buffer, size_t want, size_t* got) {
    *got = 0;
    if (source.stop.stopped()) return ReadStatus::stopped;
    size_t done = 0;
    while (done < want) {
        if (source.pollable) {
            // A FIFO opened without blocking reads as empty until a writer
            // comes; poll waits for bytes or for a writer that came and left
            // (POLLHUP, after which a read sees end of file), a while at a
            // time, so that a stop is seen even when nothing arrives.
            struct pollfd entry = {source.fd, POLLIN, 0};
            int ready = ::poll(&entry, 1, kPollIntervalMs);
            if (ready < 0 && errno != EINTR) {
                *got = done;
                return ReadStatus::error;
            }
            if (ready <= 0) {
                if (source.stop.stopped()) {
                    *got = done;
                    return ReadStatus::stopped;
                }
                continue;
            }
        }
        ssize_t n = readRetry(source.fd, buffer + done, want - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        if (source.pollable && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        *got = done;
        return ReadStatus::error;
    }
    *got = done;
    return ReadStatus::ok;
}

int fstatRetry(int fd, struct stat* st) {
    int rc;
    do {
        rc = ::fstat(fd, st);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int statRetry(int dirFd, const char* path, struct stat* st) {
    int rc;
    do {
        rc = ::fstatat(dirFd, path, st, 0);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

int openDirectory(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// Read-write, created with mode 0666 (less the umask) when missing.
int openReadWrite(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int makeParentDirs(const char* path, size_t length) {
    if (length > 4095) return -1;
    char buffer[4096];
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    for (size_t i = 1; i < length; i++) {
        if (buffer[i] != '/') continue;
        buffer[i] = '\0';
        int rc = ::mkdir(buffer, 0777);
        buffer[i] = '/';
        if (rc != 0 && errno != EEXIST) return -1;
    }
    if (::mkdir(buffer, 0777) != 0 && errno != EEXIST) return -1;
    return 0;
}

int openOrCreate(const char* path) {
    int fd = openReadWrite(path);
    if (fd >= 0 || errno != ENOENT) return fd;
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return -1;
    if (makeParentDirs(path, static_cast<size_t>(slash - path)) != 0) return -1;
    return openReadWrite(path);
}

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace velmor

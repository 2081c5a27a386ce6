#include "lz4_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../runtime/posix_file.h"
#include "block_cache.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// Owns one descriptor and closes it when the step ends, whatever the outcome.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd_(fd) {}
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor() { closeFile(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// Owns a block from takeBlock while a file is read into it.
struct ReadBuffer {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    ~ReadBuffer() { giveBackBlock(data, capacity); }

    // Moves the first `used` bytes to a block of at least `size` bytes.
    bool grow(size_t size, size_t used) {
        size_t newCapacity = 0;
        uint8_t* larger = takeBlock(size, &newCapacity);
        if (!larger) return false;
        if (used > 0) std::memcpy(larger, data, used);
        giveBackBlock(data, capacity);
        data = larger;
        capacity = newCapacity;
        return true;
    }
};

// The first read of a file whose size reads 0: most such files (of /proc
// and sysfs) hold less than this.
constexpr size_t kFirstReadOfUnsized = 64 * 1024;

FileCompressStatus failWith(FileFailure* failure, FileCompressStatus status, int err, const char* syscall) {
    failure->err = err;
    failure->syscall = syscall;
    return status;
}

// Reads `fd` to its end of file into `buffer`, which starts with room for
// the size fstat gave (or kFirstReadOfUnsized). A full buffer is followed
// by a read into a small probe buffer: at the end of file that read gives
// 0 and nothing grows; bytes past the expected size make the buffer grow,
// by doubling, up to `maxSize`. `*total` receives the bytes read.
FileCompressStatus readToEnd(int fd, size_t expected, size_t maxSize, ReadBuffer* buffer, size_t* total,
                             FileFailure* failure) {
    size_t first = expected > 0 ? expected : std::min(kFirstReadOfUnsized, maxSize);
    if (first > 0 && !buffer->grow(first, 0)) return FileCompressStatus::outOfMemoryFile;
    size_t done = 0;
    for (;;) {
        if (done == buffer->capacity) {
            uint8_t probe[4096];
            ssize_t got = readRetry(fd, probe, sizeof probe);
            if (got < 0) return failWith(failure, FileCompressStatus::readError, errno, "read");
            if (got == 0) break;
            size_t needed = done + static_cast<size_t>(got);
            if (needed > maxSize) return FileCompressStatus::tooLarge;
            size_t next = std::min(std::max(buffer->capacity * 2, needed), maxSize);
            if (!buffer->grow(next, done)) return FileCompressStatus::outOfMemoryFile;
            std::memcpy(buffer->data + done, probe, static_cast<size_t>(got));
            done = needed;
            continue;
        }
        ssize_t got = readRetry(fd, buffer->data + done, buffer->capacity - done);
        if (got < 0) return failWith(failure, FileCompressStatus::readError, errno, "read");
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    *total = done;
    return FileCompressStatus::ok;
}

}  // namespace

FileCompressStatus readAndCompressFile(const std::string& path, size_t maxSize, OutputBlock* out,
                                       size_t* uncompressedSize, FileFailure* failure) {
    *out = OutputBlock{};
    *uncompressedSize = 0;
    *failure = FileFailure{};
    // Reading must not change the file, not even its access time. A path
    // holding a NUL byte, or too long to name a file, opens nothing. The
    // open does not block, so a FIFO without a writer never holds the pool
    // thread.
    FileSource source;
    ScopedDescriptor fd(openSource(path.c_str(), path.size(), &source));
    if (fd.get() < 0) return failWith(failure, FileCompressStatus::openFailed, errno, "open");

    struct stat info;
    if (fstatRetry(fd.get(), &info) != 0) return failWith(failure, FileCompressStatus::statFailed, errno, "fstat");
    // A directory opens, and its read fails with the errno that says why.
    // Pipes, sockets and devices are refused before any read: their bytes
    // may never end, or never come.
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return FileCompressStatus::notRegularFile;
    if (info.st_size < 0) return failWith(failure, FileCompressStatus::statFailed, EOVERFLOW, "fstat");
    if (static_cast<uint64_t>(info.st_size) > maxSize) return FileCompressStatus::tooLarge;

    ReadBuffer contents;
    size_t size = 0;
    FileCompressStatus status =
        readToEnd(fd.get(), static_cast<size_t>(info.st_size), maxSize, &contents, &size, failure);
    if (status != FileCompressStatus::ok || size == 0) return status;

    switch (compressToNewBlock(contents.data, size, out)) {
        case BlockStatus::outOfMemory:
            return FileCompressStatus::outOfMemoryOutput;
        case BlockStatus::failed:
            return FileCompressStatus::compressionFailed;
        case BlockStatus::ok:
            break;
    }
    *uncompressedSize = size;
    return FileCompressStatus::ok;
}

namespace {

// Longest chain of symbolic links followed, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;
// Bytes of the target's name kept in the name of its temporary file.
constexpr size_t kTempNamePrefix = 64;
// Names tried for the temporary file before giving up.
constexpr int kTempNameAttempts = 64;

std::atomic<uint64_t> tempCounter{0};

FileWriteStatus failWith(FileFailure* failure, FileWriteStatus status, int err, const char* syscall) {
    failure->err = err;
    failure->syscall = syscall;
    return status;
}

// Follows `target` (NUL-terminated, shorter than kPathCapacity) through
// symbolic links in place, so that it names the file a write through the
// path would reach; `*viaLink` tells whether a link was followed. A path
// that is no link, or that cannot be read as one (missing, a component that
// is no directory), is left as it is: the steps after report its failure.
bool followLinks(char* target, bool* viaLink, FileFailure* failure) {
    *viaLink = false;
    for (int hop = 0; hop <= kMaxLinkHops; hop++) {
        char link[kPathCapacity];
        ssize_t got = ::readlink(target, link, sizeof link);
        if (got < 0) return true;
        if (hop == kMaxLinkHops) {
            failure->err = ELOOP;
            failure->syscall = "open";
            return false;
        }
        size_t linkLength = static_cast<size_t>(got);
        // A relative link is resolved against the directory of the link.
        const char* slash = link[0] == '/' ? nullptr : std::strrchr(target, '/');
        size_t keep = slash ? static_cast<size_t>(slash - target) + 1 : 0;
        if (linkLength >= sizeof link || keep + linkLength >= kPathCapacity) {
            failure->err = ENAMETOOLONG;
            failure->syscall = "open";
            return false;
        }
        std::memcpy(target + keep, link, linkLength);
        target[keep + linkLength] = '\0';
        *viaLink = true;
    }
    return true;
}

// Writes "." + up to kTempNamePrefix bytes of `base` (cut before a UTF-8
// continuation byte) + ".tmp-<pid>-<n>" into `name` (NAME_MAX + 1 bytes).
void makeTempName(const char* base, char* name, size_t room) {
    size_t keep = std::min(std::strlen(base), kTempNamePrefix);
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) keep--;
    uint64_t n = tempCounter.fetch_add(1, std::memory_order_relaxed);
    std::snprintf(name, room, ".%.*s.tmp-%ld-%llx", static_cast<int>(keep), base, static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(n));
}

}  // namespace

FileWriteStatus replaceFile(const std::string& path, const uint8_t* data, size_t size, FileFailure* failure) {
    *failure = FileFailure{};
    // A string from JavaScript may hold a NUL byte; the system would then
    // see a shorter, different path, so such a path names no file.
    if (path.empty() || path.find('\0') != std::string::npos)
        return failWith(failure, FileWriteStatus::openFailed, ENOENT, "open");
    if (path.size() >= kPathCapacity) return failWith(failure, FileWriteStatus::openFailed, ENAMETOOLONG, "open");

    char target[kPathCapacity];
    std::memcpy(target, path.c_str(), path.size() + 1);
    bool viaLink = false;
    if (!followLinks(target, &viaLink, failure)) return FileWriteStatus::openFailed;

    // The directory is opened once and the temporary file made, renamed and
    // removed relative to it, so a deep path does not grow past the kernel's
    // limit by the temporary name, and both names stay in one directory.
    char* slash = std::strrchr(target, '/');
    const char* base = slash ? slash + 1 : target;
    if (*base == '\0') return failWith(failure, FileWriteStatus::openFailed, EISDIR, "open");
    char dirPath[kPathCapacity];
    if (!slash) {
        std::strcpy(dirPath, ".");
    } else if (slash == target) {
        std::strcpy(dirPath, "/");
    } else {
        size_t length = static_cast<size_t>(slash - target);
        std::memcpy(dirPath, target, length);
        dirPath[length] = '\0';
    }
    int dirFd = openDirectory(dirPath);
    // Missing directories are made for the path as given, never for the
    // target of a link (its directories are the link's owner's business).
    if (dirFd < 0 && errno == ENOENT && !viaLink && slash && slash != target) {
        if (makeParentDirs(target, static_cast<size_t>(slash - target)) != 0)
            return failWith(failure, FileWriteStatus::openFailed, errno ? errno : ENAMETOOLONG, "mkdir");
        dirFd = openDirectory(dirPath);
    }
    if (dirFd < 0) return failWith(failure, FileWriteStatus::openFailed, errno, "open");
    ScopedDescriptor dir(dirFd);

    struct stat existing;
    bool exists = false;
    int rc;
    do {
        rc = ::fstatat(dirFd, base, &existing, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        if (S_ISDIR(existing.st_mode)) return failWith(failure, FileWriteStatus::openFailed, EISDIR, "open");
        // Renaming over a pipe or a device would replace the node itself.
        if (!S_ISREG(existing.st_mode)) return FileWriteStatus::notRegularFile;
        exists = true;
    } else if (errno != ENOENT) {
        return failWith(failure, FileWriteStatus::openFailed, errno, "stat");
    }

    char tempName[256];
    int out = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && out < 0; attempt++) {
        makeTempName(base, tempName, sizeof tempName);
        do {
            out = ::openat(dirFd, tempName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        } while (out < 0 && errno == EINTR);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) return failWith(failure, FileWriteStatus::openFailed, errno, "open");

    FileWriteStatus status = FileWriteStatus::ok;
    if (exists) {
        // The new file takes the old one's owner where allowed, and its
        // permission bits; neither is worth failing the write for.
        if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
            ::fchown(out, existing.st_uid, existing.st_gid) != 0) {
        }
        if (::fchmod(out, existing.st_mode & 07777) != 0) {
        }
    }
    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(out, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            status = failWith(failure, FileWriteStatus::writeError, put < 0 ? errno : EIO, "write");
            break;
        }
        done += static_cast<size_t>(put);
    }
    // Some file systems report a failed write only when the file is closed.
    if (::close(out) != 0 && errno != EINTR && status == FileWriteStatus::ok)
        status = failWith(failure, FileWriteStatus::writeError, errno, "close");
    if (status == FileWriteStatus::ok && ::renameat(dirFd, tempName, dirFd, base) != 0)
        status = failWith(failure, FileWriteStatus::renameFailed, errno, "rename");
    if (status != FileWriteStatus::ok) ::unlinkat(dirFd, tempName, 0);
    return status;
}

}  // namespace velmor

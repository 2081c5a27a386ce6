#include "cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstring>

namespace velmor {

namespace {

int flockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

/// Length of a NUL-terminated path, or 4096 when it has none in range.
size_t boundedLength(const char* path) { return ::strnlen(path, 4096); }

/// How often one lock call starts again on a cache file that was replaced
/// while it waited. Each round needs a complete write by someone else, so
/// this bound is only reached by a path that something outside the lock
/// protocol keeps replacing.
constexpr int kMaxLockRounds = 1000;

int64_t monotonicNs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + int64_t(now.tv_nsec);
}

/// Whole milliseconds since `startNs`: never more than have really passed,
/// so a wait never ends before its limit.
int64_t msSince(int64_t startNs) { return (monotonicNs() - startNs) / 1000000; }

/// Opens the cache file only to probe its lock. A cache file is a regular
/// file: anything else (a FIFO would block a plain read-only open until a
/// writer came) counts as no file. Returns the descriptor or a negative
/// value.
int openToProbe(const char* path) { return openRegular(path, boundedLength(path)); }

}  // namespace

void sleepMs(int32_t ms) {
    if (ms <= 0) return;
    struct timespec want = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    struct timespec left;
    while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

int pollLock(int fd, int operation, int32_t timeoutMs, const CancelToken* token) {
    if (token && isCancelled(*token)) {
        errno = ECANCELED;
        return -1;
    }
    const int64_t start = monotonicNs();
    int64_t backoff = 1;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (token && isCancelled(*token)) {
            errno = ECANCELED;
            return -1;
        }
        const int64_t elapsed = msSince(start);
        if (elapsed >= timeoutMs) {
            // The last attempt may have ended with EINTR: running out of
            // time is reported as the lock being held, whatever it was.
            errno = EWOULDBLOCK;
            return -1;
        }
        int64_t pause = std::min<int64_t>(backoff, int64_t(timeoutMs) - elapsed);
        if (pause < 1) pause = 1;
        sleepMs(static_cast<int32_t>(pause));
        backoff = std::min<int64_t>(2 * backoff, 25);
    }
}

bool pathNamesFile(const char* path, int fd) {
    struct stat held;
    struct stat named;
    if (fstatRetry(fd, &held) != 0) return false;
    if (::stat(path, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

LockHolder acquireCacheLock(const char* path, int32_t timeoutMs, const CancelToken* token, int* err) {
    int ignored = 0;
    int& failure = err ? *err : ignored;
    failure = 0;
    if (!path || path[0] == '\0') {
        failure = ENOENT;
        return LockHolder();
    }
    if (boundedLength(path) > 4095) {
        failure = ENAMETOOLONG;
        return LockHolder();
    }
    const int64_t limit = timeoutMs > 0 ? timeoutMs : kNoLockLimit;
    const int64_t start = monotonicNs();
    for (int round = 0;; round++) {
        int fd = openOrCreate(path);
        if (fd < 0) {
            failure = errno ? errno : EIO;
            return LockHolder();
        }
        int rc;
        if (timeoutMs == 0) {
            rc = flockRetrying(fd, LOCK_EX | LOCK_NB);
        } else {
            // A wait that starts again on a replaced file keeps the time
            // limit of the whole call.
            const int64_t left = timeoutMs > 0 ? std::max<int64_t>(0, limit - msSince(start)) : limit;
            rc = pollLock(fd, LOCK_EX, static_cast<int32_t>(left), token);
        }
        if (rc != 0) {
            failure = errno ? errno : EIO;
            ::close(fd);
            return LockHolder();
        }
        // The lock is the cache's only while the path still names this file:
        // a writer that held it may have renamed a new cache over it.
        if (pathNamesFile(path, fd)) return LockHolder(fd, true);
        ::close(fd);
        // Every round follows a replacement that happened while this call
        // waited; a path that changes without end is given up on.
        if (round >= kMaxLockRounds) {
            failure = ESTALE;
            return LockHolder();
        }
    }
}

bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelToken* token) {
    if (!path || path[0] == '\0') return true;
    const int64_t limit = timeoutMs > 0 ? timeoutMs : kNoLockLimit;
    const int64_t start = monotonicNs();
    for (int round = 0;; round++) {
        int fd = openToProbe(path);
        if (fd < 0) return true;
        int rc;
        if (timeoutMs == 0) {
            rc = flockRetrying(fd, LOCK_SH | LOCK_NB);
        } else {
            const int64_t left = timeoutMs > 0 ? std::max<int64_t>(0, limit - msSince(start)) : limit;
            rc = pollLock(fd, LOCK_SH, static_cast<int32_t>(left), token);
        }
        // A shared lock on a file that was replaced meanwhile says nothing
        // about the file the path names now.
        const bool current = rc == 0 && pathNamesFile(path, fd);
        // Closing drops the shared lock at once: only an exclusive holder was
        // to be waited for.
        ::close(fd);
        if (rc != 0) return false;
        if (current || round >= kMaxLockRounds) return true;
    }
}

bool isFileLocked(const char* path) {
    if (!path || path[0] == '\0') return false;
    for (int round = 0;; round++) {
        int fd = openToProbe(path);
        if (fd < 0) return false;
        if (flockRetrying(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return true;
        }
        flockRetrying(fd, LOCK_UN);
        const bool current = pathNamesFile(path, fd);
        ::close(fd);
        if (current || round >= kMaxLockRounds) return false;
    }
}

}  // namespace velmor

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
    if (token && isCancelled(*token)) return -1;
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    int64_t backoff = 1;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EWOULDBLOCK && errno != EINTR) return -1;
        if (token && isCancelled(*token)) return -1;
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t elapsed = (int64_t(now.tv_sec) - int64_t(start.tv_sec)) * 1000 +
                          (int64_t(now.tv_nsec) - int64_t(start.tv_nsec)) / 1000000;
        if (elapsed >= timeoutMs) return -1;
        int64_t pause = std::min<int64_t>(backoff, int64_t(timeoutMs) - elapsed);
        if (pause < 1) pause = 1;
        sleepMs(static_cast<int32_t>(pause));
        backoff = std::min<int64_t>(2 * backoff, 25);
    }
}

LockHolder acquireCacheLock(const char* path, int32_t timeoutMs, const CancelToken* token) {
    if (!path || path[0] == '\0' || boundedLength(path) > 4095) return LockHolder();
    int fd = openOrCreate(path);
    if (fd < 0) return LockHolder();
    int rc = timeoutMs == 0 ? flockRetrying(fd, LOCK_EX | LOCK_NB)
                            : pollLock(fd, LOCK_EX, timeoutMs > 0 ? timeoutMs : kNoLockLimit, token);
    if (rc != 0) {
        ::close(fd);
        return LockHolder();
    }
    return LockHolder(fd, true);
}

bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelToken* token) {
    if (!path || path[0] == '\0') return true;
    int fd = openToProbe(path);
    if (fd < 0) return true;
    int rc = timeoutMs == 0 ? flockRetrying(fd, LOCK_SH | LOCK_NB)
                            : pollLock(fd, LOCK_SH, timeoutMs > 0 ? timeoutMs : kNoLockLimit, token);
    // Closing drops the shared lock at once: only an exclusive holder was
    // to be waited for.
    ::close(fd);
    return rc == 0;
}

bool isFileLocked(const char* path) {
    if (!path || path[0] == '\0') return false;
    int fd = openToProbe(path);
    if (fd < 0) return false;
    bool locked = true;
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) {
        flockRetrying(fd, LOCK_UN);
        locked = false;
    }
    ::close(fd);
    return locked;
}

}  // namespace velmor

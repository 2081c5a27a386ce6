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

bool pathNamesFile(const char* path, int fd) {
    struct stat held;
    struct stat named;
    if (fstatRetry(fd, &held) != 0) return false;
    if (::stat(path, &named) != 0) return false;
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

LockStep LockWait::fail(int error, int* err) {
    file_.release();
    *err = error;
    return LockStep::failed;
}

LockStep LockWait::busy(const CancelToken* token, int* err) {
    if (timeoutMs_ == 0) return fail(EWOULDBLOCK, err);
    if (token && isCancelled(*token)) return fail(ECANCELED, err);
    const int64_t limit = timeoutMs_ > 0 ? timeoutMs_ : kNoLockLimit;
    const int64_t elapsed = msSince(startNs_);
    // Running out of time is reported as the lock being held, whatever
    // happened to it since the attempt.
    if (elapsed >= limit) return fail(EWOULDBLOCK, err);
    // Never past the limit: elapsed is below it, so at least 1 ms is left.
    pauseMs_ = static_cast<int32_t>(std::min<int64_t>(backoffMs_, limit - elapsed));
    backoffMs_ = std::min(2 * backoffMs_, kMaxLockPauseMs);
    return LockStep::again;
}

LockStep LockWait::acquire(const char* path, const CancelToken* token, LockHolder* out, int* err) {
    *err = 0;
    if (!path || path[0] == '\0') return fail(ENOENT, err);
    if (boundedLength(path) > 4095) return fail(ENAMETOOLONG, err);
    if (timeoutMs_ != 0 && token && isCancelled(*token)) return fail(ECANCELED, err);
    if (startNs_ < 0) startNs_ = monotonicNs();
    for (;;) {
        if (file_.fd < 0) {
            const int fd = openOrCreate(path);
            if (fd < 0) return fail(errno ? errno : EIO, err);
            file_ = LockHolder(fd, false);
        }
        if (flockRetrying(file_.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fail(errno, err);
            return busy(token, err);
        }
        // The lock is the cache's only while the path still names this file:
        // a writer that held it may have renamed a new cache over it.
        if (pathNamesFile(path, file_.fd)) {
            file_.locked = true;
            *out = std::move(file_);
            return LockStep::done;
        }
        file_.release();
        // Every round follows a replacement that happened while this wait
        // went on; a path that changes without end is given up on.
        if (rounds_++ >= kMaxLockRounds) return fail(ESTALE, err);
    }
}

LockStep LockWait::untilUnlocked(const char* path, const CancelToken* token) {
    int ignored = 0;
    if (!path || path[0] == '\0') return LockStep::done;
    if (timeoutMs_ != 0 && token && isCancelled(*token)) return fail(ECANCELED, &ignored);
    if (startNs_ < 0) startNs_ = monotonicNs();
    for (;;) {
        if (file_.fd < 0) {
            const int fd = openToProbe(path);
            if (fd < 0) return LockStep::done;
            file_ = LockHolder(fd, false);
        }
        if (flockRetrying(file_.fd, LOCK_SH | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return fail(errno, &ignored);
            return busy(token, &ignored);
        }
        // A shared lock on a file that was replaced meanwhile says nothing
        // about the file the path names now. Closing drops the shared lock
        // at once: only an exclusive holder was to be waited for.
        const bool current = pathNamesFile(path, file_.fd);
        file_.release();
        if (current || rounds_++ >= kMaxLockRounds) return LockStep::done;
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

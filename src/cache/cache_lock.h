// The cache lock protocol: opening, locking and waiting on cache files. The
// lock owner (LockHolder) and the cancellation token live in the runtime's
// teardown registry, openOrCreate and makeParentDirs in its file access.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "../runtime/posix_file.h"
#include "../runtime/teardown_registry.h"

namespace velmor {

/// The time limit that stands for "no limit" in the lock waits.
constexpr int32_t kNoLockLimit = 2147483647;

/// Sleeps `ms` milliseconds, sleeping again for the remaining time when a
/// signal interrupts it.
void sleepMs(int32_t ms);

/// Takes a flock lock of `operation` (LOCK_EX or LOCK_SH) on `fd` without
/// ever blocking inside flock: tries, then sleeps 1, 2, 4, 8, 16 and then
/// 25 ms between attempts (the last pause shortened to the time left, but at
/// least 1 ms), until the lock is taken, `timeoutMs` milliseconds have passed
/// on the monotonic clock, or `token` (may be null) is cancelled. A flock
/// error other than EWOULDBLOCK or EINTR fails at once.
/// Returns 0 with the lock held, or -1 with errno set: EWOULDBLOCK when the
/// time ran out, ECANCELED on cancellation, flock's own errno otherwise.
int pollLock(int fd, int operation, int32_t timeoutMs, const CancelToken* token);

/// Whether the NUL-terminated `path` still names the file open on `fd`
/// (same device and inode, the path's symbolic links followed). False when
/// either cannot be stat'ed. A lock won on a descriptor guards the cache
/// only while this holds: a writer replaces the cache file by renaming a
/// new one over it, and whoever waited on the old file must lock the new.
bool pathNamesFile(const char* path, int fd);

/// Opens or creates the cache file at `path` (with its directories) and takes
/// its exclusive lock. timeoutMs 0 makes one attempt without consulting the
/// token; a negative one waits without limit. A lock won on a file that the
/// path no longer names (it was replaced meanwhile) is dropped and the new
/// file is opened and locked, within the same time limit. A null or empty
/// path, or one of more than 4095 bytes, fails without touching the file
/// system.
/// Returns {fd, true} on success; on failure {-1, false} with nothing left
/// open and, when `err` is given, the errno of the call that failed there:
/// EWOULDBLOCK when the lock stayed held by someone else, ECANCELED on
/// cancellation, ENAMETOOLONG or ENOENT for a path refused untouched, or the
/// errno of open, mkdir or flock.
LockHolder acquireCacheLock(const char* path, int32_t timeoutMs, const CancelToken* token, int* err = nullptr);

/// Waits until nobody holds an exclusive lock on the file at `path`, by
/// taking and at once dropping a shared lock on a read-only descriptor
/// (never creating the file). timeoutMs as for acquireCacheLock. A shared
/// lock won on a file the path no longer names is dropped and the wait goes
/// on with the file it names now. Returns true when the shared lock was
/// obtained, when `path` is null or empty, or when the file cannot be
/// opened; false on time limit, cancellation or a flock error.
bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelToken* token);

/// Probes the file at `path` (NUL-terminated) for any flock holder: true
/// when an exclusive non-blocking attempt fails, false when it succeeds (the
/// probe lock is dropped again at once) or the file cannot be opened. A
/// probe that won the lock of a file the path no longer names probes the
/// new file.
bool isFileLocked(const char* path);

}  // namespace velmor

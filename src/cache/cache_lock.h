// The cache lock protocol: opening, locking and waiting on cache files,
// one non-blocking attempt at a time. The lock owner (LockHolder) and the
// cancellation token live in the runtime's teardown registry, openOrCreate
// and makeParentDirs in its file access.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "../runtime/posix_file.h"
#include "../runtime/teardown_registry.h"

namespace velmor {

/// The time limit that stands for "no limit" in the lock waits.
constexpr int32_t kNoLockLimit = 2147483647;

/// The longest pause between two attempts of a lock wait.
constexpr int32_t kMaxLockPauseMs = 25;

/// Whether the NUL-terminated `path` still names the file open on `fd`
/// (same device and inode, the path's symbolic links followed). False when
/// either cannot be stat'ed. A lock won on a descriptor guards the cache
/// only while this holds: a writer replaces the cache file by renaming a
/// new one over it, and whoever waited on the old file must lock the new.
bool pathNamesFile(const char* path, int fd);

/// What one step of a LockWait came to.
enum class LockStep : uint8_t {
    /// The wait is over: the lock is held, or the file is free.
    done,
    /// The wait failed (the step says why).
    failed,
    /// The lock is held elsewhere and time is left: step again after
    /// pauseMs() milliseconds.
    again,
};

/// A wait for a cache file's flock lock, taken one non-blocking attempt at
/// a time so that no thread ever sleeps in it: the caller runs a step and,
/// on LockStep::again, runs the next one after pauseMs() milliseconds (from
/// a timer). The pauses run 1, 2, 4, 8, 16 and then 25 ms, the last one
/// shortened to the time left but at least 1 ms. The time limit counts on
/// the monotonic clock from the first step: 0 makes one attempt without
/// consulting the token, a negative limit waits without end (2,147,483,647
/// ms). Between steps the wait keeps the descriptor it opened, as a wait
/// polling on it would; destroying the wait closes it. One wait serves one
/// kind of step (acquire or untilUnlocked) from start to end, on one thread
/// at a time. Plain C++: no Node-API.
class LockWait {
public:
    explicit LockWait(int32_t timeoutMs = 0) : timeoutMs_(timeoutMs) {}
    LockWait(LockWait&&) = default;
    LockWait& operator=(LockWait&&) = default;

    /// One step of taking the exclusive lock of the cache file at `path`
    /// (NUL-terminated), which is opened, or created with its directories,
    /// at the first step. A lock won on a file that the path no longer
    /// names (it was replaced meanwhile) is dropped and the file it names
    /// now is opened and locked, within the same time limit. A null or
    /// empty path, or one of more than 4095 bytes, fails without touching
    /// the file system. `token` (may be null) is looked at before every
    /// attempt but a limit-0 one and after every attempt that found the lock
    /// busy. Returns done with the lock moved into `*out`; failed with
    /// nothing left open and `*err` set: EWOULDBLOCK when the lock stayed
    /// held by someone else until the time was up (also when it was given
    /// back just after), ECANCELED on cancellation, ENAMETOOLONG or ENOENT
    /// for a path refused untouched, ESTALE for a path replaced without end,
    /// or the errno of open, mkdir or flock; or again.
    LockStep acquire(const char* path, const CancelToken* token, LockHolder* out, int* err);

    /// One step of waiting until nobody holds an exclusive lock on the file
    /// at `path`, by taking and at once dropping a shared lock on a
    /// read-only descriptor (never creating the file). A shared lock won on
    /// a file the path no longer names is dropped and the wait goes on with
    /// the file it names now. Returns done when the shared lock was
    /// obtained, when `path` is null or empty, or when the file cannot be
    /// opened (a file that cannot be opened is not locked); failed on time
    /// limit, cancellation or a flock error; or again.
    LockStep untilUnlocked(const char* path, const CancelToken* token);

    /// The pause before the next step, after a step that returned again.
    int32_t pauseMs() const { return pauseMs_; }

private:
    /// After an attempt that found the lock held elsewhere: failed (with
    /// `*err` and the descriptor closed) when there is no time left or the
    /// token is cancelled, else again with the next pause chosen.
    LockStep busy(const CancelToken* token, int* err);
    /// Closes the descriptor and returns failed with `*err` = `error`.
    LockStep fail(int error, int* err);

    int32_t timeoutMs_;
    int32_t backoffMs_ = 1;
    int32_t pauseMs_ = 0;
    /// Files that were replaced under a won lock so far.
    int32_t rounds_ = 0;
    /// The monotonic time of the first step, -1 before it.
    int64_t startNs_ = -1;
    /// The descriptor the attempts are made on, open but not locked.
    LockHolder file_;
};

/// Probes the file at `path` (NUL-terminated) for any flock holder: true
/// when an exclusive non-blocking attempt fails, false when it succeeds (the
/// probe lock is dropped again at once) or the file cannot be opened. A
/// probe that won the lock of a file the path no longer names probes the
/// new file.
bool isFileLocked(const char* path);

}  // namespace velmor

// Ownership of cache locks and cancellation of cache tasks.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velmor {

/// Opens `path` read-write (O_CREAT, mode 0666, close-on-exec), creating the
/// missing directories above it when the first attempt fails with ENOENT.
/// A path whose only slash is its first character gets no directories.
/// Returns the descriptor, or -1.
int openOrCreate(const char* path);

/// Creates every directory named by the first `length` bytes of `path`,
/// from the top down, each with mode 0777; existing ones are fine.
/// Returns 0, or -1 when one cannot be made or length exceeds 4095.
/// Never reads past `length` bytes of `path`.
int makeParentDirs(const char* path, size_t length);

/// The owner of one locked (or merely opened) cache file descriptor. Closing
/// the descriptor is what gives the flock lock back; the module never calls
/// flock with LOCK_UN on a held cache lock. Move-only.
class LockHolder {
public:
    LockHolder() = default;
    LockHolder(int fd, bool locked) : fd(fd), locked(locked) {}
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    LockHolder(LockHolder&& other) noexcept : fd(other.fd), locked(other.locked) {
        other.fd = -1;
        other.locked = false;
    }
    LockHolder& operator=(LockHolder&& other) noexcept {
        if (this != &other) {
            release();
            fd = other.fd;
            locked = other.locked;
            other.fd = -1;
            other.locked = false;
        }
        return *this;
    }
    ~LockHolder() { release(); }

    /// Clears the locked flag and closes the descriptor, if any.
    void release() {
        locked = false;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    int32_t fd = -1;
    bool locked = false;
};

/// Cancellation state of one live cache task, linked into the environment's
/// cacheTasks list (at the head) while the task exists. Both flags are
/// written on the JavaScript thread and read by pool threads at checkpoints,
/// as relaxed atomics: nothing else is published through them, and a late
/// view only makes the task give up a little later.
struct CancelToken {
    std::atomic<uint8_t> ownFlag{0};
    /// First byte of the state header's cancel field, or null. JavaScript
    /// writes it as plain memory; the module reads and writes it through
    /// atomic_ref.
    uint8_t* externalFlag = nullptr;
    CancelToken* prev = nullptr;
    CancelToken* next = nullptr;
    /// The list head this token is linked into, null once unlinked.
    CancelToken** owner = nullptr;
};

/// True when the token's own flag or the state's cancel byte is set.
inline bool isCancelled(const CancelToken& token) {
    return token.ownFlag.load(std::memory_order_relaxed) != 0 ||
           (token.externalFlag && std::atomic_ref<uint8_t>(*token.externalFlag).load(std::memory_order_relaxed) != 0);
}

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
/// Returns 0 with the lock held, or -1.
int pollLock(int fd, int operation, int32_t timeoutMs, const CancelToken* token);

/// Opens or creates the cache file at `path` (with its directories) and takes
/// its exclusive lock. timeoutMs 0 makes one attempt without consulting the
/// token; a negative one waits without limit. A null or empty path, or one
/// of more than 4095 bytes, fails without touching the file system.
/// Returns {fd, true} on success; on failure {-1, false} with nothing left
/// open.
LockHolder acquireCacheLock(const char* path, int32_t timeoutMs, const CancelToken* token);

/// Waits until nobody holds an exclusive lock on the file at `path`, by
/// taking and at once dropping a shared lock on a read-only descriptor
/// (never creating the file). timeoutMs as for acquireCacheLock. Returns true
/// when the shared lock was obtained, when `path` is null or empty, or when
/// the file cannot be opened; false on time limit, cancellation or a flock
/// error.
bool waitUnlocked(const char* path, int32_t timeoutMs, const CancelToken* token);

/// Probes the file at `path` (NUL-terminated) for any flock holder: true
/// when an exclusive non-blocking attempt fails, false when it succeeds (the
/// probe lock is dropped again at once) or the file cannot be opened.
bool isFileLocked(const char* path);

/// Links `token` at the head of `list`. JavaScript thread only.
inline void linkToken(CancelToken** list, CancelToken* token) {
    token->prev = nullptr;
    token->next = *list;
    if (*list) (*list)->prev = token;
    *list = token;
    token->owner = list;
}

/// Unlinks `token` from the list it is in, if any. JavaScript thread only.
inline void unlinkToken(CancelToken* token) {
    if (!token->owner) return;
    if (token->prev)
        token->prev->next = token->next;
    else
        *token->owner = token->next;
    if (token->next) token->next->prev = token->prev;
    token->prev = token->next = nullptr;
    token->owner = nullptr;
}

}  // namespace velmor

// What a subsystem hands to the runtime so that teardown can reach it: the
// cancellation tokens of its long-running tasks and the file locks it holds
// on JavaScript's behalf. The runtime stops and releases them without knowing
// what they guard. Plain C++: no Node-API here.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>

namespace velmor {

/// Cancellation state of one live task, linked into an environment's list
/// (at the head) while the task exists. The flags are written on the
/// JavaScript thread and read by pool threads at checkpoints, as relaxed
/// atomics: nothing else is published through them, and a late view only
/// makes the task give up a little later.
struct CancelToken {
    std::atomic<uint8_t> ownFlag{0};
    /// A byte in memory shared with JavaScript (a state buffer's cancel
    /// field) that also cancels the task when non-zero, or null. Read only
    /// through isCancelled.
    uint8_t* externalFlag = nullptr;
    CancelToken* prev = nullptr;
    CancelToken* next = nullptr;
    /// The list head this token is linked into, null once unlinked.
    CancelToken** owner = nullptr;
};

/// True when the token's own flag or its external byte is set. Any thread;
/// never writes.
inline bool isCancelled(const CancelToken& token) {
    if (token.ownFlag.load(std::memory_order_relaxed) != 0) return true;
    return token.externalFlag && std::atomic_ref<uint8_t>(*token.externalFlag).load(std::memory_order_relaxed) != 0;
}

/// Sets the token's own flag. Any thread.
inline void cancelToken(CancelToken* token) { token->ownFlag.store(1, std::memory_order_relaxed); }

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

/// Cancels every token of the list starting at `head` (may be null).
/// Unlinks nothing: the tasks unlink their own tokens when destroyed.
/// JavaScript thread only.
void cancelAll(CancelToken* head);

/// The owner of one locked (or merely opened) file descriptor. Closing the
/// descriptor is what gives a flock lock back; the module never calls flock
/// with LOCK_UN on a held lock. Move-only.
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

/// Locks handed to JavaScript, keyed by descriptor number. JavaScript thread
/// only; destroying an entry closes its descriptor.
using LockRegistry = std::unordered_map<int32_t, LockHolder>;

/// Closes every descriptor of `registry` and empties it. Never throws, never
/// allocates.
void releaseAll(LockRegistry& registry);

/// Most functions onLastEnvironmentEnd keeps.
constexpr int kMaxLastEnvironmentHooks = 4;

/// Registers `release` to run each time the last live environment that
/// loaded the module ends. Node.js unloads the module then, and process-wide
/// memory that a subsystem keeps for reuse (the LZ4 output blocks) would
/// stay allocated and unreachable for the life of the process; `release`
/// frees it. Constant-initialized, so it may be called from a static
/// initializer. Returns false when kMaxLastEnvironmentHooks are registered.
bool onLastEnvironmentEnd(void (*release)());

/// Counts an environment in: called once its per-environment state exists.
void environmentStarted();

/// Counts an environment out at the very end of its teardown, once its pool
/// threads are joined and its tasks destroyed; when it was the last one,
/// runs the registered functions on the calling thread.
void environmentEnded();

}  // namespace velmor

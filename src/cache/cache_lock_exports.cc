// The lock exports: cacheIsLocked, cacheOpenLockOnly, cacheWaitUnlocked,
// cacheFireCancel and cacheClose.
#include <errno.h>

#include <cstring>
#include <new>
#include <string>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "cache_registry.h"
#include "cache_tasks.h"

namespace velmor {

namespace {

/// Takes the cache lock for a caller that will write a new cache anyway.
class LockOnlyTask final : public CacheTask {
public:
    LockOnlyTask(napi_env env, uint8_t* state, size_t length, KeptValue&& ref)
        : CacheTask(env, "cacheOpenLockOnly", state, length, std::move(ref)),
          lockWait(loadI32(state + kStateLockTimeout)) {}

    void execute() override {
        LockStep step = LockStep::failed;
        if (shouldStop())
            failure = ECANCELED;
        else
            step = lockWait.acquire(cachePath, &token, &holder, &failure);
        // Nothing of the task is touched after it is handed back.
        if (step == LockStep::again) return requeueAfter(this, lockWait.pauseMs());
        failed = step != LockStep::done;
        finishTask(this);
    }

    void onComplete() override {
        uint8_t* s = liveState();
        if (failed) {
            if (s) {
                store32(s + kStateStatus, kStatusLockFailed);
                storeI32(s + kStateLockHandle, -1);
                storeI32(s + kStateErrno, failure);
            }
        } else if (s) {
            // Without a state to name it the lock would be unreachable; it
            // is then given back with the task.
            store32(s + kStateStatus, kStatusInvalid);
            storeI32(s + kStateErrno, 0);
            storeI32(s + kStateLockHandle, registerLock(addon, holder));
        }
        deferred.Resolve(Napi::Env(env).Undefined());
    }

    /// The wait for the lock, one attempt per run of execute().
    LockWait lockWait;
    LockHolder holder;
    bool failed = true;
    int failure = 0;
};

/// Waits until nobody holds the cache file's exclusive lock.
class WaitUnlockedTask final : public CacheTask {
public:
    WaitUnlockedTask(napi_env env, uint8_t* state, size_t length, KeptValue&& ref, int32_t limit)
        : CacheTask(env, "cacheWaitUnlocked", state, length, std::move(ref)), wait(limit) {}

    void execute() override {
        const LockStep step = shouldStop() ? LockStep::failed : wait.untilUnlocked(cachePath, &token);
        // Nothing of the task is touched after it is handed back.
        if (step == LockStep::again) return requeueAfter(this, wait.pauseMs());
        result = step == LockStep::done;
        finishTask(this);
    }

    void onComplete() override { deferred.Resolve(Napi::Boolean::New(env, result)); }

    /// The wait, one attempt per run of execute().
    LockWait wait;
    bool result = false;
};

}  // namespace

// Answers synchronously, as the probe makes one non-blocking flock attempt instead of waiting.
Napi::Value cacheIsLocked(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    if (info.Length() < 1 || !info[0].IsString())
        return throwTypeError(env, "cacheIsLocked: expected (cachePath: string)");
    // At most 4095 bytes of the path are taken; a longer one is cut.
    char path[kPathBufferSize];
    size_t length = 0;
    // An unreadable string becomes the empty path, for which the length test below reports false
    // without opening a file.
    if (napi_get_value_string_utf8(env, info[0], path, sizeof path, &length) != napi_ok) length = 0;
    path[length] = '\0';
    return Napi::Boolean::New(env, length > 0 && isFileLocked(path));
}

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    KeptValue ref;
    size_t length = 0;
    uint8_t* state = getStateBuffer(info, ref, &length);
    if (!state) return resolvedPromise(env, Napi::Env(env).Undefined());
    // Pool threads test the cancel byte inside the state, so memory that JavaScript could shrink
    // is turned down before a task exists.
    if (refuseResizableState(info, "cacheOpenLockOnly")) return Napi::Value();
    auto* task = new (std::nothrow) LockOnlyTask(env, state, length, std::move(ref));
    if (!task) return rejectedPromise(env, "cacheOpenLockOnly: out of memory");
    Napi::Value promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    KeptValue ref;
    size_t length = 0;
    uint8_t* state = getStateBuffer(info, ref, &length);
    if (!state) return resolvedPromise(env, Napi::Boolean::New(env, false));
    if (refuseResizableState(info, "cacheWaitUnlocked")) return Napi::Value();
    // A missing, null or undefined second argument leaves -1, which waits without limit; 0 makes
    // one attempt and 250 polls for about 250 ms.
    int32_t limit = -1;
    if (info.Length() > 1 && !info[1].IsNull() && !info[1].IsUndefined()) limit = readInt32(info, 1, -1);
    auto* task = new (std::nothrow) WaitUnlockedTask(env, state, length, std::move(ref), limit);
    if (!task) return rejectedPromise(env, "cacheWaitUnlocked: out of memory");
    Napi::Value promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value cacheFireCancel(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    uint8_t* state = peekStateBuffer(info);
    if (!state) return Napi::Env(env).Undefined();
    // Byte 80 is the one pool threads test; the rest of the field is written
    // plainly (little-endian 1 is the byte 1 and three zeros).
    std::memset(state + kStateCancel + 1, 0, 3);
    std::atomic_ref<uint8_t>(state[kStateCancel]).store(1, std::memory_order_relaxed);
    if (AddonData* addon = getAddonData(env)) {
        for (CancelToken* token = addon->cacheTasks; token; token = token->next) {
            if (token->externalFlag == state + kStateCancel) {
                cancelToken(token);
                break;
            }
        }
        // A wait between two attempts sees the cancellation at once, not
        // when its pause ends.
        wakeParkedTasks(addon);
    }
    return Napi::Env(env).Undefined();
}

Napi::Value cacheClose(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    uint8_t* state = peekStateBuffer(info);
    if (!state) return Napi::Boolean::New(env, false);
    int32_t handle = loadI32(state + kStateLockHandle);
    if (handle == -1) return Napi::Boolean::New(env, false);
    storeI32(state + kStateLockHandle, -1);
    AddonData* addon = getAddonData(env);
    // Waits of this process for the lock try again now rather than at the
    // end of their pause.
    if (closeLock(addon, handle)) wakeParkedTasks(addon);
    return Napi::Boolean::New(env, true);
}

}  // namespace velmor

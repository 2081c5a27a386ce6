// The cache's promise tasks: a common base that carries the cancellation
// token and the state buffer, and the open, lock-only and wait tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "../runtime/args.h"
#include "../runtime/promise_task.h"
#include "../runtime/worker_pool.h"
#include "cache_format.h"
#include "cache_lock.h"

namespace velmor {

/// The base of every cache task. While the task exists its CancelToken is
/// linked at the head of the environment's cacheTasks list, with the state
/// buffer's cancel field as its external flag; the state buffer is kept
/// alive by a reference. The destructor (JavaScript thread) unlinks the
/// token, sets its own flag and drops the reference.
class CacheTask : public PromiseTask {
public:
    /// `state` and `stateRef` come from getStateBuffer; `stateLength` is the
    /// buffer's byte length (at least 96). The cache path is copied out of
    /// the state buffer now, so later changes to the buffer do not reach a
    /// running task.
    CacheTask(napi_env env, uint8_t* state, size_t stateLength, KeptValue&& stateRef);
    ~CacheTask() override;

    /// True when the task is cancelled or the environment's pool is
    /// shutting down. Any thread.
    bool shouldStop() const;

    /// The state buffer's data, looked up again through the kept reference
    /// (JavaScript thread): null when it no longer has 96 bytes, so that a
    /// completion never writes outside it.
    uint8_t* liveState() const;

    uint8_t* state;
    KeptValue stateRef;
    CancelToken token;
    /// The cache path, copied at the call; empty when it did not fit.
    char cachePath[kPathBufferSize];
    size_t cachePathLength = 0;
};

/// Resolves a new promise at once with `value` and returns it: for calls
/// that settle without a task.
Napi::Value resolvedPromise(napi_env env, napi_value value);

/// A new Buffer of 80 zero bytes (the "no cache" result of cacheOpen).
Napi::Value zeroHeaderBuffer(napi_env env);

}  // namespace velmor

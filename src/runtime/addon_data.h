// The per-environment record: one per Node.js environment that loads the
// module, created at registration and freed by the environment's teardown.
#pragma once

#include <node_api.h>
#include <uv.h>

#include <atomic>
#include <cstdint>
#include "teardown_registry.h"
#include "worker_pool.h"

namespace velmor {

class PromiseTask;

struct alignas(64) AddonData {
    /// The environment's worker pool; the first member.
    WorkerPool pool;
    /// Wakes the JavaScript thread; its data points back to this record.
    uv_async_t* asyncHandle = nullptr;
    /// Head of the lock-free list of finished tasks (last finished first).
    std::atomic<PromiseTask*> completions{nullptr};
    /// Tasks submitted whose handlers have not run yet.
    std::atomic<int32_t> pendingCount{0};
    napi_async_cleanup_hook_handle cleanupHookHandle = nullptr;
    napi_env env = nullptr;
    napi_async_context asyncContext = nullptr;
    napi_ref resourceRef = nullptr;
    /// Set when teardown begins; from then on no handler runs.
    bool closing = false;
    /// Cancel tokens of the cache tasks in flight. JavaScript thread only.
    CancelToken* cacheTasks = nullptr;
    /// Cache locks handed to JavaScript, keyed by descriptor. JavaScript
    /// thread only; destroying an entry closes its descriptor.
    LockRegistry lockRegistry;
    /// Tasks handed back by requeueAfter that wait for their pause to end,
    /// linked through PoolJob::next (in no other list meanwhile); they stay
    /// counted in pendingCount. JavaScript thread only.
    PoolJob* parkedTasks = nullptr;
    /// The timer that puts parked tasks back on the pool, made at the first
    /// park and closed by the teardown; never referenced, so it never keeps
    /// the loop alive (pendingCount does, through asyncHandle). JavaScript
    /// thread only.
    uv_timer_t* requeueTimer = nullptr;
    /// The intrinsic getters of ArrayBuffer.prototype.resizable and
    /// SharedArrayBuffer.prototype.growable, taken at load (null where the
    /// runtime has none), so that a patched prototype cannot hide a buffer
    /// that may change its length. See kept_bytes.h.
    napi_ref resizableGetter = nullptr;
    napi_ref growableGetter = nullptr;
    /// Buffer.allocUnsafeSlow as it was at load (null where there is none):
    /// see newBufferCopy in external_buffer.h.
    napi_ref bufferAllocator = nullptr;
};

/// The AddonData of the calling environment, or null when the module failed
/// to initialise there.
AddonData* getAddonData(napi_env env);

}  // namespace velmor

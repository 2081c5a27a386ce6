#include "promise_task.h"

#include "error_value.h"

// The engine's headers are not written for -Wextra.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <v8-persistent-handle.h>
#pragma GCC diagnostic pop

#include <errno.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace velmor {

// Node-API has no call that gives a deferred up without settling it, and
// settling fails, keeping the deferred, once the environment can no longer
// run JavaScript: each promise dropped at a worker thread's termination would
// leave its deferred behind, for the life of the process. A deferred is the
// engine's persistent handle to the promise's resolver, allocated on its own
// by Node.js (so in Node.js 18 to 26); deleting it as one releases both the
// handle and the allocation.
void releaseUnsettledDeferred(napi_env env, napi_deferred deferred) {
    static_assert(sizeof(v8::Global<v8::Value>) == sizeof(void*), "a deferred is one persistent handle");
    static const bool known = [env] {
        const napi_node_version* version = nullptr;
        return napi_get_node_version(env, &version) == napi_ok && version->major >= 18 && version->major <= 26;
    }();
    if (known) delete reinterpret_cast<v8::Global<v8::Value>*>(deferred);
}

PromiseTask::PromiseTask(napi_env env, const char* functionName)
    : deferred(env), addon(getAddonData(env)), env(env), functionName(functionName) {}

namespace {

// The message of a task that no thread could run; it follows the task's
// function name, which drainCompletions puts in front (the pool has no room
// to build a message per function, and needs none: this text is compared by
// address).
constexpr char kCannotStartThread[] = "cannot start a worker thread";

}  // namespace

void PromiseTask::onError(Napi::Value error) { deferred.Reject(error); }

AddonData* getAddonData(napi_env env) {
    void* data = nullptr;
    if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
    return static_cast<AddonData*>(data);
}

namespace {

// The message of a task whose pause could not be timed (no memory for the
// timer); it follows the task's function name, as kCannotStartThread does.
constexpr char kOutOfMemory[] = "out of memory";

// Puts a task that is counted pending on the pool and makes sure a worker
// will run it: a fresh task from submitTask, or a parked one whose pause is
// over.
void queueTask(PromiseTask* task) {
    AddonData* addon = task->addon;
    enqueueJob(&addon->pool, task);
    // Tasks in flight together spread over the pool: a backlog that the idle
    // workers cannot take starts another worker, up to maxThreads.
    int failure = growForBacklog(&addon->pool);
    // With no worker at all the task would wait for one forever (the process
    // at the thread limit, or out of memory for a stack). A count of 0 read
    // here may be a retiring worker's passing one (it leaves the list, sees
    // this job and comes back), so it is confirmed under the thread mutex,
    // by one more attempt to start a worker. A worker that took the job
    // meanwhile runs it, and removeJob finds it gone.
    if (addon->pool.threadCount.load(std::memory_order_seq_cst) == 0) {
        int again = ensureThreads(&addon->pool, 1);
        if (again != 0) failure = again;
        if (addon->pool.threadCount.load(std::memory_order_seq_cst) == 0 && removeJob(&addon->pool, task)) {
            task->fail(kCannotStartThread, failure != 0 ? failure : EAGAIN, kNoWorkerThreadCode);
            // Settled through the completion list like every other failure,
            // so the handler runs in a batch's callback scope and the
            // process stays alive until it has.
            finishTask(task);
            return;
        }
    }
    // Only read after the push released queueLock: a worker that counted
    // itself idle before that either finds the job or gets this post (or is
    // already being woken by an earlier one).
    wakeIdle(&addon->pool, 1);
}

void onRequeueTimer(uv_timer_t* timer);

// Starts the requeue timer for the earliest due parked task, or stops it
// when none is parked. A handful of tasks wait at a time, so the list is
// walked rather than kept sorted.
void armRequeueTimer(AddonData* addon) {
    uv_timer_t* timer = addon->requeueTimer;
    if (!timer) return;
    if (!addon->parkedTasks) {
        uv_timer_stop(timer);
        return;
    }
    uint64_t earliest = UINT64_MAX;
    for (PoolJob* job = addon->parkedTasks; job; job = job->next)
        earliest = std::min(earliest, static_cast<PromiseTask*>(job)->requeueDueMs);
    const uint64_t now = uv_now(timer->loop);
    uv_timer_start(timer, onRequeueTimer, earliest > now ? earliest - now : 0, 0);
}

// The requeue timer's callback: every parked task whose pause is over goes
// back on the pool. The loop time only moves forward, so a task parked
// with a pause of d ms runs again no sooner than d ms of loop time later;
// the tasks themselves look at the clock for their deadlines.
void onRequeueTimer(uv_timer_t* timer) {
    auto* addon = static_cast<AddonData*>(timer->data);
    if (addon->closing) return;
    const uint64_t now = uv_now(timer->loop);
    PoolJob** link = &addon->parkedTasks;
    while (PoolJob* job = *link) {
        auto* task = static_cast<PromiseTask*>(job);
        if (task->requeueDueMs > now) {
            link = &job->next;
            continue;
        }
        // Unlinked before it is queued: the queue takes over `next`.
        *link = job->next;
        queueTask(task);
    }
    armRequeueTimer(addon);
}

void freeTimer(uv_handle_t* handle) { std::free(handle); }

// Parks a task handed back by requeueAfter until its pause is over. False,
// with the task failed "out of memory", when no timer could be made for it;
// the caller then settles it.
bool parkTask(AddonData* addon, PromiseTask* task) {
    const int32_t delay = task->requeueDelayMs;
    task->requeueDelayMs = -1;
    if (!addon->requeueTimer) {
        auto* timer = static_cast<uv_timer_t*>(std::calloc(1, sizeof(uv_timer_t)));
        if (!timer || uv_timer_init(addon->asyncHandle->loop, timer) != 0) {
            std::free(timer);
            task->fail(kOutOfMemory, ENOMEM);
            return false;
        }
        timer->data = addon;
        // The pending task keeps the loop alive through asyncHandle; the
        // timer adds nothing to that.
        uv_unref(reinterpret_cast<uv_handle_t*>(timer));
        addon->requeueTimer = timer;
    }
    task->requeueDueMs = uv_now(addon->requeueTimer->loop) + static_cast<uint64_t>(delay);
    task->next = addon->parkedTasks;
    addon->parkedTasks = task;
    return true;
}

}  // namespace

void submitTask(PromiseTask* task) {
    AddonData* addon = task->addon;
    // Without a promise nobody can see the result (the export hands back
    // undefined); the environment is going away. Once teardown has begun, no
    // worker is left to run the task.
    if (!addon || addon->closing || !task->deferred.ok()) {
        delete task;
        return;
    }
    if (addon->pendingCount.fetch_add(1) == 0) uv_ref(reinterpret_cast<uv_handle_t*>(addon->asyncHandle));
    queueTask(task);
}

void requeueAfter(PromiseTask* task, int32_t delayMs) {
    task->requeueDelayMs = delayMs < 1 ? 1 : delayMs;
    finishTask(task);
}

void wakeParkedTasks(AddonData* addon) {
    if (!addon || addon->closing || !addon->parkedTasks) return;
    PoolJob* job = addon->parkedTasks;
    addon->parkedTasks = nullptr;
    while (job) {
        PoolJob* next = job->next;
        queueTask(static_cast<PromiseTask*>(job));
        job = next;
    }
    armRequeueTimer(addon);
}

void finishTask(PromiseTask* task) {
    AddonData* addon = task->addon;
    if (!addon) {
        delete task;
        return;
    }
    PromiseTask* head = addon->completions.load(std::memory_order_relaxed);
    for (;;) {
        task->next = head;
        if (addon->completions.compare_exchange_weak(head, task, std::memory_order_acq_rel, std::memory_order_relaxed))
            break;
        cpuPause();
    }
    // Only the task that finds the list empty wakes the JavaScript thread:
    // whoever pushed onto a non-empty list is behind a send whose drain has
    // not yet taken the list, and that drain takes this task too.
    if (!head) uv_async_send(addon->asyncHandle);
}

bool canCallIntoJs(napi_env env) {
    // Node-API calls that may run JavaScript fail with a pending-exception
    // status while none is pending once the environment cannot call into
    // JavaScript any more (a worker thread being terminated); a property test
    // on the global object is the cheapest such call.
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) return true;
    napi_value global = nullptr;
    bool has = false;
    return napi_get_global(env, &global) == napi_ok &&
           napi_has_named_property(env, global, "undefined", &has) != napi_pending_exception;
}

namespace {

// canCallIntoJs for a batch of completions: the probe is an element lookup on
// an object the batch already holds, which costs a fraction of a named one
// (no key to internalise, no global object to fetch).
bool canStillCallIntoJs(napi_env env, napi_value object) {
    if (!object) return canCallIntoJs(env);
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    if (pending) return true;
    bool has = false;
    return napi_has_element(env, object, 0, &has) != napi_pending_exception;
}

}  // namespace

void drainCompletions(uv_async_t* handle) {
    auto* addon = static_cast<AddonData*>(handle->data);
    if (!addon || addon->closing) return;
    PromiseTask* list = addon->completions.exchange(nullptr, std::memory_order_acq_rel);
    if (!list) return;
    napi_env env = list->env;
    Napi::HandleScope scope(env);
    napi_value resource = nullptr;
    napi_get_reference_value(env, addon->resourceRef, &resource);
    napi_callback_scope callbackScope = nullptr;
    bool scoped = napi_open_callback_scope(env, resource, addon->asyncContext, &callbackScope) == napi_ok;
    bool parked = false;
    while (list) {
        PromiseTask* task = list;
        list = static_cast<PromiseTask*>(task->next);
        // A task that is to run again after a pause is not settled: it stays
        // pending and waits on the timer, not on a pool thread.
        if (task->requeueDelayMs >= 0 && parkTask(addon, task)) {
            parked = true;
            continue;
        }
        // A worker thread that is being terminated can no longer run
        // JavaScript: settling a promise would fail inside node-addon-api and
        // stop the process. Such tasks are dropped unsettled, as teardown
        // would drop them a moment later.
        if (canStillCallIntoJs(env, resource)) {
            Napi::HandleScope taskScope(env);
            if (task->errorMessage) {
                const char* message = task->errorMessage;
                char named[160];
                if (message == kCannotStartThread || message == kOutOfMemory) {
                    std::snprintf(named, sizeof named, "%s: %s", task->functionName, message);
                    message = named;
                }
                napi_value error = makeError(env, message, task->errorErrno, task->errorCode, task->errorSyscall);
                if (!error) {
                    // Left pending, the failure is reported as an uncaught
                    // exception once the handler has run.
                    Napi::Error::New(env).ThrowAsJavaScriptException();
                    napi_create_object(env, &error);
                }
                task->onError(Napi::Value(env, error));
            } else {
                task->onComplete();
            }
            bool pending = false;
            napi_is_exception_pending(env, &pending);
            if (pending) {
                napi_value exception = nullptr;
                napi_get_and_clear_last_exception(env, &exception);
                napi_fatal_exception(env, exception);
            }
        }
        if (addon->pendingCount.fetch_sub(1) == 1) uv_unref(reinterpret_cast<uv_handle_t*>(addon->asyncHandle));
        delete task;
    }
    if (parked) armRequeueTimer(addon);
    // Closing the callback scope runs the promise reactions of the batch.
    if (scoped) napi_close_callback_scope(env, callbackScope);
}

namespace {

void finishTeardown(uv_handle_t* handle) {
    auto* addon = static_cast<AddonData*>(handle->data);
    std::free(handle);
    addon->lockRegistry.clear();
    destroyPool(&addon->pool);
    napi_async_cleanup_hook_handle hook = addon->cleanupHookHandle;
    addon->~AddonData();
    std::free(addon);
    napi_remove_async_cleanup_hook(hook);
    // After the pool's threads are joined and every task is gone: nothing
    // of this environment gives memory back to the process-wide stores now.
    environmentEnded();
}

}  // namespace

void stopTasks(AddonData* addon) {
    addon->closing = true;
    // Cache tasks waiting for a lock give up before the workers are joined.
    cancelAll(addon->cacheTasks);
    shutdownPool(&addon->pool);
}

void beginTeardown(napi_async_cleanup_hook_handle hookHandle, void* data) {
    auto* addon = static_cast<AddonData*>(data);
    stopTasks(addon);
    PromiseTask* list = addon->completions.exchange(nullptr, std::memory_order_acq_rel);
    while (list) {
        PromiseTask* task = list;
        list = static_cast<PromiseTask*>(task->next);
        delete task;
    }
    // Parked tasks are in no queue: nothing runs them again, and their
    // promises are dropped with the others.
    PoolJob* parked = addon->parkedTasks;
    addon->parkedTasks = nullptr;
    while (parked) {
        PoolJob* next = parked->next;
        delete parked;
        parked = next;
    }
    // Its close callback only frees it, so it may finish before or after
    // the async handle's, which frees the AddonData.
    if (addon->requeueTimer) uv_close(reinterpret_cast<uv_handle_t*>(addon->requeueTimer), freeTimer);
    addon->requeueTimer = nullptr;
    releaseAll(addon->lockRegistry);
    if (addon->asyncContext) napi_async_destroy(addon->env, addon->asyncContext);
    addon->asyncContext = nullptr;
    if (addon->resourceRef) napi_delete_reference(addon->env, addon->resourceRef);
    addon->resourceRef = nullptr;
    for (napi_ref* getter : {&addon->resizableGetter, &addon->growableGetter, &addon->bufferAllocator}) {
        if (*getter) napi_delete_reference(addon->env, *getter);
        *getter = nullptr;
    }
    addon->cleanupHookHandle = hookHandle;
    uv_close(reinterpret_cast<uv_handle_t*>(addon->asyncHandle), finishTeardown);
}

}  // namespace velmor

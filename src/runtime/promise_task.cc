#include "promise_task.h"

#include "error_value.h"

// The engine's headers are not written for -Wextra.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <v8-persistent-handle.h>
#pragma GCC diagnostic pop

#include <errno.h>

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
    while (list) {
        PromiseTask* task = list;
        list = static_cast<PromiseTask*>(task->next);
        // A worker thread that is being terminated can no longer run
        // JavaScript: settling a promise would fail inside node-addon-api and
        // stop the process. Such tasks are dropped unsettled, as teardown
        // would drop them a moment later.
        if (canStillCallIntoJs(env, resource)) {
            Napi::HandleScope taskScope(env);
            if (task->errorMessage) {
                const char* message = task->errorMessage;
                char named[160];
                if (message == kCannotStartThread) {
                    std::snprintf(named, sizeof named, "%s: %s", task->functionName, kCannotStartThread);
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

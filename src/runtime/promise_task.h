// The base of every promise-returning export: built on the JavaScript
// thread, executed on a pool worker, settled back on the JavaScript thread.
#pragma once

#include <napi.h>

#include "addon_data.h"
#include "worker_pool.h"

namespace velmor {

/// Frees what Node-API keeps for a deferred that will never be settled,
/// without settling it: the promise stays pending. JavaScript thread only,
/// while the environment exists (also during its teardown). Does nothing on
/// a Node.js major version it does not know.
void releaseUnsettledDeferred(napi_env env, napi_deferred deferred);

/// A task's promise, made and settled through Node-API directly. Making it
/// fails while another thread tears the environment down (a worker thread
/// being terminated); node-addon-api's Deferred would then hand back an unset
/// handle, which the export would return to JavaScript. Here the failure is
/// seen: ok() is false and Promise() is empty. Settling ignores failures,
/// which happen only once the environment can no longer run JavaScript.
/// A deferred that is never settled (its task dropped at teardown) is given
/// back when the TaskDeferred is destroyed, so that dropped promises cost
/// nothing after their environment has gone.
class TaskDeferred {
public:
    explicit TaskDeferred(napi_env env) : env_(env) {
        if (napi_create_promise(env, &deferred_, &promise_) != napi_ok) {
            deferred_ = nullptr;
            promise_ = nullptr;
        }
    }
    /// JavaScript thread only (tasks are destroyed there).
    ~TaskDeferred() {
        if (deferred_) releaseUnsettledDeferred(env_, deferred_);
    }
    TaskDeferred(const TaskDeferred&) = delete;
    TaskDeferred& operator=(const TaskDeferred&) = delete;

    /// False when the promise could not be made.
    bool ok() const { return promise_ != nullptr; }
    /// The promise, or an empty value (undefined to JavaScript) when !ok().
    Napi::Promise Promise() const { return Napi::Promise(env_, promise_); }
    void Resolve(napi_value value) { settle(value, true); }
    void Reject(napi_value value) { settle(value, false); }

private:
    void settle(napi_value value, bool resolve) {
        napi_deferred deferred = deferred_;
        // A deferred is consumed by settling it, so it is settled once.
        deferred_ = nullptr;
        if (!deferred) return;
        if (resolve)
            napi_resolve_deferred(env_, deferred, value);
        else
            napi_reject_deferred(env_, deferred, value);
    }

    napi_env env_;
    napi_deferred deferred_ = nullptr;
    napi_value promise_ = nullptr;
};

class PromiseTask : public PoolJob {
public:
    /// Creates the promise and finds the environment's AddonData (may be
    /// null, in which case submitTask destroys the task unsettled; so it does
    /// when the promise could not be made). `functionName` is the static name
    /// of the export that made the task; it begins the messages of failures
    /// that are not the operation's own (no worker thread to run it).
    PromiseTask(napi_env env, const char* functionName);
    ~PromiseTask() override = default;

    /// The pool's entry point: runs execute().
    void run() final { execute(); }

    /// Runs on a pool thread. Never touches JavaScript values; reports a
    /// failure only by storing a static message in errorMessage. Its last act
    /// is to hand the task to finishTask exactly once.
    virtual void execute() = 0;
    /// JavaScript thread, when errorMessage is null: builds the result and
    /// resolves the promise.
    virtual void onComplete() = 0;
    /// JavaScript thread, when errorMessage is set: rejects with `error`.
    virtual void onError(Napi::Value error);

    /// The promise handed back to JavaScript.
    Napi::Promise promise() const { return deferred.Promise(); }

    /// Pool thread: records a failure. `message` must be static. `err` is
    /// the errno of the system call that failed (0 for none), `code` an
    /// optional stable code of the module's own, `syscall` the failed call's
    /// static name or null; the rejection's Error then carries them (see
    /// makeError).
    void fail(const char* message, int err = 0, const char* code = nullptr, const char* syscall = nullptr) {
        errorMessage = message;
        errorErrno = err;
        errorCode = code;
        errorSyscall = syscall;
    }

    TaskDeferred deferred;
    AddonData* addon;
    napi_env env;
    /// The export's name, static (see the constructor).
    const char* const functionName;
    const char* errorMessage = nullptr;
    /// The errno that goes with errorMessage, or 0.
    int errorErrno = 0;
    /// A static stable code that goes with errorMessage, or null.
    const char* errorCode = nullptr;
    /// The static name of the system call that failed, or null.
    const char* errorSyscall = nullptr;
    /// Set by requeueAfter on the pool thread: the pause in milliseconds
    /// before the task runs again; -1 for a task that has finished.
    int32_t requeueDelayMs = -1;
    /// The loop time (uv_now) at which a parked task is due to run again.
    uint64_t requeueDueMs = 0;
};

/// The code of a rejection for a task that no worker thread could be
/// started to run; its errno is pthread_create's error.
inline constexpr char kNoWorkerThreadCode[] = "ERR_VELMOR_NO_WORKER_THREAD";

/// Counts the task pending, queues it and makes sure a worker will run it.
/// With no AddonData, without a promise, or once teardown has begun, the
/// task is destroyed unrun. When no worker exists and none can be started,
/// the task is not run: its promise is rejected, on the next turn of the
/// event loop, with "<functionName>: cannot start a worker thread"
/// (errno: the thread creation's error; code kNoWorkerThreadCode).
void submitTask(PromiseTask* task);

/// Pushes a finished task onto the completion list and wakes the JavaScript
/// thread. Any pool thread; one compare-and-swap, and one uv_async_send when
/// the list was empty.
void finishTask(PromiseTask* task);

/// Instead of finishTask, for a task that cannot go on yet (a lock held
/// elsewhere): hands it back to the JavaScript thread, which parks it and,
/// `delayMs` milliseconds later (at least 1), puts it on the pool again to
/// run execute() once more. No thread waits meanwhile. The task stays
/// pending all along, so its promise keeps the process alive exactly as
/// while it runs; the teardown destroys a parked task unsettled. Any pool
/// thread, as the last act of execute(): the task may run again at once.
void requeueAfter(PromiseTask* task, int32_t delayMs);

/// Puts every parked task back on the pool at once, for a change that a
/// waiting task should see without finishing its pause (a cancellation, a
/// lock given back). Does nothing once teardown has begun. JavaScript
/// thread only.
void wakeParkedTasks(AddonData* addon);

/// The async handle's callback: settles every finished task in one batch
/// and parks the tasks handed back by requeueAfter.
void drainCompletions(uv_async_t* handle);

/// The first step of teardown: from now on no handler runs, waiting cache
/// tasks give up, parked tasks are no longer put back on the pool, and every
/// queued job runs before the workers are joined.
/// beginTeardown starts with it; it may also run earlier (once the
/// environment can no longer run JavaScript), and running it again is
/// harmless. JavaScript thread only.
void stopTasks(AddonData* addon);

/// False once the environment can no longer run JavaScript (a worker thread
/// being terminated): settling a promise would then fail.
bool canCallIntoJs(napi_env env);

/// The environment's async cleanup hook (registered at load).
void beginTeardown(napi_async_cleanup_hook_handle hookHandle, void* addonData);

}  // namespace velmor

// The cache's promise tasks: a common base that carries the cancellation
// token and the state buffer, and the open, lock-only and wait tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "../runtime/args.h"
#include "../runtime/kept_bytes.h"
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
    /// running task. `functionName` is the export's (see PromiseTask).
    CacheTask(napi_env env, const char* functionName, uint8_t* state, size_t stateLength, KeptValue&& stateRef);
    ~CacheTask() override;

    /// True when the task is cancelled or the environment's pool is
    /// shutting down. Any thread.
    bool shouldStop() const;

    /// The state buffer's data, looked up again through the kept reference
    /// (JavaScript thread): null when it no longer has 96 bytes, so that a
    /// completion never writes outside it.
    uint8_t* liveState() const;

    KeptValue stateRef;
    CancelToken token;
    /// The cache path, copied at the call; empty when it did not fit.
    char cachePath[kPathBufferSize];
    size_t cachePathLength = 0;
};

class CacheOpenTask;

/// One of the eight scan jobs of an open: claims chunks of the work list
/// and examines their entries against the file system. Owns nothing; the
/// task owns the image, the work list and the root directory descriptor.
struct RevalidateJob final : PoolJob {
    void run() override;
    CacheOpenTask* task = nullptr;
};

constexpr int kMaxScanJobs = 8;

/// cacheOpen: locks the cache file (while it is held elsewhere, the task
/// goes back to the JavaScript thread between attempts, see requeueAfter),
/// reads and checks it into an image,
/// decides whether it fits the caller's version, fingerprint and file list,
/// and re-examines the listed files with up to eight RevalidateJobs. The
/// promise always resolves (with the image, or 80 zero bytes).
class alignas(64) CacheOpenTask final : public CacheTask {
public:
    CacheOpenTask(napi_env env, uint8_t* state, size_t stateLength, KeptValue&& stateRef);
    ~CacheOpenTask() override;

    void execute() override;
    void onComplete() override;
    /// An allocation failed: the state reports status 3 and no lock (the
    /// lock goes with the task), and the promise is rejected.
    void onError(Napi::Value error) override;

    // Inputs, read on the JavaScript thread at the call.
    const uint8_t* fileList = nullptr;
    size_t fileListLength = 0;
    uint32_t expectedCount = 0;
    uint32_t expectedVersion = 0;
    bool fingerprintGiven = false;
    int32_t lockTimeout = 0;
    uint8_t fingerprint[16] = {};
    /// The state's fileStatHash slots, as 8-byte patterns.
    uint8_t knownStatHash[16] = {};
    /// The changed-paths hint, copied at the call: the scan sorts and
    /// searches it, which must not meet bytes that JavaScript changes.
    std::unique_ptr<uint8_t[]> hint;
    size_t hintLength = 0;
    uint32_t hintCount = 0;
    bool hintGiven = false;
    const uint8_t* rootPath = nullptr;
    size_t rootLength = 0;
    /// The file list and root as the pool reads them: the caller's views,
    /// or copies of views over resizable or growable buffers.
    KeptBytes listKeep;
    KeptBytes rootKeep;

    /// The wait for the cache lock, one attempt per run of execute().
    LockWait lockWait;

    // Outcome.
    LockHolder holder;
    bool aborted = false;
    /// Why the lock was not taken: an errno, ECANCELED for a stop.
    int lockFailure = 0;
    uint32_t status = kStatusInvalid;
    uint32_t versionRead = 0;
    Hash128 statHash;
    uint8_t* image = nullptr;
    size_t imageLength = 0;

    // The scan block shared by the RevalidateJobs.
    uint8_t* entries = nullptr;
    const uint8_t* pathEnds = nullptr;
    const uint8_t* pathText = nullptr;
    uint32_t pathBytes = 0;
    uint32_t chunk = 4;
    int rootFd = -1;
    uint32_t* workList = nullptr;
    uint32_t workCount = 0;
    std::atomic<uint32_t> claim{0};
    std::atomic<uint32_t> scanResult{0};
    std::atomic<int32_t> jobsRunning{0};
    std::atomic<int32_t> jobsStarted{0};
    RevalidateJob jobs[kMaxScanJobs];

    /// Examines work-list entry `index`; false when the run must stop.
    bool examineEntry(uint32_t index, char* pathBuffer, size_t prefixLength, size_t room, uint8_t* readBuffer);
    /// Raises the scan result to 2 (stale).
    void markStale();
    /// Called by the job that moved the scan result from 0 to 1: adds one
    /// job, up to min(maxThreads, 8) in all.
    void addJob();
    /// Run by the last job to finish: header fields, status, finishTask.
    void completeScan();

private:
    void readCache();
    void decide(uint32_t preliminary, const ImageLayout& layout);
    void startScan();
    void finishOpen(uint32_t finalStatus);
    /// Ends the task with the rejection "cacheOpen: out of memory".
    void failOutOfMemory();
    /// Resolves with `value`; a null value (a result that could not be
    /// made) leaves the promise alone.
    void settle(napi_value value);
};

/// Resolves a new promise at once with `value` and returns it: for calls
/// that settle without a task.
Napi::Value resolvedPromise(napi_env env, napi_value value);

/// True, with a TypeError "<name>: state must not be a view of a resizable
/// ArrayBuffer" thrown, when argument 0 is such a view: pool threads read the
/// state's cancel field in place while the task runs, and shrinking the
/// buffer would take that memory away. (A growable SharedArrayBuffer never
/// gives memory back, so it serves as it is.)
bool refuseResizableState(const Napi::CallbackInfo& info, const char* name);

/// Rejects a new promise at once with an Error of `message` and returns it:
/// for calls that fail before a task exists.
Napi::Value rejectedPromise(napi_env env, const char* message);

/// A new Error with `message`, or null when it cannot be made.
napi_value errorValue(napi_env env, const char* message);

/// A new Buffer of 80 zero bytes (the "no cache" result of cacheOpen), or
/// null when it cannot be made.
napi_value zeroHeaderBuffer(napi_env env);

}  // namespace velmor

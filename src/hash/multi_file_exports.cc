// Digests of whole lists of files. The parallel functions hash each file on
// its own, spread over up to 10 pool jobs, and then hash the list of
// per-file Digest128s; the sequential functions run the contents of all
// files, in list order, through one XXH3 state on one pool thread.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include <errno.h>

#include "../runtime/args.h"
#include "../runtime/error_value.h"
#include "../runtime/exports.h"
#include "../runtime/kept_bytes.h"
#include "../runtime/promise_task.h"
#include "batch_plan.h"
#include "digest128.h"
#include "file_read.h"
#include "hash_args.h"
#include "hash_stream.h"
#include "path_list.h"

namespace velmor {

namespace {

/// Where a multi-file result goes: a caller's output array, or a stream.
enum class Target { output, stream };

/// The rejection code of a task that could not allocate its tables.
constexpr char kOutOfMemoryCode[] = "ERR_VELMOR_OUT_OF_MEMORY";

/// One file's failure as the parallel runs record it per entry, in 32 bits:
/// 0 for none, a positive errno, or one of these.
constexpr int32_t kSlotNotRegular = -1;
constexpr int32_t kSlotStopped = -2;

int32_t slotFailure(FileStatus status, const FileFailure& failure) {
    if (status == FileStatus::stopped) return kSlotStopped;
    if (status == FileStatus::notRegular && failure.err == 0) return kSlotNotRegular;
    // A failure without an errno does not occur; EIO keeps it a failure.
    return failure.err > 0 ? failure.err : EIO;
}

/// An errno and code for a recorded failure, as makeError takes them.
struct FailureFields {
    int err = 0;
    const char* code = nullptr;
};

FailureFields fieldsOf(int32_t slot) {
    if (slot == kSlotNotRegular) return {0, kNotRegularFileCode};
    // Only a pool that stops gives this, and then nothing is delivered.
    if (slot == kSlotStopped) return {ECANCELED, nullptr};
    return {slot, nullptr};
}

// Appends {index, errno, code} for a recorded failure to `list` (errno
// only where a call failed). Returns false when the engine fails.
bool appendFailure(napi_env env, napi_value list, uint32_t at, uint64_t index, int32_t slot) {
    napi_value item = nullptr;
    napi_value number = nullptr;
    if (napi_create_object(env, &item) != napi_ok ||
        napi_create_double(env, static_cast<double>(index), &number) != napi_ok)
        return false;
    napi_set_named_property(env, item, "index", number);
    FailureFields fields = fieldsOf(slot);
    setErrorFields(env, item, fields.err, fields.code);
    return napi_set_element(env, list, at, item) == napi_ok;
}

/// Sets `failures` on a rejection's Error: an array, in list order, of
/// {index, errno, code} for each entry whose file failed, so that callers
/// can name every file with its own code. `slots` holds `count` recorded
/// failures (0 for none).
void attachFailures(napi_env env, napi_value error, const int32_t* slots, uint64_t count) {
    napi_value list = nullptr;
    if (napi_create_array(env, &list) != napi_ok) return;
    uint32_t at = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (slots[i] != 0 && !appendFailure(env, list, at++, i, slots[i])) return;
    }
    napi_set_named_property(env, error, "failures", list);
}

/// What every multi-file task holds: the path list it reads in place, the
/// output or the stream it delivers to, and the settling rules for both.
class FilesTask : public PromiseTask {
public:
    FilesTask(napi_env env, const char* functionName, Target target) : PromiseTask(env, functionName), target(target) {}

    void onComplete() override {
        if (target == Target::stream) {
            releaseStream(state);
            deferred.Resolve(Napi::Env(env).Null());
            return;
        }
        napi_value value = output.value();
        storeDigestIfRoom(env, value, outputOffset, result);
        deferred.Resolve(Napi::Value(env, value));
    }

    void onError(Napi::Value error) override {
        if (target == Target::stream) releaseStream(state);
        if (error.IsObject()) describeFailures(error);
        deferred.Reject(error);
    }

    /// JavaScript thread: adds the per-file failures to a rejection's Error.
    virtual void describeFailures(napi_value error) = 0;

    Target target;
    /// The encoded path list, read in place by the pool (or a copy of it,
    /// when its buffer can change length).
    KeptBytes pathList;
    bool throwOnError = true;
    // Output target.
    KeptValue output;
    uint32_t outputOffset = 0;
    size_t room = 0;
    uint8_t result[kDigestSize] = {};
    // Stream target: claimed on the JavaScript thread, written only by the
    // pool thread that delivers the result.
    KeptValue stateRef;
    HashStreamState* state = nullptr;
};

struct JobGroup;

/// One of the parallel jobs: claims chunks of files until none are left.
struct BatchJob final : PoolJob {
    void run() override;
    JobGroup* group = nullptr;
};

/// A counter alone on its cache line, so that claims and count-downs of
/// different jobs do not contend with the fields around them.
struct alignas(64) LineCounter {
    std::atomic<uint64_t> value{0};
};

/// The shared description of one parallel run.
struct FileDigestBatch {
    const PathTable* paths = nullptr;
    uint64_t count = 0;
    uint8_t* digests = nullptr;
    uint64_t chunk = 1;
    bool throwOnError = true;
    WorkerPool* pool = nullptr;
    /// Consulted before every file and once per block of a file.
    StopCheck stop;
    /// Set by any job when a file cannot be opened or read while
    /// throwOnError is set.
    std::atomic<uint8_t> failed{0};
    /// With throwOnError: each entry's recorded failure (see slotFailure),
    /// written by the one job that hashes the entry.
    int32_t* failures = nullptr;
    LineCounter nextIndex;
};

struct JobGroup {
    LineCounter remaining;
    FileDigestBatch* batch = nullptr;
    void (*complete)(void*) = nullptr;
    void* arg = nullptr;
    BatchJob jobs[kMaxBatchJobs];
};

// The Digest128 of one entry into `slot`, or 16 zero bytes for an empty
// entry and for a file that cannot be opened or read (anything but a
// regular file counts as unreadable). Returns 0, or for the latter two the
// failure as slotFailure records it.
int32_t digestEntry(const PathTable& paths, size_t i, const StopCheck& stop, uint8_t* buffer, char* path,
                    uint8_t* slot) {
    if (paths.entryLength(i) == 0) {
        std::memset(slot, 0, kDigestSize);
        return 0;
    }
    // A path the kernel would refuse as too long cannot be opened anyway.
    FileStatus status = FileStatus::cannotOpen;
    FileFailure failure{ENAMETOOLONG, "open"};
    if (paths.copyEntry(i, path, kPathCapacity))
        status = digestRegularFile(path, paths.entryLength(i), stop, buffer, slot, &failure);
    if (status == FileStatus::ok) return 0;
    std::memset(slot, 0, kDigestSize);
    return slotFailure(status, failure);
}

void BatchJob::run() {
    JobGroup* g = group;
    FileDigestBatch* batch = g->batch;
    alignas(64) uint8_t buffer[kReadBlockSize];
    char path[kPathCapacity];
    for (;;) {
        if (batch->stop.stopped()) break;
        uint64_t start = batch->nextIndex.value.fetch_add(batch->chunk, std::memory_order_relaxed);
        if (start >= batch->count) break;
        uint64_t end = start + batch->chunk < batch->count ? start + batch->chunk : batch->count;
        for (uint64_t i = start; i < end; i++) {
            if (i + 1 < batch->count) {
                __builtin_prefetch(batch->paths->entry(i + 1));
                __builtin_prefetch(batch->digests + (i + 1) * kDigestSize, 1);
            }
            int32_t failure =
                digestEntry(*batch->paths, i, batch->stop, buffer, path, batch->digests + i * kDigestSize);
            if (failure != 0 && batch->throwOnError) {
                batch->failures[i] = failure;
                batch->failed.store(1, std::memory_order_relaxed);
            }
        }
    }
    // The count-down orders this job's slot writes before the completion,
    // which runs on the thread of the job that counts down last. Nothing of
    // the group may be touched after the decrement: the task can be gone.
    void (*complete)(void*) = g->complete;
    void* arg = g->arg;
    if (g->remaining.value.fetch_sub(1, std::memory_order_acq_rel) == 1) complete(arg);
}

class ParallelFilesTask final : public FilesTask {
public:
    ParallelFilesTask(napi_env env, Target target)
        : FilesTask(env, target == Target::output ? "encodedPathsDigestFilesParallelTo" : "streamAddFilesParallel",
                    target) {}
    ~ParallelFilesTask() override {
        std::free(digests);
        std::free(failures);
    }

    void execute() override {
        if (target == Target::output && room < kDigestSize)
            return fail("digestFilesParallelTo: output buffer too small");
        if (!paths.parse(pathList.data(), pathList.length())) return fail(outOfMemory());
        uint64_t count = paths.count();
        if (count == 0) {
            if (target == Target::output) digestBytes(nullptr, 0, result);
            finishTask(this);
            return;
        }
        void* memory = nullptr;
        if (posix_memalign(&memory, 64, count * kDigestSize) != 0 || !memory) return fail(outOfMemory());
        digests = static_cast<uint8_t*>(memory);
        // Slots of files never claimed (the pool stopping) stay defined.
        std::memset(digests, 0, count * kDigestSize);
        // Only a run that can fail needs to say how each file failed.
        if (throwOnError) {
            failures = static_cast<int32_t*>(std::calloc(count, sizeof(int32_t)));
            if (!failures) return fail(outOfMemory());
        }

        BatchPlan plan = planBatch(count, requestedThreads);
        batch.paths = &paths;
        batch.count = count;
        batch.digests = digests;
        batch.chunk = plan.chunk;
        batch.throwOnError = throwOnError;
        batch.failures = failures;
        batch.pool = &addon->pool;
        batch.stop.poolStopping = &addon->pool.stopping;
        batch.nextIndex.value.store(0, std::memory_order_relaxed);
        group.remaining.value.store(static_cast<uint64_t>(plan.jobs), std::memory_order_relaxed);
        group.batch = &batch;
        group.complete = &ParallelFilesTask::completeGroup;
        group.arg = this;

        // Once the last job is queued the task may finish and be destroyed
        // on the JavaScript thread at any moment, so from there on only
        // locals are used.
        WorkerPool* pool = &addon->pool;
        int jobs = plan.jobs;
        BatchJob* first = group.jobs;
        for (int j = 0; j < jobs; j++) first[j].group = &group;
        for (int j = 0; j < jobs; j++) enqueueJob(pool, &first[j]);
        ensureThreads(pool, jobs);
        wakeIdle(pool, jobs);
    }

    int32_t requestedThreads = 0;

private:
    const char* outOfMemory() const {
        return target == Target::output ? "digestFilesParallelTo: out of memory" : "hash_files: out of memory";
    }

    void fail(const char* message) {
        PromiseTask::fail(message, 0, message == outOfMemory() ? kOutOfMemoryCode : nullptr);
        finishTask(this);
    }

    void describeFailures(napi_value error) override {
        if (failures && batch.failed.load(std::memory_order_relaxed)) attachFailures(env, error, failures, batch.count);
    }

    // Runs on the thread of the last job, after every slot was written. A
    // failed run is rejected with the errno and code of its first failing
    // file, in list order; describeFailures adds the others.
    static void completeGroup(void* arg) {
        auto* task = static_cast<ParallelFilesTask*>(arg);
        uint64_t bytes = task->batch.count * kDigestSize;
        bool failed = task->throwOnError && task->batch.failed.load(std::memory_order_relaxed);
        if (failed) {
            int32_t first = 0;
            for (uint64_t i = 0; i < task->batch.count && first == 0; i++) first = task->failures[i];
            FailureFields fields = fieldsOf(first);
            // A failed run leaves the stream as it was.
            task->PromiseTask::fail(task->target == Target::output
                                        ? "digestFilesParallelTo: one or more files could not be read"
                                        : "hash_files: one or more files could not be read",
                                    fields.err, fields.code);
        } else if (task->target == Target::output) {
            digestBytes(task->digests, bytes, task->result);
        } else {
            update128(&task->state->hash, task->digests, bytes);
        }
        finishTask(task);
    }

    PathTable paths;
    uint8_t* digests = nullptr;
    int32_t* failures = nullptr;
    FileDigestBatch batch;
    JobGroup group;
};

class SequentialFilesTask final : public FilesTask {
public:
    SequentialFilesTask(napi_env env, Target target)
        : FilesTask(env, target == Target::output ? "encodedPathsDigestFilesSequentialTo" : "streamAddFilesSequential",
                    target) {}

    void execute() override {
        const char* message = hashFiles();
        if (message == kOutOfMemory)
            fail(message, 0, kOutOfMemoryCode);
        else if (message && failedSlot != 0)
            fail(message, fieldsOf(failedSlot).err, fieldsOf(failedSlot).code, failedSyscall);
        else
            fail(message);
        finishTask(this);
    }

    void describeFailures(napi_value error) override {
        if (failedSlot == 0) return;
        // The run stops at its first failing file: a list of one.
        napi_value list = nullptr;
        if (napi_create_array(env, &list) != napi_ok || !appendFailure(env, list, 0, failedIndex, failedSlot)) return;
        napi_set_named_property(env, error, "failures", list);
    }

private:
    static constexpr const char* kOutOfMemory = "hashFilesSequential: out of memory";

    // Records why entry i failed; the message says which way.
    void recordFailure(size_t i, FileStatus status, const FileFailure& failure) {
        failedIndex = i;
        failedSlot = slotFailure(status, failure);
        failedSyscall = failure.syscall;
    }

    const char* hashFiles() {
        if (target == Target::output && room < kDigestSize) return "hashFilesSequential: output buffer too small";
        PathTable paths;
        if (!paths.parse(pathList.data(), pathList.length())) return kOutOfMemory;
        if (paths.count() == 0) {
            if (target == Target::output) digestBytes(nullptr, 0, result);
            return nullptr;
        }
        XXH3_state_t local;
        XXH3_state_t* into = &local;
        if (target == Target::output) {
            XXH3_INITSTATE(&local);
            XXH3_128bits_reset(&local);
        } else {
            into = &state->hash;
        }
        void* memory = nullptr;
        if (posix_memalign(&memory, 64, kReadBlockSize) != 0 || !memory) return kOutOfMemory;
        auto* buffer = static_cast<uint8_t*>(memory);
        const char* failure = nullptr;
        char path[kPathCapacity];
        XXH3_state_t before;
        FileSource source;
        source.stop.poolStopping = &addon->pool.stopping;
        for (size_t i = 0; i < paths.count() && !failure; i++) {
            if (paths.entryLength(i) == 0) continue;
            int fd = -1;
            FileFailure why{ENAMETOOLONG, "open"};
            // Anything but a regular file is unreadable: it could block the
            // open (a FIFO) or never end (a device).
            FileStatus opened = paths.copyEntry(i, path, sizeof path)
                                    ? openRegularFile(path, paths.entryLength(i), &fd, &why)
                                    : FileStatus::cannotOpen;
            if (opened != FileStatus::ok) {
                if (throwOnError) {
                    failure = opened == FileStatus::notRegular ? "hashFilesSequential: read error"
                                                               : "hashFilesSequential: cannot open file";
                    recordFailure(i, opened, why);
                }
                continue;
            }
            source.fd = fd;
            // Without throwOnError a file that fails part-way is skipped
            // like one that cannot be opened: its bytes read so far are taken
            // back out, so the result never holds a prefix of a file.
            if (!throwOnError) XXH3_copyState(&before, into);
            FileStatus status = addOpenFile(source, into, buffer, true, &why);
            closeFile(fd);
            if (status != FileStatus::ok) {
                if (throwOnError) {
                    failure = "hashFilesSequential: read error";
                    recordFailure(i, status, why);
                } else {
                    XXH3_copyState(into, &before);
                }
            }
        }
        std::free(buffer);
        if (!failure && target == Target::output) writeDigest128(result, XXH3_128bits_digest(&local));
        return failure;
    }

    size_t failedIndex = 0;
    /// The failing file's failure (see slotFailure), or 0.
    int32_t failedSlot = 0;
    const char* failedSyscall = nullptr;
};

/// The arguments of a multi-file call, read and checked before any task or
/// promise exists.
struct FilesArgs {
    napi_value paths = nullptr;
    int32_t requestedThreads = 0;
    napi_value output = nullptr;
    uint32_t outputOffset = 0;
    size_t room = 0;
    bool throwOnError = true;
};

// Reads the path list. Returns false with the wrapped typed array's error
// pending.
bool readPathList(const Napi::CallbackInfo& info, size_t index, FilesArgs& args) {
    WrappedArray paths = readWrappedArray(info, index);
    if (!paths.ok) return false;
    args.paths = info[index];
    return true;
}

// The required thread count, through node-addon-api: a value that is not a
// number leaves its TypeError pending.
bool readRequestedThreads(const Napi::CallbackInfo& info, size_t index, FilesArgs& args) {
    args.requestedThreads = info[index].As<Napi::Number>().Int32Value();
    return !exceptionPending(info.Env());
}

// Reads output, outputOffset and throwOnError, from argument `index` on.
// Returns false when an exception is pending or thrown.
bool readOutputArgs(const Napi::CallbackInfo& info, size_t index, const char* rangeMessage, FilesArgs& args) {
    WrappedArray output = readWrappedArray(info, index);
    if (!output.ok) return false;
    args.outputOffset = readUint32(info, index + 1, 0);
    args.throwOnError = readBool(info, index + 2, true);
    if (args.outputOffset > output.count) {
        throwRangeError(info.Env(), rangeMessage);
        return false;
    }
    args.output = info[index];
    args.room = output.count - args.outputOffset;
    return true;
}

// Builds, fills and queues the task; returns its promise. A claimed stream
// is given back when the task cannot be had.
template <typename Task>
Napi::Value startTask(const Napi::CallbackInfo& info, Target target, const FilesArgs& args, HashStreamState* state,
                      const char* oomMessage) {
    napi_env env = info.Env();
    auto* task = new (std::nothrow) Task(env, target);
    if (!task) {
        if (state) releaseStream(state);
        return throwError(env, oomMessage);
    }
    // A list whose buffer can shrink under the pool is copied here.
    if (keepBytes(env, args.paths, &task->pathList) != KeepStatus::ok) {
        delete task;
        if (state) releaseStream(state);
        return throwError(env, oomMessage);
    }
    task->throwOnError = args.throwOnError;
    if constexpr (std::is_same_v<Task, ParallelFilesTask>) task->requestedThreads = args.requestedThreads;
    if (target == Target::output) {
        task->output = KeptValue(env, args.output);
        task->outputOffset = args.outputOffset;
        task->room = args.room;
    } else {
        task->stateRef = KeptValue(env, info[0]);
        task->state = state;
    }
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) {
    FilesArgs args;
    if (!readPathList(info, 0, args) || !readRequestedThreads(info, 1, args) ||
        !readOutputArgs(info, 2, "encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size", args))
        return Napi::Value();
    return startTask<ParallelFilesTask>(info, Target::output, args, nullptr,
                                        "encodedPathsDigestFilesParallelTo: out of memory");
}

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) {
    FilesArgs args;
    if (!readPathList(info, 0, args) ||
        !readOutputArgs(info, 1, "encodedPathsDigestFilesSequentialTo: outputOffset exceeds output buffer size", args))
        return Napi::Value();
    return startTask<SequentialFilesTask>(info, Target::output, args, nullptr,
                                          "encodedPathsDigestFilesSequentialTo: out of memory");
}

// The stream feeders claim the state first; a later argument that fails its
// conversion gives the claim back before the exception leaves the call.
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) {
    HashStreamState* state = claimStream(info, 0);
    if (!state) return Napi::Value();
    FilesArgs args;
    if (!readPathList(info, 1, args) || !readRequestedThreads(info, 2, args)) {
        releaseStream(state);
        return Napi::Value();
    }
    args.throwOnError = readBool(info, 3, true);
    return startTask<ParallelFilesTask>(info, Target::stream, args, state, "streamAddFilesParallel: out of memory");
}

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) {
    HashStreamState* state = claimStream(info, 0);
    if (!state) return Napi::Value();
    FilesArgs args;
    if (!readPathList(info, 1, args)) {
        releaseStream(state);
        return Napi::Value();
    }
    args.throwOnError = readBool(info, 2, true);
    return startTask<SequentialFilesTask>(info, Target::stream, args, state, "streamAddFilesSequential: out of memory");
}

}  // namespace velmor

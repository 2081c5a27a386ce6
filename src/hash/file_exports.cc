// Digests of single files on a pool thread: digestFileTo writes a file's
// Digest128 into a caller's buffer, streamAddFile adds a file to a stream.
#include <errno.h>

#include <new>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/promise_task.h"
#include "digest128.h"
#include "file_read.h"
#include "hash_args.h"
#include "stream_task.h"

namespace velmor {

namespace {

// Records a file task's failure with the errno of the call that failed. A
// file refused for not being regular carries the code that says so, or the
// EISDIR of a directory.
void failWith(PromiseTask* task, FileStatus status, const FileFailure& failure, const char* cannotOpen,
              const char* readError) {
    if (status == FileStatus::cannotOpen) return task->fail(cannotOpen, failure.err, nullptr, failure.syscall);
    if (status == FileStatus::notRegular)
        return task->fail(readError, failure.err, failure.err ? nullptr : kNotRegularFileCode);
    task->fail(readError, failure.err, nullptr, failure.syscall);
}

class DigestFileTask final : public PromiseTask {
public:
    explicit DigestFileTask(napi_env env) : PromiseTask(env, "digestFileTo") {}

    void execute() override {
        alignas(64) uint8_t buffer[kReadBlockSize];
        FileFailure failure;
        FileStatus status;
        if (regularOnly) {
            // For callers that hash lists one file at a time: a pipe or
            // device in a list must not hold a worker (see digestRegularFile).
            StopCheck stop;
            stop.poolStopping = &addon->pool.stopping;
            status = digestRegularFile(path.data(), path.size(), stop, buffer, digest, &failure);
        } else {
            // A pipe or device the caller names is read too (hashing a
            // process's output is a real use); its reads give way when the
            // pool stops.
            FileSource source;
            source.stop.poolStopping = &addon->pool.stopping;
            status = FileStatus::cannotOpen;
            if (openSource(path.data(), path.size(), &source) >= 0) {
                XXH128_hash_t hash;
                status = hashOpenFile(source, buffer, kToEnd, &hash, &failure);
                closeFile(source.fd);
                if (status == FileStatus::ok) writeDigest128(digest, hash);
            } else {
                failure = FileFailure{errno, "open"};
            }
        }
        // Without throwOnError a failure leaves the digest all zero.
        if (status != FileStatus::ok && throwOnError)
            failWith(this, status, failure, "hashFile: cannot open file", "hashFile: read error");
        finishTask(this);
    }

    void onComplete() override {
        napi_value value = output.value();
        storeDigestIfRoom(env, value, outputOffset, digest);
        deferred.Resolve(Napi::Value(env, value));
    }

    PathText path;
    KeptValue output;
    uint32_t outputOffset = 0;
    bool throwOnError = true;
    bool regularOnly = false;
    uint8_t digest[kDigestSize] = {};
};

class StreamAddFileTask final : public StreamTask {
public:
    StreamAddFileTask(napi_env env, napi_value external, HashStreamState* state)
        : StreamTask(env, "streamAddFile", external, state) {}

    void execute() override {
        alignas(64) uint8_t buffer[kReadBlockSize];
        FileSource source;
        source.stop.poolStopping = &addon->pool.stopping;
        if (openSource(path.data(), path.size(), &source) < 0) {
            if (throwOnError) fail("updateFile: cannot open file", errno, nullptr, "open");
            finishTask(this);
            return;
        }
        // Without throwOnError a read error must not leave part of the file
        // in the stream, where it would pass for the file: keep a copy of the
        // state to go back to, so the file counts as not added.
        XXH3_state_t before;
        if (!throwOnError) XXH3_copyState(&before, &state->hash);
        FileFailure failure;
        FileStatus status = addOpenFile(source, &state->hash, buffer, false, &failure);
        closeFile(source.fd);
        if (status != FileStatus::ok) {
            if (throwOnError)
                failWith(this, status, failure, "updateFile: cannot open file", "updateFile: read error");
            else
                XXH3_copyState(&state->hash, &before);
        }
        finishTask(this);
    }

    void onComplete() override { resolveWith(nullptr); }

    PathText path;
    bool throwOnError = true;
};

}  // namespace

Napi::Value digestFileTo(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    WrappedArray output = readWrappedArray(info, 1);
    if (!output.ok) return Napi::Value();
    uint32_t outputOffset = readUint32(info, 2, 0);
    bool throwOnError = readBool(info, 3, true);
    // Refuses anything but a regular file, as the list digests do.
    bool regularOnly = readBool(info, 4, false);
    if (!digestFits(output.count, outputOffset)) return throwOutputTooSmall(env, "digestFileTo");
    // The path is read straight into the task (a PathText is 4 KiB, and
    // this call runs once per file for callers that hash many), so its type
    // is checked before the task and its promise are made.
    if (!isPathArgument(env, info[0])) return throwTypeError(env, "A string was expected");
    auto* task = new (std::nothrow) DigestFileTask(env);
    if (!task) return throwError(env, "digestFileTo: out of memory");
    if (!readPathString(info, 0, task->path)) {
        delete task;
        return Napi::Value();
    }
    task->output = KeptValue(env, info[1]);
    task->outputOffset = outputOffset;
    task->throwOnError = throwOnError;
    task->regularOnly = regularOnly;
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value streamAddFile(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    HashStreamState* state = claimStream(info, 0);
    if (!state) return Napi::Value();
    bool throwOnError = readBool(info, 2, true);
    PathText path;
    if (!readPathString(info, 1, path)) {
        releaseStream(state);
        return Napi::Value();
    }
    auto* task = new (std::nothrow) StreamAddFileTask(env, info[0], state);
    if (!task) {
        releaseStream(state);
        return throwError(env, "streamAddFile: out of memory");
    }
    task->path = path;
    task->throwOnError = throwOnError;
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

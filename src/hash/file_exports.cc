// Digests of single files on a pool thread: digestFileTo writes a file's
// Digest128 into a caller's buffer, streamAddFile adds a file to a stream.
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

class DigestFileTask final : public PromiseTask {
public:
    using PromiseTask::PromiseTask;

    void execute() override {
        alignas(64) uint8_t buffer[kReadBlockSize];
        // A pipe or device the caller names is read too (hashing a process's
        // output is a real use); its reads give way when the pool stops.
        FileSource source;
        source.stop.poolStopping = &addon->pool.stopping;
        FileStatus status = FileStatus::cannotOpen;
        if (openSource(path.data(), path.size(), &source) >= 0) {
            XXH128_hash_t hash;
            status = hashOpenFile(source, buffer, kToEnd, &hash);
            closeFile(source.fd);
            if (status == FileStatus::ok) writeDigest128(digest, hash);
        }
        // Without throwOnError a failure leaves the digest all zero.
        if (status == FileStatus::cannotOpen && throwOnError) errorMessage = "hashFile: cannot open file";
        if (status != FileStatus::ok && status != FileStatus::cannotOpen && throwOnError)
            errorMessage = "hashFile: read error";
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
    uint8_t digest[kDigestSize] = {};
};

class StreamAddFileTask final : public StreamTask {
public:
    using StreamTask::StreamTask;

    void execute() override {
        alignas(64) uint8_t buffer[kReadBlockSize];
        FileSource source;
        source.stop.poolStopping = &addon->pool.stopping;
        if (openSource(path.data(), path.size(), &source) < 0) {
            if (throwOnError) errorMessage = "updateFile: cannot open file";
            finishTask(this);
            return;
        }
        // Without throwOnError a read error must not leave part of the file
        // in the stream, where it would pass for the file: keep a copy of the
        // state to go back to, so the file counts as not added.
        XXH3_state_t before;
        if (!throwOnError) XXH3_copyState(&before, &state->hash);
        FileStatus status = addOpenFile(source, &state->hash, buffer, false);
        closeFile(source.fd);
        if (status != FileStatus::ok) {
            if (throwOnError)
                errorMessage = "updateFile: read error";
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

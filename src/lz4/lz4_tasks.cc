// The promise-returning LZ4 exports. Each call checks its arguments on the
// JavaScript thread, then one task does the LZ4 work (and any file work) on a
// pool thread; its completion hands the malloc block to JavaScript as an
// external Buffer without copying.
#include <cstdlib>
#include <new>
#include <string>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/kept_bytes.h"
#include "../runtime/promise_task.h"
#include "lz4_args.h"
#include "lz4_block.h"
#include "lz4_file.h"

namespace velmor {

namespace {

// Keeps the typed array `value` for a task and finds `range` (a part of
// `view`, both read from `value` at the call) in the kept bytes. A view over
// a resizable or growable buffer is copied, so the pool never reads memory
// that JavaScript can take away. False when the copy cannot be had.
bool keepInput(napi_env env, napi_value value, const ByteView& view, const ByteView& range, KeptBytes* kept,
               ByteView* keptRange) {
    if (keepBytes(env, value, kept) != KeepStatus::ok) return false;
    size_t offset = view.data && range.data ? static_cast<size_t>(range.data - view.data) : 0;
    // The copy has the view's length; the range lies within it.
    keptRange->data = kept->data() ? kept->data() + offset : nullptr;
    keptRange->length = range.length;
    return true;
}

// Gives the Error of a failed file task the `path` it was asked for and,
// when a system call failed, that call's name as `syscall`, as node:fs
// errors have them.
void addFileDetails(napi_env env, napi_value error, const char* syscall, const std::string& path) {
    if (!error) return;
    napi_value value = nullptr;
    if (syscall && napi_create_string_utf8(env, syscall, NAPI_AUTO_LENGTH, &value) == napi_ok)
        napi_set_named_property(env, error, "syscall", value);
    if (napi_create_string_utf8(env, path.data(), path.size(), &value) == napi_ok)
        napi_set_named_property(env, error, "path", value);
}

// Compresses a range of a kept typed array (see keepInput).
class CompressBlockTask final : public PromiseTask {
public:
    explicit CompressBlockTask(napi_env env) : PromiseTask(env, "lz4CompressBlockAsync") {}
    // A block still held here belongs to a task dropped unsettled (its
    // environment ended): a settled task has handed its block on. It is
    // freed, not kept, as are those of the two tasks below.
    ~CompressBlockTask() override { discardOutputBlock(&block); }

    void execute() override {
        if (range.length > kLz4MaxInputSize) {
            fail("lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE", 0, kLz4InputTooLarge);
        } else if (range.length > 0) {
            switch (compressToNewBlock(range.data, range.length, &block)) {
                case BlockStatus::outOfMemory:
                    fail("lz4CompressBlockAsync: out of memory", 0, kOutOfMemory);
                    break;
                case BlockStatus::failed:
                    fail("lz4CompressBlockAsync: compression failed", 0, kLz4CompressionFailed);
                    break;
                case BlockStatus::ok:
                    break;
            }
        }
        finishTask(this);
    }

    void onComplete() override { settleWithBlock(this, &block, "lz4CompressBlockAsync: out of memory"); }

    KeptBytes input;
    ByteView range;

private:
    OutputBlock block;
};

// Decompresses a range of a kept typed array (see keepInput).
class DecompressBlockTask final : public PromiseTask {
public:
    DecompressBlockTask(napi_env env, uint32_t uncompressedSize)
        : PromiseTask(env, "lz4DecompressBlockAsync"), uncompressedSize(uncompressedSize) {}
    ~DecompressBlockTask() override { discardOutputBlock(&block); }

    void execute() override {
        if (range.length > kLz4MaxCompressedSize) {
            fail("lz4DecompressBlockAsync: size exceeds INT_MAX", 0, kLz4Corrupt);
        } else {
            // A size of 0 is checked too: only an empty block decodes to it.
            switch (decompressToNewBlock(range.data, range.length, uncompressedSize, &block)) {
                case BlockStatus::outOfMemory:
                    fail("lz4DecompressBlockAsync: out of memory", 0, kOutOfMemory);
                    break;
                case BlockStatus::failed:
                    fail("lz4DecompressBlockAsync: decompression failed", 0, kLz4Corrupt);
                    break;
                case BlockStatus::ok:
                    break;
            }
        }
        finishTask(this);
    }

    void onComplete() override { settleWithBlock(this, &block, "lz4DecompressBlockAsync: out of memory"); }

    KeptBytes input;
    ByteView range;

private:
    uint32_t uncompressedSize;
    OutputBlock block;
};

// Reads a whole file and compresses it; the file is never written.
class ReadAndCompressTask final : public PromiseTask {
public:
    ReadAndCompressTask(napi_env env, std::string path)
        : PromiseTask(env, "lz4ReadAndCompress"), path(std::move(path)) {}
    ~ReadAndCompressTask() override { discardOutputBlock(&block); }

    void execute() override {
        FileFailure failure;
        switch (readAndCompressFile(path, kLz4MaxFileSize, &block, &uncompressedSize, &failure)) {
            case FileCompressStatus::ok:
                break;
            case FileCompressStatus::openFailed:
                fail("lz4ReadAndCompress: cannot open file", failure.err);
                break;
            case FileCompressStatus::statFailed:
                fail("lz4ReadAndCompress: cannot stat file", failure.err);
                break;
            case FileCompressStatus::notRegularFile:
                fail("lz4ReadAndCompress: not a regular file", 0, kLz4NotRegularFile);
                break;
            case FileCompressStatus::tooLarge:
                fail("lz4ReadAndCompress: file exceeds 512 MiB limit", 0, kLz4FileTooLarge);
                break;
            case FileCompressStatus::outOfMemoryFile:
                fail("lz4ReadAndCompress: out of memory (file buffer)", 0, kOutOfMemory);
                break;
            case FileCompressStatus::readError:
                fail("lz4ReadAndCompress: read error", failure.err);
                break;
            case FileCompressStatus::outOfMemoryOutput:
                fail("lz4ReadAndCompress: out of memory (output buffer)", 0, kOutOfMemory);
                break;
            case FileCompressStatus::compressionFailed:
                fail("lz4ReadAndCompress: compression failed", 0, kLz4CompressionFailed);
                break;
        }
        syscall = failure.syscall;
        finishTask(this);
    }

    void onError(Napi::Value error) override {
        addFileDetails(env, error, syscall, path);
        deferred.Reject(error);
    }

    void onComplete() override {
        bool have = block.data && block.size > 0;
        napi_value data = blockToBuffer(env, &block);
        if (!data) return rejectOutOfMemory(this, "lz4ReadAndCompress: out of memory (output buffer)");
        // Direct calls: a failure (the environment going away) just leaves
        // the promise unsettled instead of a throw that cannot happen.
        napi_value result = nullptr;
        napi_value size = nullptr;
        if (napi_create_object(env, &result) != napi_ok ||
            napi_set_named_property(env, result, "data", data) != napi_ok ||
            napi_create_double(env, have ? static_cast<double>(uncompressedSize) : 0.0, &size) != napi_ok ||
            napi_set_named_property(env, result, "uncompressedSize", size) != napi_ok)
            return;
        deferred.Resolve(result);
    }

private:
    std::string path;
    OutputBlock block;
    size_t uncompressedSize = 0;
    const char* syscall = nullptr;
};

// Decompresses a whole typed array and replaces a file with the result,
// whole or not at all (see replaceFile). Nothing is touched on disk unless
// decompression has succeeded.
class DecompressAndWriteTask final : public PromiseTask {
public:
    DecompressAndWriteTask(napi_env env, uint32_t uncompressedSize, std::string path)
        : PromiseTask(env, "lz4DecompressAndWrite"), uncompressedSize(uncompressedSize), path(std::move(path)) {}

    void execute() override {
        OutputBlock data;
        decompressAndWrite(&data);
        releaseOutputBlock(&data);
        finishTask(this);
    }

    void onComplete() override { deferred.Resolve(Napi::Boolean::New(env, true)); }

    void onError(Napi::Value error) override {
        addFileDetails(env, error, syscall, path);
        deferred.Reject(error);
    }

private:
    void decompressAndWrite(OutputBlock* data) {
        if (input.length() > kLz4MaxCompressedSize)
            return fail("lz4DecompressAndWrite: size exceeds INT_MAX", 0, kLz4Corrupt);
        switch (decompressToNewBlock(input.data(), input.length(), uncompressedSize, data)) {
            case BlockStatus::outOfMemory:
                return fail("lz4DecompressAndWrite: out of memory", 0, kOutOfMemory);
            case BlockStatus::failed:
                return fail("lz4DecompressAndWrite: decompression failed", 0, kLz4Corrupt);
            case BlockStatus::ok:
                break;
        }
        FileFailure failure;
        FileWriteStatus status = replaceFile(path, data->data, data->size, &failure);
        syscall = failure.syscall;
        switch (status) {
            case FileWriteStatus::openFailed:
                return fail("lz4DecompressAndWrite: failed to open file for writing", failure.err);
            case FileWriteStatus::notRegularFile:
                return fail("lz4DecompressAndWrite: not a regular file", 0, kLz4NotRegularFile);
            case FileWriteStatus::writeError:
                return fail("lz4DecompressAndWrite: write error", failure.err);
            case FileWriteStatus::renameFailed:
                return fail("lz4DecompressAndWrite: failed to replace file", failure.err);
            case FileWriteStatus::ok:
                break;
        }
    }

public:
    KeptBytes input;

private:
    uint32_t uncompressedSize;
    std::string path;
    const char* syscall = nullptr;
};

}  // namespace

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    ByteView view = readByteView(info, 0);
    ByteView range;
    if (!readInputRange(info, view, 1, &range)) return Napi::Value();
    if (!checkTypedArray(info, 0)) return Napi::Value();
    auto* task = new (std::nothrow) CompressBlockTask(env);
    if (!task || !keepInput(env, info[0], view, range, &task->input, &task->range)) {
        delete task;
        return throwOutOfMemory(env, "lz4CompressBlockAsync: out of memory");
    }
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    uint32_t uncompressedSize = readUint32(info, 1, 0);
    ByteView view = readByteView(info, 0);
    ByteView range;
    if (!readInputRange(info, view, 2, &range)) return Napi::Value();
    if (uncompressedSize > kLz4MaxDecompressedSize)
        return throwRangeError(env, "lz4DecompressBlockAsync: size exceeds 256 MiB");
    if (!checkTypedArray(info, 0)) return Napi::Value();
    auto* task = new (std::nothrow) DecompressBlockTask(env, uncompressedSize);
    if (!task || !keepInput(env, info[0], view, range, &task->input, &task->range)) {
        delete task;
        return throwOutOfMemory(env, "lz4DecompressBlockAsync: out of memory");
    }
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    std::string path;
    if (!readPathString(info, 0, path)) return Napi::Value();
    auto* task = new (std::nothrow) ReadAndCompressTask(env, std::move(path));
    if (!task) return throwOutOfMemory(env, "lz4ReadAndCompress: out of memory");
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    ByteView compressed = readByteView(info, 0);
    uint32_t uncompressedSize = readUint32(info, 1, 0);
    if (uncompressedSize > kLz4MaxDecompressedSize)
        return throwRangeError(env, "lz4DecompressAndWrite: size exceeds 256 MiB");
    if (!checkTypedArray(info, 0)) return Napi::Value();
    std::string path;
    if (!readPathString(info, 2, path)) return Napi::Value();
    auto* task = new (std::nothrow) DecompressAndWriteTask(env, uncompressedSize, std::move(path));
    ByteView whole;
    if (!task || !keepInput(env, info[0], compressed, compressed, &task->input, &whole)) {
        delete task;
        return throwOutOfMemory(env, "lz4DecompressAndWrite: out of memory");
    }
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

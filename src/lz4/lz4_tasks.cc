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
#include "../runtime/posix_file.h"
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

// Compresses a range of a kept typed array (see keepInput).
class CompressBlockTask final : public PromiseTask {
public:
    explicit CompressBlockTask(napi_env env) : PromiseTask(env, "lz4CompressBlockAsync") {}
    ~CompressBlockTask() override { releaseOutputBlock(&block); }

    void execute() override {
        if (range.length > kLz4MaxInputSize) {
            errorMessage = "lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE";
        } else if (range.length > 0) {
            switch (compressToNewBlock(range.data, range.length, &block)) {
                case BlockStatus::outOfMemory:
                    errorMessage = "lz4CompressBlockAsync: out of memory";
                    break;
                case BlockStatus::failed:
                    errorMessage = "lz4CompressBlockAsync: compression failed";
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
    ~DecompressBlockTask() override { releaseOutputBlock(&block); }

    void execute() override {
        if (uncompressedSize == 0) {
            // Nothing to decompress, whatever the input holds.
        } else if (range.length > kLz4MaxCompressedSize) {
            errorMessage = "lz4DecompressBlockAsync: size exceeds INT_MAX";
        } else {
            switch (decompressToNewBlock(range.data, range.length, uncompressedSize, &block)) {
                case BlockStatus::outOfMemory:
                    errorMessage = "lz4DecompressBlockAsync: out of memory";
                    break;
                case BlockStatus::failed:
                    errorMessage = "lz4DecompressBlockAsync: decompression failed";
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
    ~ReadAndCompressTask() override { releaseOutputBlock(&block); }

    void execute() override {
        switch (readAndCompressFile(path, kLz4MaxFileSize, &block, &uncompressedSize)) {
            case FileCompressStatus::ok:
                break;
            case FileCompressStatus::openFailed:
                errorMessage = "lz4ReadAndCompress: cannot open file";
                break;
            case FileCompressStatus::statFailed:
                errorMessage = "lz4ReadAndCompress: cannot stat file";
                break;
            case FileCompressStatus::tooLarge:
                errorMessage = "lz4ReadAndCompress: file exceeds 512 MiB limit";
                break;
            case FileCompressStatus::outOfMemoryFile:
                errorMessage = "lz4ReadAndCompress: out of memory (file buffer)";
                break;
            case FileCompressStatus::readError:
                errorMessage = "lz4ReadAndCompress: read error";
                break;
            case FileCompressStatus::outOfMemoryOutput:
                errorMessage = "lz4ReadAndCompress: out of memory (output buffer)";
                break;
            case FileCompressStatus::compressionFailed:
                errorMessage = "lz4ReadAndCompress: compression failed";
                break;
        }
        finishTask(this);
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
};

// Decompresses a whole typed array and replaces a file's contents with the
// result. The file is opened only once decompression has succeeded.
class DecompressAndWriteTask final : public PromiseTask {
public:
    DecompressAndWriteTask(napi_env env, uint32_t uncompressedSize, std::string path)
        : PromiseTask(env, "lz4DecompressAndWrite"), uncompressedSize(uncompressedSize), path(std::move(path)) {}

    void execute() override {
        int fd = -1;
        OutputBlock data;
        errorMessage = decompressAndWrite(&data, &fd);
        releaseOutputBlock(&data);
        finishTask(this);
        // The promise may already be settling: the descriptor is a local, so
        // closing it here touches nothing the task owns.
        closeFile(fd);
    }

    void onComplete() override { deferred.Resolve(Napi::Boolean::New(env, true)); }

private:
    const char* decompressAndWrite(OutputBlock* data, int* fd) {
        if (uncompressedSize > 0) {
            if (input.length() > kLz4MaxCompressedSize) return "lz4DecompressAndWrite: size exceeds INT_MAX";
            switch (decompressToNewBlock(input.data(), input.length(), uncompressedSize, data)) {
                case BlockStatus::outOfMemory:
                    return "lz4DecompressAndWrite: out of memory";
                case BlockStatus::failed:
                    return "lz4DecompressAndWrite: decompression failed";
                case BlockStatus::ok:
                    break;
            }
        }
        switch (replaceFileContents(path, data->data, data->size, fd)) {
            case FileWriteStatus::openFailed:
                return "lz4DecompressAndWrite: failed to open file for writing";
            case FileWriteStatus::truncateFailed:
                return "lz4DecompressAndWrite: failed to truncate file";
            case FileWriteStatus::writeError:
                return "lz4DecompressAndWrite: write error";
            case FileWriteStatus::ok:
                break;
        }
        return nullptr;
    }

public:
    KeptBytes input;

private:
    uint32_t uncompressedSize;
    std::string path;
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

#include "lz4_args.h"

#include <atomic>
#include <cstdlib>

#include "../runtime/error_value.h"
#include "../runtime/external_buffer.h"
#include "../runtime/promise_task.h"
#include "../runtime/teardown_registry.h"
#include "block_cache.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// Node.js runs the finalizers of external Buffers only between turns of the
// event loop, so the blocks of a synchronous loop of allocating calls would
// all stay allocated until the loop ends (50,000 outputs of 64 KiB held
// 3.2 GB). Past this many bytes in blocks whose Buffers have not been
// finalized, an output is copied into memory that V8 manages itself and
// frees at its next collection, and its block goes straight back for the
// next call.
constexpr size_t kExternalBudget = 128 * 1024 * 1024;

// Capacities of the blocks handed out as external Buffers and not yet
// finalized, for all environments of the process.
std::atomic<size_t> externalBytes{0};

// The kept blocks belong to the process while any environment has the
// module loaded. When the last one ends, Node.js unloads the module, and
// blocks still kept would be out of reach for good (a process that loads
// the module only in worker threads would lose up to kCachedBytesMax per
// worker), so they are freed then.
[[maybe_unused]] const bool kKeptBlocksReleased = onLastEnvironmentEnd([] { releaseKeptBlocks(); });

// The finalizer of every block handed to JavaScript. While the environment
// runs, no task can be using the block (a task keeps its input referenced,
// so a Buffer that tasks read is never collected), and it is kept for the
// next output. During teardown Node.js frees external memory regardless, so
// the runtime's finalizer lets queued jobs finish first and frees it.
void recycleBlock(napi_env env, void* data, void* hint) {
    size_t capacity = reinterpret_cast<size_t>(hint);
    externalBytes.fetch_sub(capacity, std::memory_order_relaxed);
    if (!canCallIntoJs(env)) return freeExternalMemory(env, data, hint);
    giveBackBlock(static_cast<uint8_t*>(data), capacity);
}

// The output as a Buffer of V8's own memory; the block goes back at once.
napi_value copiedBuffer(napi_env env, OutputBlock* held) {
    napi_value buffer = newBufferCopy(env, held->data, held->size);
    releaseOutputBlock(held);
    return buffer;
}

}  // namespace

bool readInputRange(const Napi::CallbackInfo& info, const ByteView& input, size_t offsetIndex, ByteView* range) {
    size_t argc = info.Length();
    bool hasOffset = argc > offsetIndex;
    uint32_t offset = hasOffset ? readUint32(info, offsetIndex, 0) : 0;
    bool hasLength = argc > offsetIndex + 1 && info[offsetIndex + 1].Type() != napi_undefined;
    uint32_t length = hasLength ? readUint32(info, offsetIndex + 1, 0) : 0;
    size_t start = 0;
    size_t count = 0;
    switch (selectRange(input.length, hasOffset, offset, hasLength, length, &start, &count)) {
        case RangeStatus::offsetTooLarge:
            throwRangeError(info.Env(), "offset exceeds buffer length");
            return false;
        case RangeStatus::lengthTooLarge:
            throwRangeError(info.Env(), "offset + length exceeds buffer length");
            return false;
        case RangeStatus::ok:
            break;
    }
    range->data = input.data ? input.data + start : nullptr;
    range->length = count;
    return true;
}

bool checkTypedArray(const Napi::CallbackInfo& info, size_t index) {
    napi_env env = info.Env();
    napi_value value = info[index];
    napi_typedarray_type type;
    size_t length = 0;
    void* data = nullptr;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) == napi_ok) return true;
    // Takes over the failed call's status (or an exception already pending).
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return false;
}

Napi::Value emptyBuffer(napi_env env) {
    // Created directly: node-addon-api would turn a failure into a throw,
    // which is fatal while the environment is being torn down.
    napi_value out = nullptr;
    if (napi_create_buffer(env, 0, nullptr, &out) != napi_ok) return Napi::Value();
    return Napi::Value(env, out);
}

napi_value blockToBuffer(napi_env env, OutputBlock* out) {
    OutputBlock held = *out;
    *out = OutputBlock{};
    napi_value buffer = nullptr;
    if (!held.data || held.size == 0) {
        releaseOutputBlock(&held);
        return napi_create_buffer(env, 0, nullptr, &buffer) == napi_ok ? buffer : nullptr;
    }
    // Counted before the Buffer exists: its finalizer may run as soon as it does.
    size_t before = externalBytes.fetch_add(held.capacity, std::memory_order_relaxed);
    if (before + held.capacity > kExternalBudget) {
        externalBytes.fetch_sub(held.capacity, std::memory_order_relaxed);
        return copiedBuffer(env, &held);
    }
    napi_status status = napi_create_external_buffer(env, held.size, held.data, recycleBlock,
                                                     reinterpret_cast<void*>(held.capacity), &buffer);
    if (status == napi_ok) return buffer;
    // The runtime's rule (see externalBuffer): refused before Node.js took
    // the block, it is still ours; any later failure leaves it to Node.js,
    // which runs the finalizer, so freeing it here would free it twice.
    bool refused =
        status == napi_no_external_buffers_allowed || status == napi_pending_exception || status == napi_invalid_arg;
    if (!refused) return nullptr;
    externalBytes.fetch_sub(held.capacity, std::memory_order_relaxed);
    // Runtimes that refuse outside memory in Buffers get a copy instead.
    if (status == napi_no_external_buffers_allowed) return copiedBuffer(env, &held);
    releaseOutputBlock(&held);
    return nullptr;
}

bool settleWithBlock(PromiseTask* task, OutputBlock* out, const char* outOfMemory) {
    napi_value buffer = blockToBuffer(task->env, out);
    if (buffer) {
        task->deferred.Resolve(buffer);
        return true;
    }
    rejectOutOfMemory(task, outOfMemory);
    return false;
}

void rejectOutOfMemory(PromiseTask* task, const char* message) {
    napi_env env = task->env;
    // Once JavaScript cannot run, the promise cannot settle either.
    if (exceptionPending(env) || !canCallIntoJs(env)) return;
    napi_value error = makeError(env, message, 0, kOutOfMemory);
    if (error) task->deferred.Reject(error);
}

Napi::Value throwOutOfMemory(napi_env env, const char* message) {
    if (exceptionPending(env)) return Napi::Value();
    return throwLz4Error(env, message, kOutOfMemory);
}

Napi::Value throwLz4Error(napi_env env, const char* message, const char* code) {
    throwErrorWith(env, message, 0, code);
    return Napi::Value();
}

}  // namespace velmor

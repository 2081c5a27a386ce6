#include "lz4_args.h"

#include <cstdlib>

#include "../runtime/external_buffer.h"
#include "../runtime/promise_task.h"
#include "block_cache.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// The finalizer of every block handed to JavaScript. While the environment
// runs, no task can be using the block (a task keeps its input referenced,
// so a Buffer that tasks read is never collected), and it is kept for the
// next output. During teardown Node.js frees external memory regardless, so
// the runtime's finalizer lets queued jobs finish first and frees it.
void recycleBlock(napi_env env, void* data, void* hint) {
    if (!canCallIntoJs(env)) return freeExternalMemory(env, data, hint);
    giveBackBlock(static_cast<uint8_t*>(data), reinterpret_cast<size_t>(hint));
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
    napi_status status = napi_create_external_buffer(env, held.size, held.data, recycleBlock,
                                                     reinterpret_cast<void*>(held.capacity), &buffer);
    if (status == napi_ok) return buffer;
    if (status == napi_no_external_buffers_allowed) {
        // Runtimes that refuse outside memory in Buffers get a copy instead.
        void* copy = nullptr;
        bool copied = napi_create_buffer_copy(env, held.size, held.data, &copy, &buffer) == napi_ok;
        releaseOutputBlock(&held);
        return copied ? buffer : nullptr;
    }
    // The runtime's rule (see externalBuffer): refused before Node.js took
    // the block, it is still ours; any later failure leaves it to Node.js,
    // which runs the finalizer, so freeing it here would free it twice.
    if (status == napi_pending_exception || status == napi_invalid_arg) releaseOutputBlock(&held);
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
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) == napi_ok &&
        napi_create_error(env, nullptr, text, &error) == napi_ok)
        task->deferred.Reject(error);
}

Napi::Value throwOutOfMemory(napi_env env, const char* message) {
    if (exceptionPending(env)) return Napi::Value();
    return throwError(env, message);
}

}  // namespace velmor

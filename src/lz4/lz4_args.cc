#include "lz4_args.h"

#include <cstdlib>

#include "../runtime/promise_task.h"
#include "block_cache.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// The finalizer of every block handed to JavaScript. When an environment is
// torn down, Node.js frees the memory of external Buffers before any cleanup
// hook of the module runs, while queued tasks may still be reading this very
// block as their input; the pool is then stopped (its queued jobs run to the
// end) before the memory goes. Otherwise no task can hold the block (a task
// keeps its input referenced), and it is kept for the next output.
void recycleBlock(napi_env env, void* data, void* hint) {
    AddonData* addon = getAddonData(env);
    auto* block = static_cast<uint8_t*>(data);
    if (addon && addon->pendingCount.load() > 0 && !canCallIntoJs(env)) {
        stopTasks(addon);
        std::free(block);
        return;
    }
    giveBackBlock(block, reinterpret_cast<size_t>(hint));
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

Napi::Value blockToBuffer(napi_env env, OutputBlock* out) {
    OutputBlock held = *out;
    *out = OutputBlock{};
    if (!held.data || held.size == 0) {
        releaseOutputBlock(&held);
        return emptyBuffer(env);
    }
    napi_value buffer = nullptr;
    napi_status status = napi_create_external_buffer(env, held.size, held.data, recycleBlock,
                                                     reinterpret_cast<void*>(held.capacity), &buffer);
    if (status == napi_ok) return Napi::Value(env, buffer);
    if (status == napi_pending_exception) {
        // Refused before Node.js took the block: an exception is pending or
        // the environment can no longer run JavaScript. Nothing to throw.
        releaseOutputBlock(&held);
        return Napi::Value();
    }
    if (status == napi_no_external_buffers_allowed) {
        // Runtimes that refuse outside memory in Buffers get a copy instead.
        Napi::Value copy = Napi::Buffer<uint8_t>::Copy(env, held.data, held.size);
        releaseOutputBlock(&held);
        return copy;
    }
    // Node.js may already have run the finalizer on this failure path, so the
    // block is not freed here: a leak on a failing runtime beats a double free.
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return Napi::Value();
}

}  // namespace velmor

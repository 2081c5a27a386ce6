#include "external_buffer.h"

#include <cstdlib>

#include "promise_task.h"

namespace velmor {

void freeExternalMemory(napi_env env, void* data, void*) {
    // During teardown Node.js runs this before the module's cleanup hook,
    // while queued jobs may still use the memory; they finish first.
    AddonData* addon = getAddonData(env);
    if (addon && addon->pendingCount.load() > 0 && !canCallIntoJs(env)) stopTasks(addon);
    std::free(data);
}

napi_value externalBuffer(napi_env env, void* block, size_t size) {
    napi_value out = nullptr;
    if (!block || size == 0) {
        std::free(block);
        if (napi_create_buffer(env, 0, nullptr, &out) != napi_ok) return nullptr;
        return out;
    }
    napi_status status = napi_create_external_buffer(env, size, block, freeExternalMemory, nullptr, &out);
    if (status == napi_ok) return out;
    if (status == napi_no_external_buffers_allowed) {
        // Runtimes that refuse outside memory in Buffers get a copy instead.
        void* copyData = nullptr;
        napi_status copied = napi_create_buffer_copy(env, size, block, &copyData, &out);
        std::free(block);
        return copied == napi_ok ? out : nullptr;
    }
    if (status == napi_pending_exception || status == napi_invalid_arg) {
        // Refused before Node.js took the block: an exception is pending or
        // the environment can no longer run JavaScript.
        std::free(block);
        return nullptr;
    }
    // Any later failure comes from inside Node.js's Buffer creation, which
    // has then run the finalizer already or will run it when the memory's
    // ArrayBuffer is collected: freeing the block here would free it twice.
    return nullptr;
}

}  // namespace velmor

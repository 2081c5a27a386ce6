/*
 * Passes a malloc'ed image to Node.js without copying it, with a finalizer that frees it, and
 * falls back to a copied Buffer where the runtime forbids external memory.
 */
#include "cache_external.h"

#include <cstdlib>

#include "../runtime/promise_task.h"

namespace velmor {

namespace {

void freeImage(napi_env env, void* data, void*) {
    AddonData* addon = getAddonData(env);
    // In a live environment pending tasks are left to run; they are stopped only when JavaScript
    // can no longer be called.
    if (addon && addon->pendingCount.load() > 0 && !canCallIntoJs(env)) stopTasks(addon);
    std::free(data);
}

}  // namespace

napi_value imageToBuffer(napi_env env, uint8_t** image, size_t length) {
    napi_value out = nullptr;
    napi_status status = napi_create_external_buffer(env, length, *image, freeImage, nullptr, &out);
    if (status == napi_ok) {
        *image = nullptr;
        return out;
    }
    if (status == napi_pending_exception) return nullptr;
    if (status == napi_no_external_buffers_allowed) {
        void* copied = nullptr;
        if (napi_create_buffer_copy(env, length, *image, &copied, &out) != napi_ok) out = nullptr;
        std::free(*image);
        *image = nullptr;
        return out;
    }
    *image = nullptr;
    return nullptr;
}

}  // namespace velmor

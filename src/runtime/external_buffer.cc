#include "external_buffer.h"

#include <cstdlib>
#include <cstring>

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
        out = newBufferCopy(env, block, size);
        std::free(block);
        return out;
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

namespace {

// Drops an exception that a failed call left pending, unless one was pending
// before it.
void dropNewException(napi_env env, bool pendingBefore) {
    bool pending = false;
    napi_value ignored = nullptr;
    if (!pendingBefore && napi_is_exception_pending(env, &pending) == napi_ok && pending)
        napi_get_and_clear_last_exception(env, &ignored);
}

}  // namespace

napi_ref captureBufferAllocator(napi_env env) {
    napi_value global = nullptr;
    napi_value bufferClass = nullptr;
    napi_value allocator = nullptr;
    napi_valuetype type = napi_undefined;
    napi_ref ref = nullptr;
    if (napi_get_global(env, &global) == napi_ok &&
        napi_get_named_property(env, global, "Buffer", &bufferClass) == napi_ok &&
        napi_get_named_property(env, bufferClass, "allocUnsafeSlow", &allocator) == napi_ok &&
        napi_typeof(env, allocator, &type) == napi_ok && type == napi_function)
        napi_create_reference(env, allocator, 1, &ref);
    dropNewException(env, false);
    return ref;
}

napi_value newBufferCopy(napi_env env, const void* bytes, size_t size) {
    bool pendingBefore = false;
    napi_is_exception_pending(env, &pendingBefore);
    AddonData* addon = getAddonData(env);
    napi_value allocator = nullptr;
    napi_value out = nullptr;
    if (!addon || !addon->bufferAllocator ||
        napi_get_reference_value(env, addon->bufferAllocator, &allocator) != napi_ok || !allocator) {
        void* copy = nullptr;
        if (napi_create_buffer_copy(env, size, bytes, &copy, &out) == napi_ok) return out;
        dropNewException(env, pendingBefore);
        return nullptr;
    }
    napi_value global = nullptr;
    napi_value length = nullptr;
    void* data = nullptr;
    size_t got = 0;
    bool isBuffer = false;
    if (napi_get_global(env, &global) == napi_ok &&
        napi_create_double(env, static_cast<double>(size), &length) == napi_ok &&
        napi_call_function(env, global, allocator, 1, &length, &out) == napi_ok &&
        napi_is_buffer(env, out, &isBuffer) == napi_ok && isBuffer &&
        napi_get_buffer_info(env, out, &data, &got) == napi_ok && got == size) {
        if (size > 0) std::memcpy(data, bytes, size);
        return out;
    }
    // The allocator's RangeError for memory it could not get is not passed on.
    dropNewException(env, pendingBefore);
    return nullptr;
}

}  // namespace velmor

/*
 * Decides on the JavaScript thread whether a typed array's bytes can be lent to a pool thread or
 * must be duplicated first: keepForPool asks isResizableView, which reaches the backing buffer
 * through Node-API and reads its flags.
 */
#include "cache_inputs.h"

#include <cstring>
#include <new>

namespace velmor {

namespace {

// A runtime without the property yields undefined, which napi_get_value_bool rejects, so a missing
// flag counts as false.
bool trueProperty(napi_env env, napi_value object, const char* name) {
    napi_value value = nullptr;
    bool result = false;
    if (napi_get_named_property(env, object, name, &value) != napi_ok) return false;
    if (napi_get_value_bool(env, value, &result) != napi_ok) return false;
    return result;
}

}  // namespace

bool isResizableView(napi_env env, napi_value value) {
    bool isTyped = false;
    if (!value || napi_is_typedarray(env, value, &isTyped) != napi_ok || !isTyped) return false;
    napi_typedarray_type type;
    size_t count = 0;
    napi_value buffer = nullptr;
    if (napi_get_typedarray_info(env, value, &type, &count, nullptr, &buffer, nullptr) != napi_ok || !buffer)
        return false;
    // ArrayBuffer.prototype.resizable and SharedArrayBuffer.prototype.growable;
    // runtimes without them have only fixed-length buffers.
    return trueProperty(env, buffer, "resizable") || trueProperty(env, buffer, "growable");
}

bool keepForPool(napi_env env, napi_value value, const uint8_t* data, size_t length, PoolBytes* out) {
    out->data = data;
    out->length = length;
    out->copy.reset();
    if (length == 0 || !isResizableView(env, value)) return true;
    out->copy.reset(new (std::nothrow) uint8_t[length]);
    if (!out->copy) {
        // Failure leaves an empty result instead of the caller's pointer, which a later shrink
        // could invalidate.
        out->data = nullptr;
        out->length = 0;
        return false;
    }
    std::memcpy(out->copy.get(), data, length);
    out->data = out->copy.get();
    return true;
}

}  // namespace velmor

#include "kept_bytes.h"

#include <cstdlib>
#include <cstring>

#include "addon_data.h"

namespace velmor {

namespace {

// Calls `getter` with `receiver` as this; true when it returned true.
// A throwing getter counts as false and its exception is cleared.
bool callsTrue(napi_env env, napi_ref getter, napi_value receiver) {
    napi_value function = nullptr;
    if (!getter || napi_get_reference_value(env, getter, &function) != napi_ok || !function) return false;
    napi_value result = nullptr;
    if (napi_call_function(env, receiver, function, 0, nullptr, &result) != napi_ok) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
        return false;
    }
    bool flag = false;
    return napi_get_value_bool(env, result, &flag) == napi_ok && flag;
}

// The `get` of Object.getOwnPropertyDescriptor(globalThis[ctor].prototype,
// name), referenced; null when any step fails.
napi_ref intrinsicGetter(napi_env env, napi_value global, napi_value describe, const char* ctor, const char* name) {
    napi_value constructor = nullptr;
    napi_value prototype = nullptr;
    napi_value key = nullptr;
    napi_value descriptor = nullptr;
    napi_value getter = nullptr;
    napi_valuetype type = napi_undefined;
    if (napi_get_named_property(env, global, ctor, &constructor) != napi_ok ||
        napi_get_named_property(env, constructor, "prototype", &prototype) != napi_ok ||
        napi_create_string_utf8(env, name, NAPI_AUTO_LENGTH, &key) != napi_ok)
        return nullptr;
    napi_value args[2] = {prototype, key};
    if (napi_call_function(env, global, describe, 2, args, &descriptor) != napi_ok ||
        napi_typeof(env, descriptor, &type) != napi_ok || type != napi_object ||
        napi_get_named_property(env, descriptor, "get", &getter) != napi_ok ||
        napi_typeof(env, getter, &type) != napi_ok || type != napi_function)
        return nullptr;
    napi_ref ref = nullptr;
    if (napi_create_reference(env, getter, 1, &ref) != napi_ok) return nullptr;
    return ref;
}

}  // namespace

KeptBytes::KeptBytes(KeptBytes&& other) noexcept
    : ref_(std::move(other.ref_)), data_(other.data_), length_(other.length_), copy_(other.copy_) {
    other.data_ = nullptr;
    other.length_ = 0;
    other.copy_ = nullptr;
}

KeptBytes& KeptBytes::operator=(KeptBytes&& other) noexcept {
    if (this != &other) {
        reset();
        ref_ = std::move(other.ref_);
        data_ = other.data_;
        length_ = other.length_;
        copy_ = other.copy_;
        other.data_ = nullptr;
        other.length_ = 0;
        other.copy_ = nullptr;
    }
    return *this;
}

void KeptBytes::reset() {
    ref_.reset();
    std::free(copy_);
    copy_ = nullptr;
    data_ = nullptr;
    length_ = 0;
}

void captureResizeGetters(napi_env env, napi_ref* resizableGetter, napi_ref* growableGetter) {
    *resizableGetter = nullptr;
    *growableGetter = nullptr;
    napi_value global = nullptr;
    napi_value object = nullptr;
    napi_value describe = nullptr;
    if (napi_get_global(env, &global) != napi_ok ||
        napi_get_named_property(env, global, "Object", &object) != napi_ok ||
        napi_get_named_property(env, object, "getOwnPropertyDescriptor", &describe) != napi_ok)
        return;
    *resizableGetter = intrinsicGetter(env, global, describe, "ArrayBuffer", "resizable");
    *growableGetter = intrinsicGetter(env, global, describe, "SharedArrayBuffer", "growable");
    // Nothing here may leave an exception behind for module registration.
    napi_value ignored = nullptr;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending)
        napi_get_and_clear_last_exception(env, &ignored);
}

namespace {

// True when the ArrayBuffer or SharedArrayBuffer `buffer` is resizable or
// growable. Each getter throws for the other kind (napi_is_arraybuffer is
// false for a SharedArrayBuffer), so the right one is asked.
bool bufferIsResizable(napi_env env, AddonData* addon, napi_value buffer) {
    bool isArrayBuffer = false;
    if (napi_is_arraybuffer(env, buffer, &isArrayBuffer) != napi_ok) return false;
    return callsTrue(env, isArrayBuffer ? addon->resizableGetter : addon->growableGetter, buffer);
}

// bufferIsResizable through `memo`: whether a buffer is resizable is fixed
// when it is made, so the answer for the buffer asked last serves again
// (views sliced from one buffer, Buffers from Node's pool). A strict
// equality test costs far less than the getter call.
bool bufferIsResizable(napi_env env, AddonData* addon, napi_value buffer, ResizeMemo* memo) {
    if (!memo) return bufferIsResizable(env, addon, buffer);
    bool same = false;
    if (memo->buffer && napi_strict_equals(env, memo->buffer, buffer, &same) == napi_ok && same) return memo->resizable;
    memo->resizable = bufferIsResizable(env, addon, buffer);
    memo->buffer = buffer;
    return memo->resizable;
}

}  // namespace

bool viewsResizableBuffer(napi_env env, napi_value value) {
    AddonData* addon = getAddonData(env);
    if (!addon) return false;
    napi_value buffer = nullptr;
    if (napi_get_typedarray_info(env, value, nullptr, nullptr, nullptr, &buffer, nullptr) != napi_ok || !buffer)
        return false;
    return bufferIsResizable(env, addon, buffer);
}

KeepStatus keepBytes(napi_env env, napi_value value, KeptBytes* out, ResizePolicy policy, LengthRule rule,
                     ResizeMemo* memo) {
    // One info call gives what both length rules and the resize check need;
    // it fails, throwing nothing, for anything that is not a typed array.
    napi_typedarray_type type = napi_uint8_array;
    size_t count = 0;
    void* ptr = nullptr;
    napi_value buffer = nullptr;
    if (!value || napi_get_typedarray_info(env, value, &type, &count, &ptr, &buffer, nullptr) != napi_ok)
        return KeepStatus::notTypedArray;
    const size_t elementSize = rule == LengthRule::bytes ? typedArrayElementSize(type) : 1;
    if (elementSize == 0) return KeepStatus::notTypedArray;
    auto* data = static_cast<uint8_t*>(ptr);
    const size_t length = data ? count * elementSize : 0;
    AddonData* addon = getAddonData(env);
    if (addon && buffer && bufferIsResizable(env, addon, buffer, memo)) {
        if (policy == ResizePolicy::refuse) return KeepStatus::resizable;
        // At least one byte, so that an empty view still counts as a copy.
        auto* copy = static_cast<uint8_t*>(std::malloc(length ? length : 1));
        if (!copy) return KeepStatus::outOfMemory;
        if (length) std::memcpy(copy, data, length);
        out->reset();
        out->copy_ = copy;
        out->data_ = copy;
        out->length_ = length;
        return KeepStatus::ok;
    }
    out->reset();
    out->ref_ = KeptValue(env, value);
    out->data_ = data;
    out->length_ = length;
    return KeepStatus::ok;
}

}  // namespace velmor

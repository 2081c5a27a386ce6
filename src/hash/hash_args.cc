#include "hash_args.h"

#include <cstdio>

#include "../runtime/args.h"

namespace velmor {

Napi::Value throwOutputTooSmall(napi_env env, const char* name) {
    char message[128];
    std::snprintf(message, sizeof message, "%s: outOffset + 16 exceeds output buffer size", name);
    return throwRangeError(env, message);
}

WrappedArray readWrappedArray(const Napi::CallbackInfo& info, size_t index) {
    WrappedArray out;
    Napi::Uint8Array array(info.Env(), info[index]);
    if (exceptionPending(info.Env())) return out;
    out.ok = true;
    out.data = array.Data();
    out.count = out.data ? array.ElementLength() : 0;
    out.byteLength = out.count * typedArrayElementSize(array.TypedArrayType());
    return out;
}

size_t typedArrayByteLength(napi_env env, napi_value value, uint8_t** data) {
    napi_typedarray_type type;
    size_t count = 0;
    void* bytes = nullptr;
    *data = nullptr;
    if (!value || napi_get_typedarray_info(env, value, &type, &count, &bytes, nullptr, nullptr) != napi_ok || !bytes)
        return 0;
    *data = static_cast<uint8_t*>(bytes);
    return count * typedArrayElementSize(type);
}

}  // namespace velmor

#include "cache_tasks.h"

#include <cstdio>
#include <cstring>

#include "../runtime/kept_bytes.h"

namespace velmor {

CacheTask::CacheTask(napi_env env, const char* functionName, uint8_t* state, size_t stateLength, KeptValue&& stateRef)
    : PromiseTask(env, functionName), stateRef(std::move(stateRef)) {
    cachePath[0] = '\0';
    if (state) {
        copyCachePath(state, stateLength, cachePath, &cachePathLength);
        token.externalFlag = state + kStateCancel;
    }
    if (addon) linkToken(&addon->cacheTasks, &token);
}

CacheTask::~CacheTask() {
    // This body runs before the members are destroyed, so the token leaves the list while its own
    // memory and stateRef still exist.
    unlinkToken(&token);
    cancelToken(&token);
}

bool CacheTask::shouldStop() const {
    return isCancelled(token) || (addon && addon->pool.stopping.load(std::memory_order_relaxed) != 0);
}

uint8_t* CacheTask::liveState() const {
    uint8_t* data = nullptr;
    size_t length = 0;
    if (!readTypedBytes(env, stateRef.value(), &data, &length) || !data || length < kStateHeaderSize) return nullptr;
    return data;
}

Napi::Value resolvedPromise(napi_env env, napi_value value) {
    if (!value) napi_get_undefined(env, &value);
    TaskDeferred deferred(env);
    deferred.Resolve(value);
    return deferred.Promise();
}

napi_value errorValue(napi_env env, const char* message) {
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok) return nullptr;
    if (napi_create_error(env, nullptr, text, &error) != napi_ok) return nullptr;
    return error;
}

bool refuseResizableState(const Napi::CallbackInfo& info, const char* name) {
    napi_env env = info.Env();
    napi_value value = info[0];
    if (!viewsResizableBuffer(env, value)) return false;
    napi_typedarray_type type;
    size_t count = 0;
    napi_value buffer = nullptr;
    bool plain = false;
    // A view of shared memory is not a plain ArrayBuffer and is let through; so is a value for
    // which either query fails.
    if (napi_get_typedarray_info(env, value, &type, &count, nullptr, &buffer, nullptr) != napi_ok ||
        napi_is_arraybuffer(env, buffer, &plain) != napi_ok || !plain)
        return false;
    char message[128];
    std::snprintf(message, sizeof message, "%s: state must not be a view of a resizable ArrayBuffer", name);
    throwTypeError(env, message);
    return true;
}

Napi::Value rejectedPromise(napi_env env, const char* message) {
    TaskDeferred deferred(env);
    napi_value error = errorValue(env, message);
    // If no error object could be made, the promise is returned still pending.
    if (error) deferred.Reject(error);
    return deferred.Promise();
}

napi_value zeroHeaderBuffer(napi_env env) {
    void* data = nullptr;
    napi_value buffer = nullptr;
    if (napi_create_buffer(env, kCacheHeaderSize, &data, &buffer) != napi_ok) return nullptr;
    // napi_create_buffer does not promise zeroed memory.
    if (data) std::memset(data, 0, kCacheHeaderSize);
    return buffer;
}

}  // namespace velmor

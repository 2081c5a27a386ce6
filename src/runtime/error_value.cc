#include "error_value.h"

#include <uv.h>

#include <cstring>

namespace velmor {

namespace {

void setString(napi_env env, napi_value object, const char* key, const char* text) {
    napi_value value = nullptr;
    if (napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &value) == napi_ok)
        napi_set_named_property(env, object, key, value);
}

}  // namespace

void setErrorFields(napi_env env, napi_value object, int err, const char* code, const char* syscall) {
    if (err != 0) {
        napi_value number = nullptr;
        if (napi_create_int32(env, -err, &number) == napi_ok) napi_set_named_property(env, object, "errno", number);
        // The C library names every errno of the platform (ESTALE, EREMCHG,
        // ...); libuv only those it maps, and for others returns "Unknown
        // system error", which is no code.
        const char* name = strerrorname_np(err);
        if (!name) name = uv_err_name(-err);
        if (!code && name && name[0] == 'E') setString(env, object, "code", name);
    }
    if (code) setString(env, object, "code", code);
    if (syscall) setString(env, object, "syscall", syscall);
}

napi_value makeError(napi_env env, const char* message, int err, const char* code, const char* syscall) {
    napi_value text = nullptr;
    napi_value error = nullptr;
    if (napi_create_string_utf8(env, message, NAPI_AUTO_LENGTH, &text) != napi_ok) return nullptr;
    if (napi_create_error(env, nullptr, text, &error) != napi_ok) return nullptr;
    setErrorFields(env, error, err, code, syscall);
    return error;
}

napi_value throwErrorWith(napi_env env, const char* message, int err, const char* code) {
    napi_value error = makeError(env, message, err, code);
    if (error) napi_throw(env, error);
    return nullptr;
}

}  // namespace velmor

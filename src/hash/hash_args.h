// Argument helpers shared by the hashing exports: the output-size error,
// strings converted to UTF-8 without a heap block, and the wrapped typed
// array read that leaves node-addon-api's error pending.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace velmor {

/// Throws RangeError "<name>: outOffset + 16 exceeds output buffer size" and
/// returns the empty value.
Napi::Value throwOutputTooSmall(napi_env env, const char* name);

/// Stack room for converting strings to UTF-8 without a heap block: 8192
/// bytes first, then 65536 for strings of up to 65535 UTF-8 bytes.
constexpr size_t kFirstStringBuffer = 8192;
constexpr size_t kSecondStringBuffer = 65536;
/// A first conversion of at most this many bytes is the whole string: the
/// converter writes at most 8191 bytes and never splits a character, so a
/// shorter result cannot have been cut.
constexpr size_t kFirstStringComplete = 8186;

/// Calls `sink(bytes, count)` once with the UTF-8 bytes of `value` (zero
/// bytes for a value that is not a string). Strings of up to 65535 UTF-8
/// bytes are converted on the stack; longer ones in a malloc block that is
/// freed before returning. Returns false, without calling `sink`, only when
/// that block cannot be had.
template <typename Sink>
bool withUtf8Bytes(napi_env env, napi_value value, Sink&& sink) {
    char first[kFirstStringBuffer];
    size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, first, sizeof first, &copied) != napi_ok) copied = 0;
    if (copied <= kFirstStringComplete) {
        sink(first, copied);
        return true;
    }
    size_t full = 0;
    napi_get_value_string_utf8(env, value, nullptr, 0, &full);
    if (full == copied) {
        sink(first, copied);
        return true;
    }
    if (full < kSecondStringBuffer) {
        char second[kSecondStringBuffer];
        size_t got = 0;
        napi_get_value_string_utf8(env, value, second, full + 1, &got);
        sink(second, got);
        return true;
    }
    char* heap = static_cast<char*>(std::malloc(full + 1));
    if (!heap) return false;
    size_t got = 0;
    napi_get_value_string_utf8(env, value, heap, full + 1, &got);
    sink(heap, got);
    std::free(heap);
    return true;
}

/// A typed array read through node-addon-api's Uint8Array wrapper: for a
/// value that is not a typed array its Error stays pending and `ok` is
/// false. `count` is the element count, used as a byte count; `byteLength`
/// is element size times element count.
struct WrappedArray {
    bool ok = false;
    uint8_t* data = nullptr;
    size_t count = 0;
    size_t byteLength = 0;
};
WrappedArray readWrappedArray(const Napi::CallbackInfo& info, size_t index);

/// Byte length (element size times element count) of a typed array, or 0 for
/// anything else. For completion steps that re-read a kept output.
size_t typedArrayByteLength(napi_env env, napi_value value, uint8_t** data);

}  // namespace velmor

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

/// Calls `sink(bytes, count)` once with the UTF-8 bytes of `value` (zero
/// bytes for a value that is not a string). Strings of up to 65535 UTF-8
/// bytes are converted on the stack; longer ones in a malloc block that is
/// freed before returning. Returns false, without calling `sink`, only when
/// that block cannot be had.
template <typename Sink>
bool withUtf8Bytes(napi_env env, napi_value value, Sink&& sink) {
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes (a surrogate pair, two
    // units, becomes 4), so the string's length in units, which Node-API
    // gives without a pass over the characters, tells which buffer surely
    // holds it; most strings then take a single conversion.
    size_t units = 0;
    if (napi_get_value_string_utf16(env, value, nullptr, 0, &units) != napi_ok) {
        sink("", 0);
        return true;
    }
    char first[kFirstStringBuffer];
    char second[kSecondStringBuffer];
    size_t copied = 0;
    if (units <= (kFirstStringBuffer - 1) / 3) {
        napi_get_value_string_utf8(env, value, first, sizeof first, &copied);
        sink(first, copied);
        return true;
    }
    if (units <= (kSecondStringBuffer - 1) / 3) {
        napi_get_value_string_utf8(env, value, second, sizeof second, &copied);
        sink(second, copied);
        return true;
    }
    // Longer than 21845 units: at least as many UTF-8 bytes, so only the
    // exact length decides between the second buffer and a heap block.
    size_t full = 0;
    napi_get_value_string_utf8(env, value, nullptr, 0, &full);
    if (full < kSecondStringBuffer) {
        napi_get_value_string_utf8(env, value, second, full + 1, &copied);
        sink(second, copied);
        return true;
    }
    char* heap = static_cast<char*>(std::malloc(full + 1));
    if (!heap) return false;
    napi_get_value_string_utf8(env, value, heap, full + 1, &copied);
    sink(heap, copied);
    std::free(heap);
    return true;
}

/// A typed array read through node-addon-api's Uint8Array wrapper: for a
/// value that is not a typed array its Error stays pending and `ok` is
/// false. `count` is the element count, used as a byte count.
struct WrappedArray {
    bool ok = false;
    uint8_t* data = nullptr;
    size_t count = 0;
};
WrappedArray readWrappedArray(const Napi::CallbackInfo& info, size_t index);

/// Copies a 16-byte digest to `offset` of the typed array `value` (a kept
/// output, read again at completion). Writes nothing when the array no
/// longer has room there (its buffer may have shrunk since the call).
void storeDigestIfRoom(napi_env env, napi_value value, uint32_t offset, const uint8_t* digest);

}  // namespace velmor

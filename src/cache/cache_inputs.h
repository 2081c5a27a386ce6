// Keeping a cache call's typed-array inputs for pool work. A view over a
// resizable ArrayBuffer or a growable SharedArrayBuffer can lose its memory
// while a pool thread reads it (JavaScript shrinks the buffer on the next
// turn), so such inputs are copied at the call; a strong reference to the
// view cannot prevent that.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmor {

/// True when `value` is a typed array whose ArrayBuffer is resizable or
/// whose SharedArrayBuffer is growable. False for fixed-length buffers and
/// for anything else.
bool isResizableView(napi_env env, napi_value value);

/// Bytes a pool thread will read: the caller's memory when its buffer has a
/// fixed length, else a private copy taken at the call.
struct PoolBytes {
    const uint8_t* data = nullptr;
    size_t length = 0;
    std::unique_ptr<uint8_t[]> copy;
};

/// Fills `out` for the typed array `value` whose bytes are `data` and
/// `length` (as readTypedBytes gave them). Returns false only when a copy
/// was needed and could not be allocated.
bool keepForPool(napi_env env, napi_value value, const uint8_t* data, size_t length, PoolBytes* out);

}  // namespace velmor

// Handing a cache image to JavaScript as an external Buffer.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

namespace velmor {

/// Wraps the malloc'ed `*image` of `length` bytes in an external Buffer whose
/// finalizer frees it, and returns the Buffer (null when none could be
/// made). Ownership of the memory is settled in every case:
/// - made: JavaScript owns it, `*image` becomes null;
/// - a runtime that refuses outside memory gets a copy, and `*image` is
///   freed and set to null (null result when the copy cannot be made);
/// - refused before Node.js took the memory (an exception pending, or an
///   environment that no longer runs JavaScript): `*image` stays with the
///   caller, which frees it;
/// - any other failure: Node.js may already have run the finalizer, so
///   `*image` is set to null without freeing (a leak on a failing runtime
///   beats a double free).
///
/// The finalizer is teardown-safe: when an environment goes away, Node.js
/// frees external Buffers before any cleanup hook runs, while a write task
/// may still be refreshing entries in this very image. The finalizer then
/// stops the pool (its queued jobs run to their next stop check and the
/// workers are joined) before the memory is freed.
napi_value imageToBuffer(napi_env env, uint8_t** image, size_t length);

}  // namespace velmor

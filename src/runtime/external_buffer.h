// Handing malloc'ed memory to JavaScript as a Buffer without copying, in a
// way that survives teardown: Node.js frees the memory of external Buffers
// before any cleanup hook of the module runs, while pool jobs may still read
// or write that memory; the finalizer therefore stops the pool (its queued
// jobs run to the end) before the memory goes.
#pragma once

#include <node_api.h>

#include <cstddef>

namespace velmor {

/// Hands the `size` bytes at `block` to JavaScript as a Buffer whose
/// finalizer frees them with std::free (so `block` comes from malloc,
/// calloc, realloc, posix_memalign or aligned_alloc). Ownership of `block`
/// passes to this call in every case: on success to the Buffer; on failure
/// the block is freed here when Node.js did not take it, and left to Node.js
/// when it did (its finalizer frees it), so there is never a double free. A
/// null block or a size of 0 gives a new empty Buffer (the block is freed).
/// Where the runtime refuses outside memory in Buffers, the bytes are copied
/// into a new Buffer and the block freed.
/// Returns the Buffer, or null when none could be made. Throws nothing of
/// its own: the caller decides what a failure reports (typically "<name>:
/// out of memory"), unless an exception is pending then (one that was
/// pending before, or Node.js's own for a size above the Buffer limit).
napi_value externalBuffer(napi_env env, void* block, size_t size);

/// A new Buffer holding a copy of the `size` bytes at `bytes`, in memory
/// that V8 manages and frees when it collects the Buffer. It is made by the
/// Buffer.allocUnsafeSlow of load time, whose failure to get memory is a
/// RangeError, where Node-API's Buffer functions may end the process then.
/// Returns null, with no exception left pending by it, when no Buffer could
/// be made (out of memory, or JavaScript can no longer run). Where no
/// allocator was captured it copies with napi_create_buffer_copy.
napi_value newBufferCopy(napi_env env, const void* bytes, size_t size);

/// A reference to Buffer.allocUnsafeSlow, for AddonData::bufferAllocator;
/// null where the global Buffer has none. Leaves no exception pending.
napi_ref captureBufferAllocator(napi_env env);

/// The finalizer externalBuffer attaches, for callers that create external
/// Buffers or ArrayBuffers themselves: when the environment is being torn
/// down with tasks pending, stops the pool first (stopTasks), then frees
/// `data`. Safe to call with null data.
void freeExternalMemory(napi_env env, void* data, void* hint);

}  // namespace velmor

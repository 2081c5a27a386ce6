// The JavaScript side of the LZ4 exports: reading an input range from the
// arguments and handing malloc blocks to JavaScript as Buffers.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>

#include "../runtime/args.h"
#include "../runtime/promise_task.h"
#include "lz4_block.h"

namespace velmor {

/// The stable codes that LZ4 failures carry as `code`, beside their message,
/// so that JavaScript tells them apart without reading the text. File
/// failures carry the errno's name instead, with `errno` and `syscall`.
/// The block does not decode to exactly the size asked for (or cannot be a
/// block at all, being longer than the library reads).
constexpr const char* kLz4Corrupt = "ERR_VELMOR_LZ4_CORRUPT";
/// The output of a ...To compression has too little room.
constexpr const char* kLz4OutputTooSmall = "ERR_VELMOR_LZ4_OUTPUT_TOO_SMALL";
/// The library failed to compress.
constexpr const char* kLz4CompressionFailed = "ERR_VELMOR_LZ4_COMPRESSION_FAILED";
/// An input longer than compression takes, found on a pool thread.
constexpr const char* kLz4InputTooLarge = "ERR_VELMOR_LZ4_INPUT_TOO_LARGE";
/// A file longer than lz4ReadAndCompress reads.
constexpr const char* kLz4FileTooLarge = "ERR_VELMOR_LZ4_FILE_TOO_LARGE";
/// A FIFO, socket or device where only a regular file is read or replaced.
constexpr const char* kLz4NotRegularFile = "ERR_VELMOR_NOT_REGULAR_FILE";
/// No memory for a block, a copy or a result.
constexpr const char* kOutOfMemory = "ERR_VELMOR_OUT_OF_MEMORY";

/// Throws an Error with `message` and `code` (see makeError); returns the
/// empty value.
Napi::Value throwLz4Error(napi_env env, const char* message, const char* code);

/// Selects the range of `input` named by the offset at `offsetIndex` and the
/// length after it. No offset argument selects the whole input; a missing or
/// undefined length runs to the end; any other length is read as uint32 (so
/// null reads as 0). On a bad range throws RangeError "offset exceeds buffer
/// length" or "offset + length exceeds buffer length" and returns false.
bool readInputRange(const Napi::CallbackInfo& info, const ByteView& input, size_t offsetIndex, ByteView* range);

/// Reads argument `index` as a typed array once more, as a task does before
/// it keeps a reference to it. A value that is not a typed array leaves the
/// failed Node-API call's Error pending and returns false.
bool checkTypedArray(const Napi::CallbackInfo& info, size_t index);

/// Hands an output block to JavaScript as an external Buffer of out->size
/// bytes whose finalizer gives the block back for reuse (see
/// giveBackBlock), or, while unfinalized external Buffers hold 128 MiB of
/// blocks, as a copy in V8's memory with the block given back at once;
/// `*out` is emptied, the caller no longer owns the block, and it is never
/// freed twice. An empty block gives a new empty Buffer.
/// Returns the Buffer, or null when none could be made (out of memory, or
/// the environment going away). Never throws.
napi_value blockToBuffer(napi_env env, OutputBlock* out);

/// Resolves the task's promise with blockToBuffer(out); when no Buffer can
/// be made, rejects it with an Error whose message is `outOfMemory` and
/// code kOutOfMemory (unless JavaScript can no longer run). Returns true
/// when it resolved.
bool settleWithBlock(PromiseTask* task, OutputBlock* out, const char* outOfMemory);

/// Rejects the task's promise with an Error whose message is `message` and
/// code kOutOfMemory, where JavaScript can still run and no exception is
/// pending.
void rejectOutOfMemory(PromiseTask* task, const char* message);

/// Throws an Error with `message` and code kOutOfMemory unless an
/// exception is already pending; returns the empty value.
Napi::Value throwOutOfMemory(napi_env env, const char* message);

/// A new empty Buffer, or an empty value when Node-API fails (no throw).
Napi::Value emptyBuffer(napi_env env);

}  // namespace velmor

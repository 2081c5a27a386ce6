// The synchronous LZ4 block exports: they run on the JavaScript thread and
// either return a new Buffer or write into the caller's typed array.
#include <cstdlib>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "lz4_args.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// The byte count a ...To function returns (at most the largest bound, which
// fits 32 bits). A uint32 becomes a small integer, which costs less than a
// heap number.
Napi::Value byteCount(napi_env env, size_t count) {
    // Stays null if the call below fails, which makes the returned Napi::Value an empty one.
    napi_value out = nullptr;
    napi_create_uint32(env, static_cast<uint32_t>(count), &out);
    return Napi::Value(env, out);
}

}  // namespace

Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    ByteView range;
    if (!readInputRange(info, readByteView(info, 0), 1, &range)) return Napi::Value();
    if (range.length == 0) return emptyBuffer(env);
    if (range.length > kLz4MaxInputSize)
        return throwRangeError(env, "lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE");
    OutputBlock block;
    switch (compressToNewBlock(range.data, range.length, &block)) {
        case BlockStatus::outOfMemory:
            return throwOutOfMemory(env, "lz4CompressBlock: out of memory");
        case BlockStatus::failed:
            return throwLz4Error(env, "lz4CompressBlock: compression failed", kLz4CompressionFailed);
        case BlockStatus::ok:
            break;
    }
    napi_value out = blockToBuffer(env, &block);
    if (!out) return throwOutOfMemory(env, "lz4CompressBlock: out of memory");
    return Napi::Value(env, out);
}

Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    ByteView range;
    if (!readInputRange(info, readByteView(info, 0), 3, &range)) return Napi::Value();
    ByteView output = readByteView(info, 1);
    uint32_t outputOffset = readUint32(info, 2, 0);
    if (outputOffset > output.length) return throwRangeError(env, "outputOffset exceeds output buffer");
    if (range.length == 0) return byteCount(env, 0);
    if (range.length > kLz4MaxInputSize)
        return throwRangeError(env, "lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE");
    size_t capacity = output.length - outputOffset;
    size_t written = capacity == 0 ? 0 : compressInto(range.data, range.length, output.data + outputOffset, capacity);
    if (written == 0)
        return throwLz4Error(env, "lz4CompressBlockTo: output buffer too small or compression failed",
                             kLz4OutputTooSmall);
    return byteCount(env, written);
}

Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    uint32_t uncompressedSize = readUint32(info, 1, 0);
    ByteView range;
    if (!readInputRange(info, readByteView(info, 0), 2, &range)) return Napi::Value();
    // A block of 0 bytes is checked like any other: only the empty input
    // and the single zero token decode to nothing.
    if (uncompressedSize == 0) {
        if (isEmptyBlock(range.data, range.length)) return emptyBuffer(env);
        return throwLz4Error(env, "lz4DecompressBlock: decompression failed", kLz4Corrupt);
    }
    if (uncompressedSize > kLz4MaxDecompressedSize)
        return throwRangeError(env, "lz4DecompressBlock: size exceeds 256 MiB");
    if (range.length > kLz4MaxCompressedSize) return throwRangeError(env, "lz4DecompressBlock: input exceeds 2 GiB");
    OutputBlock block;
    switch (decompressToNewBlock(range.data, range.length, uncompressedSize, &block)) {
        case BlockStatus::outOfMemory:
            return throwOutOfMemory(env, "lz4DecompressBlock: out of memory");
        case BlockStatus::failed:
            return throwLz4Error(env, "lz4DecompressBlock: decompression failed", kLz4Corrupt);
        case BlockStatus::ok:
            break;
    }
    napi_value out = blockToBuffer(env, &block);
    if (!out) return throwOutOfMemory(env, "lz4DecompressBlock: out of memory");
    return Napi::Value(env, out);
}

Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    uint32_t uncompressedSize = readUint32(info, 1, 0);
    ByteView range;
    if (!readInputRange(info, readByteView(info, 0), 4, &range)) return Napi::Value();
    ByteView output = readByteView(info, 2);
    uint32_t outputOffset = readUint32(info, 3, 0);
    if (outputOffset > output.length) return throwRangeError(env, "outputOffset exceeds output buffer");
    if (uncompressedSize == 0) {
        if (isEmptyBlock(range.data, range.length)) return byteCount(env, 0);
        return throwLz4Error(env, "lz4DecompressBlockTo: decompression failed", kLz4Corrupt);
    }
    if (output.length - outputOffset < uncompressedSize)
        return throwRangeError(env, "lz4DecompressBlockTo: uncompressedSize exceeds output space");
    if (range.length > kLz4MaxCompressedSize) return throwRangeError(env, "lz4DecompressBlockTo: input exceeds 2 GiB");
    if (!decompressExact(range.data, range.length, output.data + outputOffset, uncompressedSize))
        return throwLz4Error(env, "lz4DecompressBlockTo: decompression failed", kLz4Corrupt);
    return byteCount(env, uncompressedSize);
}

Napi::Value lz4CompressBound(const Napi::CallbackInfo& info) {
    uint32_t inputSize = readUint32(info, 0, 0);
    // An input too large to compress gives 0, which no valid size does: even size 0 has a bound of
    // 16.
    double bound = inputSize > kLz4MaxInputSize ? 0.0 : static_cast<double>(lz4Bound(inputSize));
    return Napi::Number::New(info.Env(), bound);
}

}  // namespace velmor

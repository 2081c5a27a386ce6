// One-shot digests of bytes already in memory: whole typed arrays, byte
// ranges and strings. All run on the JavaScript thread without allocating.
#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "digest128.h"
#include "hash_args.h"

namespace velmor {

Napi::Value digestBufferTo(const Napi::CallbackInfo& info) {
    ByteView input = readByteView(info, 0);
    ByteView output = readByteView(info, 1);
    uint32_t outOffset = readUint32(info, 2, 0);
    if (!digestFits(output.length, outOffset)) return throwOutputTooSmall(info.Env(), "digestBufferTo");
    digestBytes(input.data, input.length, output.data + outOffset);
    return info[1];
}

Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info) {
    ByteView input = readByteView(info, 0);
    uint32_t offset = readUint32(info, 1, 0);
    uint32_t length = readUint32(info, 2, 0);
    if (length > input.length || offset > input.length - length)
        return throwRangeError(info.Env(), "digestBufferRangeTo: offset + length exceeds buffer size");
    ByteView output = readByteView(info, 3);
    uint32_t outOffset = readUint32(info, 4, 0);
    if (!digestFits(output.length, outOffset)) return throwOutputTooSmall(info.Env(), "digestBufferRangeTo");
    digestBytes(input.data ? input.data + offset : nullptr, length, output.data + outOffset);
    return info[3];
}

Napi::Value digestStringTo(const Napi::CallbackInfo& info) {
    ByteView output = readByteView(info, 1);
    uint32_t outOffset = readUint32(info, 2, 0);
    if (!digestFits(output.length, outOffset)) return throwOutputTooSmall(info.Env(), "digestStringTo");
    uint8_t* destination = output.data + outOffset;
    bool converted = withUtf8Bytes(info.Env(), info[0], [destination](const char* bytes, size_t count) {
        writeDigest128(destination, hash128(bytes, count));
    });
    // Hashing only part of a long string would give a digest that looks
    // valid but belongs to other bytes; refuse instead.
    if (!converted) return throwError(info.Env(), "digestStringTo: out of memory");
    return info[1];
}

}  // namespace velmor

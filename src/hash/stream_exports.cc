// The synchronous functions of the streaming hasher: allocation, reset,
// adding bytes and strings, digests, the busy query and cloning.
#include <cstdlib>
#include <new>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "digest128.h"
#include "hash_args.h"
#include "hash_stream.h"

namespace velmor {

namespace {

// Marks the externals that streamAllocState makes, so that an external from
// elsewhere is recognised without dereferencing its data pointer.
constexpr napi_type_tag kStreamTypeTag = {0x5d8f3c2a9b1e4f07ULL, 0xa46c02e7d19b35f1ULL};

// Reads argument `index` as a stream. A null return means an exception has been thrown, so callers
// return an empty value at once. With `allowBusy` a claimed state is returned too, instead of the
// busy Error.
HashStreamState* readStream(const Napi::CallbackInfo& info, size_t index, bool allowBusy) {
    napi_env env = info.Env();
    napi_value value = info[index];
    napi_valuetype type = napi_undefined;
    void* data = nullptr;
    bool tagged = false;
    // The order matters: each test runs only if those before it passed, and the type tag must
    // match before the cast below lets the state's own tag be read. A failed Node-API call ends in
    // the same TypeError as a wrong argument.
    if (napi_typeof(env, value, &type) != napi_ok || type != napi_external ||
        napi_get_value_external(env, value, &data) != napi_ok || !data ||
        napi_check_object_type_tag(env, value, &kStreamTypeTag, &tagged) != napi_ok || !tagged) {
        throwTypeError(env, kInvalidStreamState);
        return nullptr;
    }
    auto* state = static_cast<HashStreamState*>(data);
    // While a state is busy, a pool thread may be writing its hash, so callers that use the hash
    // must be turned away here.
    if (state->tag == kStreamBusyTag) {
        if (allowBusy) return state;
        throwError(env, kStreamBusy);
        return nullptr;
    }
    if (state->tag != kStreamIdleTag) {
        throwTypeError(env, kInvalidStreamState);
        return nullptr;
    }
    return state;
}

// Joins two uint32 arguments, low half first, into a 64-bit seed: low 1 and high 2 give
// 0x200000001. Both are widened to 64 bits beforehand, because shifting a 32-bit value by 32 is
// undefined.
uint64_t readSeed(const Napi::CallbackInfo& info, size_t lowIndex) {
    uint64_t low = readUint32(info, lowIndex, 0);
    uint64_t high = readUint32(info, lowIndex + 1, 0);
    return (high << 32) | low;
}

void resetStream(HashStreamState* state, uint64_t seed) { XXH3_128bits_reset_withSeed(&state->hash, seed); }

// Memory from posix_memalign must be released with free, not delete.
void freeStream(napi_env, void* data, void*) { std::free(data); }

}  // namespace

HashStreamState* readIdleStream(const Napi::CallbackInfo& info, size_t index) { return readStream(info, index, false); }

// The result may be busy, so a caller may look at its tag but must not touch its hash.
HashStreamState* readAnyStream(const Napi::CallbackInfo& info, size_t index) { return readStream(info, index, true); }

Napi::Value streamAllocState(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    void* memory = nullptr;
    // xxHash requires its streaming state on a 64-byte boundary, which plain malloc does not
    // promise.
    if (posix_memalign(&memory, 64, sizeof(HashStreamState)) != 0 || !memory)
        return throwError(env, "streamAllocState: out of memory");
    auto* state = new (memory) HashStreamState;
    state->tag = kStreamIdleTag;
    // The library re-derives its secret only when the seed changes, so the
    // fresh memory must first say "seed 0".
    XXH3_INITSTATE(&state->hash);
    resetStream(state, readSeed(info, 0));
    napi_value external = nullptr;
    if (napi_create_external(env, state, freeStream, nullptr, &external) != napi_ok) {
        std::free(memory);
        Napi::Error::New(env).ThrowAsJavaScriptException();
        return Napi::Value();
    }
    // Without the type tag the state could never be used; the external and
    // its finalizer already own the memory here.
    if (napi_type_tag_object(env, external, &kStreamTypeTag) != napi_ok) {
        Napi::Error::New(env).ThrowAsJavaScriptException();
        return Napi::Value();
    }
    return Napi::Value(env, external);
}

// Discards the bytes added so far and starts again under the seed in arguments 1 and 2; the same
// external stays usable.
Napi::Value streamReset(const Napi::CallbackInfo& info) {
    HashStreamState* state = readIdleStream(info, 0);
    if (!state) return Napi::Value();
    resetStream(state, readSeed(info, 1));
    return info.Env().Undefined();
}

Napi::Value streamAddBuffer(const Napi::CallbackInfo& info) {
    HashStreamState* state = readIdleStream(info, 0);
    if (!state) return Napi::Value();
    ByteView data = readByteView(info, 1);
    size_t offset = 0;
    size_t length = data.length;
    if (info.Length() >= 3) {
        offset = readUint32(info, 2, 0);
        uint32_t given = 0;
        if (info.Length() >= 4 && napi_get_value_uint32(info.Env(), info[3], &given) == napi_ok) {
            length = given;
            // The length is tested first so that the unsigned subtraction cannot wrap. With 10
            // bytes, offset 6 and length 4 pass, while offset 8 and length 4 throw because 8
            // exceeds 6.
            if (length > data.length || offset > data.length - length)
                return throwRangeError(info.Env(), "streamAddBuffer: offset + length exceeds buffer size");
        } else {
            // Reached when the length is absent or not a number: the range runs to the end, and an
            // offset equal to the buffer size selects nothing.
            if (offset > data.length) return throwRangeError(info.Env(), "streamAddBuffer: offset exceeds buffer size");
            length = data.length - offset;
        }
    }
    if (length > 0) update128(&state->hash, data.data + offset, length);
    return info.Env().Undefined();
}

Napi::Value streamAddString(const Napi::CallbackInfo& info) {
    HashStreamState* state = readIdleStream(info, 0);
    if (!state) return Napi::Value();
    // The string is hashed as UTF-8, so it gives the same digest as adding a buffer of those
    // bytes.
    bool converted = withUtf8Bytes(info.Env(), info[1], [state](const char* bytes, size_t count) {
        if (count > 0) update128(&state->hash, bytes, count);
    });
    // Adding nothing for a long string would leave a stream that silently
    // misses its bytes; refuse instead.
    if (!converted) return throwError(info.Env(), "streamAddString: out of memory");
    return info.Env().Undefined();
}

Napi::Value streamDigestTo(const Napi::CallbackInfo& info) {
    HashStreamState* state = readIdleStream(info, 0);
    if (!state) return Napi::Value();
    ByteView output = readByteView(info, 1);
    uint32_t offset = readUint32(info, 2, 0);
    if (!digestFits(output.length, offset))
        return throwRangeError(info.Env(), "streamDigestTo: offset + 16 exceeds output buffer size");
    // Taking a digest leaves the state unchanged, so more bytes can be added and a later digest
    // covers them all.
    writeDigest128(output.data + offset, XXH3_128bits_digest(&state->hash));
    return info[1];
}

Napi::Value streamIsBusy(const Napi::CallbackInfo& info) {
    HashStreamState* state = readAnyStream(info, 0);
    if (!state) return Napi::Value();
    // readStream lets through only the idle and busy tags, so false here means idle.
    return Napi::Boolean::New(info.Env(), state->tag == kStreamBusyTag);
}

// Copies the second argument's hash into the first. Both must be idle, since a source still being
// fed could be copied half updated. The tags are not copied.
Napi::Value streamClone(const Napi::CallbackInfo& info) {
    HashStreamState* target = readIdleStream(info, 0);
    if (!target) return Napi::Value();
    HashStreamState* source = readIdleStream(info, 1);
    if (!source) return Napi::Value();
    // xxHash copies with memcpy, which is undefined for overlapping memory, so cloning a stream
    // onto itself does nothing.
    if (target != source) XXH3_copyState(&target->hash, &source->hash);
    return info.Env().Undefined();
}

}  // namespace velmor

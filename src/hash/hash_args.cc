/*
 * Reads typed array arguments when a call starts and stores digests when its task completes,
 * fetching pointer and length afresh for the store.
 */
#include "hash_args.h"

#include <cstdio>
#include <cstring>

#include "../runtime/args.h"
#include "digest128.h"

namespace velmor {

Napi::Value throwOutputTooSmall(napi_env env, const char* name) {
    char message[128];
    // snprintf cuts a long name to fit, so the message stays terminated.
    std::snprintf(message, sizeof message, "%s: outOffset + 16 exceeds output buffer size", name);
    return throwRangeError(env, message);
}

WrappedArray readWrappedArray(const Napi::CallbackInfo& info, size_t index) {
    WrappedArray out;
    Napi::Uint8Array array(info.Env(), info[index]);
    if (exceptionPending(info.Env())) return out;
    out.ok = true;
    out.data = array.Data();
    // A null pointer counts as zero bytes, so callers that derive room from count find none.
    out.count = out.data ? array.ElementLength() : 0;
    return out;
}

void storeDigestIfRoom(napi_env env, napi_value value, uint32_t offset, const uint8_t* digest) {
    uint8_t* data = nullptr;
    size_t length = 0;
    // A failed check skips the copy silently; FilesTask::onComplete still resolves with the array.
    if (readTypedBytes(env, value, &data, &length) && data && digestFits(length, offset))
        std::memcpy(data + offset, digest, kDigestSize);
}

}  // namespace velmor

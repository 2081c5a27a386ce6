// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

// Like the others here, it reads no argument, so every call fails alike whatever it is given. The
// Error is thrown during the call, not delivered through a promise.
Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "encodedPathsDigestFilesParallelTo: not implemented"); }

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "encodedPathsDigestFilesSequentialTo: not implemented"); }

Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddFilesParallel: not implemented"); }

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddFilesSequential: not implemented"); }

// Throws even for two identical paths, so a caller never receives a false that could be mistaken
// for a comparison.
Napi::Value filesEqual(const Napi::CallbackInfo& info) { return throwError(info.Env(), "filesEqual: not implemented"); }

}  // namespace velmor

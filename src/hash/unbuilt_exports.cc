// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

Napi::Value digestBufferTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "digestBufferTo: not implemented"); }

Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "digestBufferRangeTo: not implemented"); }

Napi::Value digestStringTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "digestStringTo: not implemented"); }

Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "encodedPathsDigestFilesParallelTo: not implemented"); }

Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "encodedPathsDigestFilesSequentialTo: not implemented"); }

Napi::Value digestFileTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "digestFileTo: not implemented"); }

Napi::Value streamAllocState(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAllocState: not implemented"); }

Napi::Value streamReset(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamReset: not implemented"); }

Napi::Value streamAddBuffer(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddBuffer: not implemented"); }

Napi::Value streamAddString(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddString: not implemented"); }

Napi::Value streamDigestTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamDigestTo: not implemented"); }

Napi::Value streamAddFile(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddFile: not implemented"); }

Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddFilesParallel: not implemented"); }

Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamAddFilesSequential: not implemented"); }

Napi::Value streamIsBusy(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamIsBusy: not implemented"); }

Napi::Value streamClone(const Napi::CallbackInfo& info) { return throwError(info.Env(), "streamClone: not implemented"); }

Napi::Value filesEqual(const Napi::CallbackInfo& info) { return throwError(info.Env(), "filesEqual: not implemented"); }

}  // namespace velmor

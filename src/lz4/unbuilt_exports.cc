// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

// The exception comes from the call itself, so the caller gets no promise. lz4_tasks.cc defines
// this and the three functions below with the same signatures, so one binary can link only one of
// the two files.
Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4CompressBlockAsync: not implemented"); }

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressBlockAsync: not implemented"); }

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4ReadAndCompress: not implemented"); }

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressAndWrite: not implemented"); }

}  // namespace velmor

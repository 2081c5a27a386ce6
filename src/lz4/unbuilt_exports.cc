// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4CompressBlock: not implemented"); }

Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4CompressBlockTo: not implemented"); }

Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4CompressBlockAsync: not implemented"); }

Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressBlock: not implemented"); }

Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressBlockTo: not implemented"); }

Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressBlockAsync: not implemented"); }

Napi::Value lz4CompressBound(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4CompressBound: not implemented"); }

Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4ReadAndCompress: not implemented"); }

Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info) { return throwError(info.Env(), "lz4DecompressAndWrite: not implemented"); }

}  // namespace velmor

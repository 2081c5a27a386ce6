// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

Napi::Value cacheOpen(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheOpen: not implemented"); }

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheStatHash: not implemented"); }

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheFileStatGet: not implemented"); }

}  // namespace velmor

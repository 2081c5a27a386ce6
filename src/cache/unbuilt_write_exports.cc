// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

Napi::Value cacheWrite(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheWrite: not implemented"); }

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheWriteNew: not implemented"); }

}  // namespace velmor

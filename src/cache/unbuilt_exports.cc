// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

Napi::Value cacheOpen(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheOpen: not implemented"); }

Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheOpenLockOnly: not implemented"); }

Napi::Value cacheClose(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheClose: not implemented"); }

Napi::Value cacheIsLocked(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheIsLocked: not implemented"); }

Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheWaitUnlocked: not implemented"); }

Napi::Value cacheFireCancel(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheFireCancel: not implemented"); }

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheStatHash: not implemented"); }

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) { return throwError(info.Env(), "cacheFileStatGet: not implemented"); }

}  // namespace velmor

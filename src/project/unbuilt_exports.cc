// Placeholders for exports that are not built yet; each one throws.
#include "../runtime/args.h"
#include "../runtime/exports.h"

namespace velmor {

// In all four functions throwError leaves a JavaScript exception pending and returns an empty
// value. The arguments are never read, so any call fails alike, and the names without Sync throw
// during the call instead of returning a promise.
Napi::Value findProjectRoot(const Napi::CallbackInfo& info) { return throwError(info.Env(), "findProjectRoot: not implemented"); }

Napi::Value findProjectRootSync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "findProjectRootSync: not implemented"); }

Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info) { return throwError(info.Env(), "findNearestProjectFiles: not implemented"); }

Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info) { return throwError(info.Env(), "findNearestProjectFilesSync: not implemented"); }

}  // namespace velmor

#include "scan_entry.h"

#include <napi.h>

#include "../runtime/exports.h"
#include "scan_exports.h"

namespace velmor::scan {

napi_value initScanEntry(napi_env env, napi_value exportsValue) {
    if (!createAddonData(env)) return nullptr;
    Napi::Env napiEnv(env);
    Napi::Object exports(env, exportsValue);
    exports.Set("scan", Napi::Function::New(napiEnv, scanAsync, "scan"));
    exports.Set("scanSync", Napi::Function::New(napiEnv, scanSync, "scanSync"));
    return exportsValue;
}

}  // namespace velmor::scan

#include "scan_entry.h"

#include "../runtime/exports.h"

namespace velmor::scan {

napi_value initScanEntry(napi_env env, napi_value exports) {
    if (!createAddonData(env)) return nullptr;
    return exports;
}

}  // namespace velmor::scan

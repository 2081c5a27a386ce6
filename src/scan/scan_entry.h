// The scanner's native entry: the exports of the directory walker, attached
// to their own exports object (never to the module's).
#pragma once

#include <node_api.h>

namespace velmor::scan {

/// Creates the environment's AddonData for this entry and attaches the
/// scanner's functions to `exports`. Returns `exports`, or null with a
/// JavaScript exception pending.
napi_value initScanEntry(napi_env env, napi_value exports);

}  // namespace velmor::scan

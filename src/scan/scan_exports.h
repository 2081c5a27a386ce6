// The scanner entry's JavaScript functions.
#pragma once

#include <napi.h>

namespace velmor::scan {

/// scan(root, flags, exclude, include, settings, cancel): a promise of the
/// walk's raw result. settings is [home, xdgConfigHome, systemConfig,
/// globalConfig ("\0" when unset)]; cancel a Uint8Array whose first byte,
/// once non-zero, stops the walk.
Napi::Value scanAsync(const Napi::CallbackInfo& info);

/// scanSync(root, flags, exclude, include, settings): the same, on the
/// calling thread (the walk still spreads over threads of its own).
Napi::Value scanSync(const Napi::CallbackInfo& info);

}  // namespace velmor::scan

// The environment's registry of cache locks handed to JavaScript: locked
// descriptors keyed by their own number, which the state header's lockHandle
// carries. JavaScript thread only.
#pragma once

#include <cstdint>

#include "../runtime/addon_data.h"
#include "cache_lock.h"

namespace velmor {

/// Moves a held lock into the registry under its descriptor number d and
/// returns d; `holder` is left with -1. An entry already under d is stale
/// (its descriptor was closed outside the module and the number reused): it
/// is replaced, and a descriptor it still names is closed only when that is
/// not d. A holder without a descriptor, or a null addon, registers nothing
/// and returns -1 (the holder is released then).
int32_t registerLock(AddonData* addon, LockHolder& holder);

/// Takes the entry under `handle` out of the registry: its descriptor and
/// locked flag move to the result and the entry is erased without closing
/// anything. An absent entry (or null addon) gives an empty holder.
LockHolder takeLock(AddonData* addon, int32_t handle);

/// Gives the lock under `handle` back: clears its locked flag, closes its
/// descriptor and erases the entry. Returns whether an entry was found.
bool closeLock(AddonData* addon, int32_t handle);

}  // namespace velmor

#include "cache_registry.h"

#include <utility>

namespace velmor {

int32_t registerLock(AddonData* addon, LockHolder& holder) {
    const int32_t d = holder.fd;
    if (d < 0 || !addon) {
        holder.release();
        return -1;
    }
    auto found = addon->lockRegistry.find(d);
    if (found == addon->lockRegistry.end()) {
        addon->lockRegistry.emplace(d, std::move(holder));
    } else {
        // The number d is open again, now for this lock: the old record
        // must not close it. Any other descriptor it names is closed by the
        // assignment.
        if (found->second.fd == d) {
            found->second.fd = -1;
            found->second.locked = false;
        }
        found->second = std::move(holder);
    }
    return d;
}

LockHolder takeLock(AddonData* addon, int32_t handle) {
    if (!addon) return LockHolder();
    auto found = addon->lockRegistry.find(handle);
    if (found == addon->lockRegistry.end()) return LockHolder();
    LockHolder out = std::move(found->second);
    addon->lockRegistry.erase(found);
    return out;
}

bool closeLock(AddonData* addon, int32_t handle) {
    if (!addon) return false;
    auto found = addon->lockRegistry.find(handle);
    if (found == addon->lockRegistry.end()) return false;
    found->second.release();
    addon->lockRegistry.erase(found);
    return true;
}

}  // namespace velmor

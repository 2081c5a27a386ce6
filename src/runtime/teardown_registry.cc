#include "teardown_registry.h"

namespace velmor {

namespace {

// Zero-initialized before any static initializer runs, so subsystems can
// register from theirs.
std::atomic<void (*)()> lastEnvironmentHooks[kMaxLastEnvironmentHooks];
std::atomic<int> liveEnvironments{0};

}  // namespace

bool onLastEnvironmentEnd(void (*release)()) {
    for (auto& slot : lastEnvironmentHooks) {
        void (*expected)() = nullptr;
        if (slot.compare_exchange_strong(expected, release)) return true;
    }
    return false;
}

void environmentStarted() { liveEnvironments.fetch_add(1, std::memory_order_acq_rel); }

void environmentEnded() {
    if (liveEnvironments.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (auto& slot : lastEnvironmentHooks) {
        if (void (*release)() = slot.load(std::memory_order_acquire)) release();
    }
}

void cancelAll(CancelToken* head) {
    for (CancelToken* token = head; token; token = token->next) cancelToken(token);
}

void releaseAll(LockRegistry& registry) {
    for (auto& entry : registry) entry.second.release();
    // Each fd is already -1 here, so the destructors close nothing twice.
    registry.clear();
}

}  // namespace velmor

/*
 * Flags every token in a list as cancelled, and closes registered descriptors.
 */
#include "teardown_registry.h"

namespace velmor {

void cancelAll(CancelToken* head) {
    for (CancelToken* token = head; token; token = token->next) cancelToken(token);
}

void releaseAll(LockRegistry& registry) {
    for (auto& entry : registry) entry.second.release();
    // Each fd is already -1 here, so the destructors close nothing twice.
    registry.clear();
}

}  // namespace velmor

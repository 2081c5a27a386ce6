#include "path_list.h"

#include <cstdlib>
#include <cstring>

namespace velmor {

namespace {

// Room for this many entries at first; the table doubles when full.
constexpr size_t kInitialEntries = 16;

}  // namespace

void PathTable::clear() {
    std::free(starts_);
    starts_ = nullptr;
    count_ = 0;
}

bool PathTable::parse(const uint8_t* data, size_t length) {
    clear();
    if (!data || length == 0) return true;
    size_t capacity = 0;
    const uint8_t* at = data;
    const uint8_t* end = data + length;
    while (at < end) {
        const void* nul = std::memchr(at, 0, static_cast<size_t>(end - at));
        if (!nul) break;
        // One slot more than the entries: the start of the would-be next
        // entry closes the last one.
        if (count_ + 2 > capacity) {
            size_t grown = capacity ? capacity * 2 : kInitialEntries + 1;
            void* bigger = std::realloc(starts_, grown * sizeof(const uint8_t*));
            if (!bigger) {
                clear();
                return false;
            }
            starts_ = static_cast<const uint8_t**>(bigger);
            capacity = grown;
        }
        starts_[count_++] = at;
        at = static_cast<const uint8_t*>(nul) + 1;
        starts_[count_] = at;
    }
    return true;
}

bool PathTable::copyEntry(size_t i, char* out, size_t capacity) const {
    size_t length = entryLength(i);
    if (length >= capacity) return false;
    std::memcpy(out, starts_[i], length);
    out[length] = '\0';
    return true;
}

}  // namespace velmor

// HashStreamState: the streaming hasher behind a JavaScript external, and
// the busy protocol that hands it to one asynchronous feeder at a time.
#pragma once

#include <napi.h>

#include <cstdint>

#include "xxh.h"

namespace velmor {

/// Tag words, the eight bytes "tats3HXX" and "ysub3HXX" read little-endian.
constexpr uint64_t kStreamIdleTag = 0x5858483373746174ULL;
constexpr uint64_t kStreamBusyTag = 0x5858483362757379ULL;

/// One stream: the XXH3 streaming state and the tag that marks it idle or
/// busy. Allocated with posix_memalign at 64 bytes (the library's vector
/// code needs it) and owned by the external that streamAllocState returns.
/// The tag is read and written only on the JavaScript thread.
struct alignas(64) HashStreamState {
    XXH3_state_t hash;
    uint64_t tag;
};

constexpr const char* kInvalidStreamState = "Invalid stream state: expected object from streamAllocState()";
constexpr const char* kStreamBusy =
    "XxHash128Stream: cannot use state while an async operation is pending \xE2\x80\x94 await it first";

/// Finds the stream state of argument `index`, or null with the exception
/// thrown: the TypeError for anything that is not an external made by
/// streamAllocState, the busy Error for a state a feeder holds. Only
/// externals carrying the module's type tag are dereferenced, so a foreign
/// external is refused without reading its memory.
HashStreamState* readIdleStream(const Napi::CallbackInfo& info, size_t index);

/// Like readIdleStream but accepts a busy state too (for streamIsBusy).
HashStreamState* readAnyStream(const Napi::CallbackInfo& info, size_t index);

/// Reads argument `index` as an idle stream and marks it busy at once, for an
/// asynchronous feeder. Returns null with the exception thrown otherwise.
inline HashStreamState* claimStream(const Napi::CallbackInfo& info, size_t index) {
    HashStreamState* state = readIdleStream(info, index);
    if (state) state->tag = kStreamBusyTag;
    return state;
}

/// Gives a claimed state back. Feeders call it before settling their promise
/// and when their own argument reads fail after the claim.
inline void releaseStream(HashStreamState* state) { state->tag = kStreamIdleTag; }

}  // namespace velmor

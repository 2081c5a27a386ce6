// XXH3-128 (seed 0) for the module's hashing of long inputs: on an x86-64
// processor whose AVX-512F and AVX-512BW units the OS has enabled, the AVX2
// build runs xxHash's 512-bit accumulate and scramble steps; everywhere else
// (and in the baseline build, which has no such code) the inlined path of
// xxh.h. Both give the same digests and the same streaming states, so a
// state fed on one path may be fed and digested on the other. Plain C++.
#pragma once

#include <cstddef>

#include "xxh.h"

#if defined(__x86_64__) && defined(__AVX2__)
#define VELMOR_WIDE_HASH 1
#else
#define VELMOR_WIDE_HASH 0
#endif

namespace velmor {

/// Inputs from this length on take the 512-bit path where it is enabled;
/// below it the inlined path is as fast. Must exceed 240, the longest input
/// xxHash hashes without its accumulators.
constexpr size_t kWideHashMin = 768;

/// True when this build and processor run the 512-bit path: decided once,
/// when the module (or test binary) is loaded.
bool wideHashEnabled();

#if VELMOR_WIDE_HASH
extern const bool kWideHashEnabled;

/// The 512-bit path, whatever the processor: callers check kWideHashEnabled.
/// `length` must exceed 240.
XXH128_hash_t hashLong128Avx512(const void* data, size_t length);
/// Adds `length` bytes to `state` with the 512-bit path.
void update128Avx512(XXH3_state_t* state, const void* data, size_t length);
#endif

/// XXH3-128 of `length` bytes at `data` (seed 0).
inline XXH128_hash_t hash128(const void* data, size_t length) {
#if VELMOR_WIDE_HASH
    if (length >= kWideHashMin && kWideHashEnabled) return hashLong128Avx512(data, length);
#endif
    return XXH3_128bits(data, length);
}

/// Adds `length` bytes at `data` to `state`.
inline void update128(XXH3_state_t* state, const void* data, size_t length) {
#if VELMOR_WIDE_HASH
    if (length >= kWideHashMin && kWideHashEnabled) return update128Avx512(state, data, length);
#endif
    XXH3_128bits_update(state, data, length);
}

}  // namespace velmor

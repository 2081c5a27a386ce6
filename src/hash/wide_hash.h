// XXH3-128 (seed 0) for the module's hashing, with the long-input loops
// chosen once, when the module (or test binary) is loaded: on x86-64 the
// AVX-512 kernel where the processor has AVX-512F and AVX-512BW and the
// operating system saves their registers, else the AVX2 kernel where it has
// AVX2 and the AVX register state, else the inlined SSE2 path of xxh.h that
// every x86-64 processor runs. VELMOR_BASELINE set to anything but empty or
// "0" forces the inlined path. Elsewhere (AArch64: NEON) there is nothing
// to choose. Every kernel gives the same digests and the same streaming
// states, so a state fed by one may be fed and digested by another.
// Plain C++.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xxh.h"

#if defined(__x86_64__)
#define VELMOR_HASH_DISPATCH 1
#else
#define VELMOR_HASH_DISPATCH 0
#endif

namespace velmor {

/// The loops a long input can run through.
enum class HashKernel : uint8_t {
    portable,  ///< xxh.h's inlined path (SSE2 on x86-64, NEON on AArch64)
    avx2,      ///< xxHash's 256-bit accumulate and scramble steps
    avx512,    ///< xxHash's 512-bit steps, for inputs from kAvx512Min bytes
};

/// What the processor and operating system allow, as CPUID and XCR0 report it.
struct CpuVectorSupport {
    bool avx2 = false;    ///< AVX and AVX2, with the AVX register state saved
    bool avx512 = false;  ///< AVX-512F and AVX-512BW, with the ZMM and opmask state saved
};

/// Asks the processor (CPUID) and the operating system (XGETBV, where CPUID
/// says OSXSAVE). All false off x86-64. Never executes an instruction that
/// CPUID has not reported.
CpuVectorSupport detectCpuVectorSupport();

/// The kernel for `support`: the widest it allows, or `portable` when
/// `forcePortable`.
HashKernel chooseHashKernel(CpuVectorSupport support, bool forcePortable);

/// The kernel chosen when the module was loaded (from detectCpuVectorSupport
/// and VELMOR_BASELINE); fixed for the life of the process.
HashKernel hashKernel();

/// Inputs from this length on run the AVX-512 kernel where it is chosen;
/// below it the AVX2 kernel is as fast, without the 512-bit steps' longer
/// start-up.
constexpr size_t kAvx512Min = 768;

/// Inputs from this length on (up to kFarPrefetchMin) run the AVX-512
/// kernel that prefetches 4 KiB ahead (wide_hash_ahead.cc) where AVX-512 is
/// chosen.
constexpr size_t kAheadPrefetchMin = size_t{1} << 20;

/// Inputs from this length on are taken to come from memory rather than
/// the caches (it is 3/4 of the 32 MiB L3 of the machine measured) and run
/// the AVX2 kernel that prefetches far ahead (wide_hash_far.cc), whichever
/// of the other two is chosen.
constexpr size_t kFarPrefetchMin = size_t{24} << 20;

#if VELMOR_HASH_DISPATCH
extern const HashKernel kHashKernel;

/// XXH3-128 of an input longer than XXH3_MIDSIZE_MAX (240) bytes through
/// `kernel`, which the processor must support (callers check hashKernel()).
XXH128_hash_t hashLong128With(HashKernel kernel, const void* data, size_t length);
/// Adds `length` bytes to `state` through `kernel`, as XXH3_128bits_update does.
void update128With(HashKernel kernel, XXH3_state_t* state, const void* data, size_t length);

/// The far-prefetching AVX2 kernel (any length above 240 bytes; the
/// processor must have AVX2): what the two functions above run from
/// kFarPrefetchMin bytes on.
XXH128_hash_t hashLong128Avx2Far(const void* data, size_t length);
void update128Avx2Far(XXH3_state_t* state, const void* data, size_t length);

/// The AVX-512 kernel that prefetches 4 KiB ahead (any length above 240
/// bytes; the processor must have AVX-512F and BW): what the two functions
/// above run from kAheadPrefetchMin bytes on, where AVX-512 is chosen.
XXH128_hash_t hashLong128Avx512Ahead(const void* data, size_t length);
void update128Avx512Ahead(XXH3_state_t* state, const void* data, size_t length);
#endif

/// XXH3-128 of `length` bytes at `data` (seed 0).
inline XXH128_hash_t hash128(const void* data, size_t length) {
#if VELMOR_HASH_DISPATCH
    if (length > XXH3_MIDSIZE_MAX && kHashKernel != HashKernel::portable)
        return hashLong128With(kHashKernel, data, length);
#endif
    return XXH3_128bits(data, length);
}

/// Adds `length` bytes at `data` to `state`.
inline void update128(XXH3_state_t* state, const void* data, size_t length) {
#if VELMOR_HASH_DISPATCH
    if (kHashKernel != HashKernel::portable) return update128With(kHashKernel, state, data, length);
#endif
    XXH3_128bits_update(state, data, length);
}

}  // namespace velmor

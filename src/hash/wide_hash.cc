// The 512-bit long-input path of XXH3-128, compiled for AVX-512F/BW in this
// one file only (the rest of the AVX2 build may run on processors without
// it), and the run-time check that chooses it. The baseline build compiles
// none of it.
#if defined(__x86_64__) && defined(__AVX2__)
#define XXH_DISPATCH_AVX512 1
// The 512-bit steps need their accumulators 64-byte aligned (the streaming
// state always is).
#define XXH_ACC_ALIGN 64
#define XXH_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector,
// which its inliner reports as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

#include "wide_hash.h"

#if VELMOR_WIDE_HASH
#include <cpuid.h>

#include <cstdint>
#endif

namespace velmor {

#if VELMOR_WIDE_HASH

namespace {

// AVX-512F and AVX-512BW reported by CPUID, and the OS saving the state they
// need: XCR0 bits 1-2 (SSE, AVX) and 5-7 (opmask, upper ZMM halves, ZMM16-31).
bool detectWideHash() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_OSXSAVE)) return false;
    uint32_t xcr0Low = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    constexpr uint32_t kZmmState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    if ((xcr0Low & kZmmState) != kZmmState) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & bit_AVX512F) && (ebx & bit_AVX512BW);
}

}  // namespace

extern const bool kWideHashEnabled = detectWideHash();

XXH_TARGET_AVX512 XXH128_hash_t hashLong128Avx512(const void* data, size_t length) {
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_avx512,
                                       XXH3_scrambleAcc_avx512);
}

XXH_TARGET_AVX512 void update128Avx512(XXH3_state_t* state, const void* data, size_t length) {
    XXH3_update(state, static_cast<const xxh_u8*>(data), length, XXH3_accumulate_512_avx512, XXH3_scrambleAcc_avx512);
}

bool wideHashEnabled() { return kWideHashEnabled; }

#else

bool wideHashEnabled() { return false; }

#endif

}  // namespace velmor

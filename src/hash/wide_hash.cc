// The long-input kernels of XXH3-128 on x86-64 and the run-time choice
// between them. The module is compiled for the x86-64 baseline; only the
// functions here that run xxHash's AVX2 or AVX-512 loops are compiled for
// those instruction sets (function-level target attributes on the header's
// own kernels, which xxHash provides for this through XXH_DISPATCH_AVX2 and
// XXH_DISPATCH_AVX512), and they run only where detectCpuVectorSupport
// found the processor and operating system able to. No other function of
// the module holds an instruction the baseline lacks; BMI2 in particular is
// used nowhere, so a processor (or virtual machine) with AVX2 and without
// BMI2 runs the AVX2 kernel.
#if defined(__x86_64__)
#define XXH_DISPATCH_AVX2 1
#define XXH_DISPATCH_AVX512 1
// The 512-bit steps need their accumulators 64-byte aligned (the streaming
// state always is).
#define XXH_ACC_ALIGN 64
#define XXH_TARGET_AVX2 __attribute__((target("avx2")))
#define XXH_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
// GCC 12's AVX-512 intrinsics start from a deliberately undefined vector,
// which its inliner reports as (maybe) uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// xxhash.h includes only the SSE2 intrinsics in a baseline build; these
// declare the wider ones for the target-attributed functions.
#include <immintrin.h>
#endif

#include "wide_hash.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace velmor {

CpuVectorSupport detectCpuVectorSupport() {
    CpuVectorSupport support;
#if defined(__x86_64__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return support;
    // XGETBV exists only where CPUID says OSXSAVE; AVX code needs the AVX
    // flag as well.
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX)) return support;
    uint32_t xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    // XCR0 bits 1-2: SSE and AVX (upper YMM halves) state; 5-7: opmask,
    // upper ZMM halves of ZMM0-15, ZMM16-31.
    constexpr uint32_t kYmmState = (1u << 1) | (1u << 2);
    constexpr uint32_t kZmmState = kYmmState | (1u << 5) | (1u << 6) | (1u << 7);
    if ((xcr0 & kYmmState) != kYmmState) return support;
    if (__get_cpuid_max(0, nullptr) < 7) return support;
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    support.avx2 = (ebx & bit_AVX2) != 0;
    support.avx512 = support.avx2 && (xcr0 & kZmmState) == kZmmState && (ebx & bit_AVX512F) && (ebx & bit_AVX512BW);
#endif
    return support;
}

HashKernel chooseHashKernel(CpuVectorSupport support, bool forcePortable) {
    if (forcePortable) return HashKernel::portable;
    if (support.avx512) return HashKernel::avx512;
    if (support.avx2) return HashKernel::avx2;
    return HashKernel::portable;
}

namespace {

bool portableForced() {
    const char* value = std::getenv("VELMOR_BASELINE");
    return value && value[0] && !(value[0] == '0' && value[1] == 0);
}

}  // namespace

#if VELMOR_HASH_DISPATCH

// Chosen while the module file is loaded, before any export can run.
extern const HashKernel kHashKernel = chooseHashKernel(detectCpuVectorSupport(), portableForced());

namespace {

XXH_TARGET_AVX2 XXH128_hash_t hashLong128Avx2(const void* data, size_t length) {
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_avx2,
                                       XXH3_scrambleAcc_avx2);
}

XXH_TARGET_AVX512 XXH128_hash_t hashLong128Avx512(const void* data, size_t length) {
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_avx512,
                                       XXH3_scrambleAcc_avx512);
}

XXH_TARGET_AVX2 void update128Avx2(XXH3_state_t* state, const void* data, size_t length) {
    XXH3_update(state, static_cast<const xxh_u8*>(data), length, XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2);
}

XXH_TARGET_AVX512 void update128Avx512(XXH3_state_t* state, const void* data, size_t length) {
    XXH3_update(state, static_cast<const xxh_u8*>(data), length, XXH3_accumulate_512_avx512, XXH3_scrambleAcc_avx512);
}

}  // namespace

XXH128_hash_t hashLong128With(HashKernel kernel, const void* data, size_t length) {
    if (kernel != HashKernel::portable && length >= kFarPrefetchMin) return hashLong128Avx2Far(data, length);
    if (kernel == HashKernel::avx512 && length >= kAheadPrefetchMin) return hashLong128Avx512Ahead(data, length);
    if (kernel == HashKernel::avx512 && length >= kAvx512Min) return hashLong128Avx512(data, length);
    if (kernel != HashKernel::portable) return hashLong128Avx2(data, length);
    return XXH3_128bits(data, length);
}

void update128With(HashKernel kernel, XXH3_state_t* state, const void* data, size_t length) {
    if (kernel != HashKernel::portable && length >= kFarPrefetchMin) return update128Avx2Far(state, data, length);
    if (kernel == HashKernel::avx512 && length >= kAheadPrefetchMin) return update128Avx512Ahead(state, data, length);
    if (kernel == HashKernel::avx512 && length >= kAvx512Min) return update128Avx512(state, data, length);
    if (kernel != HashKernel::portable) return update128Avx2(state, data, length);
    XXH3_128bits_update(state, data, length);
}

HashKernel hashKernel() { return kHashKernel; }

#else

HashKernel hashKernel() { return chooseHashKernel(detectCpuVectorSupport(), portableForced()); }

#endif

}  // namespace velmor

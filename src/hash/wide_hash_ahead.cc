// The AVX-512 kernel of XXH3-128 again, for inputs from kAheadPrefetchMin
// up to kFarPrefetchMin bytes: in a file of its own so that xxHash's loop
// prefetches 4 KiB ahead instead of its 384 bytes. Such inputs live in the
// outer caches rather than in L1 and L2; measured on an AMD EPYC over 1, 4
// and 16 MiB 16 bytes past a 64-byte boundary (as a Node.js Buffer's memory
// is), this ran 5-9% faster than the 384-byte distance, and at 16 KiB 4%
// slower, so shorter inputs keep the kernel of wide_hash.cc.
#if defined(__x86_64__)
#define XXH_DISPATCH_AVX512 1
#define XXH_ACC_ALIGN 64
#define XXH_TARGET_AVX512 __attribute__((target("avx512f,avx512bw")))
#define XXH_PREFETCH_DIST 4096
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

#include "wide_hash.h"

namespace velmor {

#if VELMOR_HASH_DISPATCH

XXH_TARGET_AVX512 XXH128_hash_t hashLong128Avx512Ahead(const void* data, size_t length) {
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_avx512,
                                       XXH3_scrambleAcc_avx512);
}

XXH_TARGET_AVX512 void update128Avx512Ahead(XXH3_state_t* state, const void* data, size_t length) {
    XXH3_update(state, static_cast<const xxh_u8*>(data), length, XXH3_accumulate_512_avx512, XXH3_scrambleAcc_avx512);
}

#endif

}  // namespace velmor

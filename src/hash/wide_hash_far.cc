// The AVX2 kernel of XXH3-128 again, for inputs too long to be in the
// processor's caches (from kFarPrefetchMin bytes on), in a file of its own
// so that xxHash's loop prefetches 16 KiB ahead instead of its 384 bytes.
// Reading from memory, the short distance leaves the loop waiting on each
// cache line; measured on an AMD EPYC (32 MiB L3) over 64 MiB of data in a
// Node.js Buffer, this kernel ran at 51-58 GB/s where the 384-byte distance
// ran at 39 GB/s and the AVX-512 kernel at 21-25 GB/s (its 64-byte loads
// each span two cache lines in a Buffer, whose memory is 16-byte aligned).
// Within the caches the far prefetch gains nothing, so shorter inputs keep
// the kernels of wide_hash.cc.
#if defined(__x86_64__)
#define XXH_DISPATCH_AVX2 1
#define XXH_ACC_ALIGN 64
#define XXH_TARGET_AVX2 __attribute__((target("avx2")))
#define XXH_PREFETCH_DIST 16384
#include <immintrin.h>
#endif

#include "wide_hash.h"

namespace velmor {

#if VELMOR_HASH_DISPATCH

XXH_TARGET_AVX2 XXH128_hash_t hashLong128Avx2Far(const void* data, size_t length) {
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_avx2,
                                       XXH3_scrambleAcc_avx2);
}

XXH_TARGET_AVX2 void update128Avx2Far(XXH3_state_t* state, const void* data, size_t length) {
    XXH3_update(state, static_cast<const xxh_u8*>(data), length, XXH3_accumulate_512_avx2, XXH3_scrambleAcc_avx2);
}

#endif

}  // namespace velmor

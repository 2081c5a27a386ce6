// The one way the module includes xxHash: every function inlined, so the
// compiler sees the vector code path with the module's own flags: AVX2 or
// SSE2 on x86-64, NEON on AArch64. A build that would fall back to scalar
// code there is refused.
#pragma once

#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#if defined(__x86_64__) && defined(__AVX2__) && XXH_VECTOR != XXH_AVX2 && XXH_VECTOR != XXH_AVX512
#error "xxHash does not take its AVX2 path in an AVX2 build"
#elif defined(__x86_64__) && !defined(__AVX2__) && XXH_VECTOR != XXH_SSE2
#error "xxHash does not take its SSE2 path in the baseline build"
#elif defined(__aarch64__) && XXH_VECTOR != XXH_NEON
#error "xxHash does not take its NEON path on AArch64"
#endif

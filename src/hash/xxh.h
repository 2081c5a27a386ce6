// The one way the module includes xxHash: every function inlined, so the
// compiler sees the vector code path with the module's own flags: SSE2 on
// x86-64 (the baseline every x86-64 processor has; the wider kernels are
// compiled and chosen in wide_hash.cc), NEON on AArch64. A build that would
// fall back to scalar code there is refused.
#pragma once

#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

// A translation unit compiled with -mavx2 as a whole (a test binary, say)
// takes xxHash's AVX2 path for its inlined code; the module is compiled for
// the baseline and takes SSE2.
#if defined(__x86_64__) && !defined(__AVX2__) && XXH_VECTOR != XXH_SSE2
#error "xxHash does not take its SSE2 path in the x86-64 build"
#elif defined(__x86_64__) && defined(__AVX2__) && XXH_VECTOR != XXH_AVX2 && XXH_VECTOR != XXH_AVX512
#error "xxHash does not take its AVX2 path where the whole file is compiled for AVX2"
#elif defined(__aarch64__) && XXH_VECTOR != XXH_NEON
#error "xxHash does not take its NEON path on AArch64"
#endif

// The one way the module includes xxHash: every function inlined, so the
// compiler sees the AVX2 code path with the module's own flags.
#pragma once

#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

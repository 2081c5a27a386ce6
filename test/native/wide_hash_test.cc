// The 512-bit XXH3-128 path against the AVX2 one compiled in from the same
// header: one-shot digests and streaming states must agree byte for byte at
// every length around the stripe (64), internal buffer (256) and block
// (1024) sizes, and beyond. Checked where the processor runs the 512-bit path.
// SOURCES: src/hash/wide_hash.cc
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "../../src/hash/wide_hash.h"
#include "check.h"

using namespace velmor;

namespace {

std::vector<uint8_t> randomBytes(size_t length, uint64_t seed) {
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        out[i] = static_cast<uint8_t>(seed >> 24);
    }
    return out;
}

bool same(XXH128_hash_t a, XXH128_hash_t b) { return a.low64 == b.low64 && a.high64 == b.high64; }

// Lengths 0..4096 and larger ones around the module's 128 KiB read block.
std::vector<size_t> lengths() {
    std::vector<size_t> out;
    for (size_t n = 0; n <= 4096; n++) out.push_back(n);
    for (size_t n : {65535, 65536, 65537, 131071, 131072, 131073, 1048576 + 17}) out.push_back(n);
    return out;
}

// Pieces of odd sizes on both sides of kWideHashMin, so that one state is
// fed by both paths in turn.
constexpr size_t kPieces[] = {1, 63, 800, 2, 1025, 255, 4099, 64, 768, 257};

XXH128_hash_t streamed(const uint8_t* data, size_t length, bool wide, size_t firstPiece) {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    size_t at = 0;
    for (size_t i = firstPiece; at < length; i++) {
        size_t piece = kPieces[i % (sizeof(kPieces) / sizeof(kPieces[0]))];
        if (piece > length - at) piece = length - at;
#if VELMOR_WIDE_HASH
        if (wide)
            update128Avx512(&state, data + at, piece);
        else
#endif
            XXH3_128bits_update(&state, data + at, piece);
        at += piece;
    }
    (void)wide;
    return XXH3_128bits_digest(&state);
}

}  // namespace

int main() {
    // The empty digest and that of 100000 bytes 0, 1, ..., 255, 0, ... as
    // xxhsum -H2 prints them, for the dispatching entry points.
    std::vector<uint8_t> counting(100000);
    for (size_t i = 0; i < counting.size(); i++) counting[i] = static_cast<uint8_t>(i);
    XXH128_hash_t empty = hash128(nullptr, 0);
    CHECK(empty.high64 == 0x99aa06d3014798d8ULL && empty.low64 == 0x6001c324468d497fULL);
    XXH128_hash_t known = hash128(counting.data(), counting.size());
    CHECK(known.high64 == 0x077f8d86a61f4d74ULL && known.low64 == 0x39cf9d035d60ad58ULL);

    // Misaligned starts: one byte into a heap block of exactly the length
    // needed, so that ASan sees any read past the end.
    std::vector<uint8_t> all = randomBytes(1048576 + 18, 0x9e3779b97f4a7c15ULL);
    bool wide = wideHashEnabled();
    std::printf("512-bit path %s\n", wide ? "enabled: comparing it with the AVX2 path" : "not available here");
    for (size_t n : lengths()) {
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(n + 1));
        if (n) std::memcpy(copy + 1, all.data(), n);
        const uint8_t* data = copy + 1;
        XXH128_hash_t want = XXH3_128bits(data, n);
        if (!same(hash128(data, n), want)) std::fprintf(stderr, "hash128 differs at length %zu\n", n);
        CHECK(same(hash128(data, n), want));
        CHECK(same(streamed(data, n, false, n % 10), want));
#if VELMOR_WIDE_HASH
        if (wide) {
            if (n > XXH3_MIDSIZE_MAX) {
                if (!same(hashLong128Avx512(data, n), want)) std::fprintf(stderr, "one-shot differs at %zu\n", n);
                CHECK(same(hashLong128Avx512(data, n), want));
            }
            if (!same(streamed(data, n, true, n % 10), want)) std::fprintf(stderr, "stream differs at %zu\n", n);
            CHECK(same(streamed(data, n, true, n % 10), want));
        }
#endif
        std::free(copy);
    }
    return checkSummary("wide_hash_test");
}

// The XXH3-128 kernels the module chooses between at load time, each held
// to xxHash's scalar loops compiled from the same header (and, where the
// shared data folder is present, to xxHash's own test vectors): one-shot
// digests and streaming states must agree byte for byte at every length
// around the stripe (64), internal buffer (256) and block (1024) sizes, and
// beyond, for every kernel this processor can run. Also the choice itself:
// which kernel a processor gets, and that VELMOR_BASELINE forces the
// portable one.
// SOURCES: src/hash/wide_hash.cc src/hash/wide_hash_far.cc src/hash/wide_hash_ahead.cc
#include <cinttypes>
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

// xxHash's scalar loops: the reference each vector kernel must equal.
XXH128_hash_t scalar128(const uint8_t* data, size_t length) {
    if (length <= XXH3_MIDSIZE_MAX) return XXH3_128bits(data, length);
    return XXH3_hashLong_128b_internal(data, length, XXH3_kSecret, sizeof(XXH3_kSecret), XXH3_accumulate_512_scalar,
                                       XXH3_scrambleAcc_scalar);
}

// Lengths 0..4096 and larger ones around the module's 128 KiB read block.
std::vector<size_t> lengths() {
    std::vector<size_t> out;
    for (size_t n = 0; n <= 4096; n++) out.push_back(n);
    for (size_t n : {65535, 65536, 65537, 131071, 131072, 131073, 1048576 + 17}) out.push_back(n);
    return out;
}

// Pieces of odd sizes on both sides of the buffer size and kAvx512Min, so
// that one state is fed by every path of a kernel in turn.
constexpr size_t kPieces[] = {1, 63, 800, 2, 1025, 255, 4099, 64, 768, 257};

#if VELMOR_HASH_DISPATCH
XXH128_hash_t streamed(HashKernel kernel, const uint8_t* data, size_t length, size_t firstPiece) {
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    size_t at = 0;
    for (size_t i = firstPiece; at < length; i++) {
        size_t piece = kPieces[i % (sizeof(kPieces) / sizeof(kPieces[0]))];
        if (piece > length - at) piece = length - at;
        update128With(kernel, &state, data + at, piece);
        at += piece;
    }
    return XXH3_128bits_digest(&state);
}
#endif

const char* kernelName(HashKernel kernel) {
    switch (kernel) {
        case HashKernel::portable:
            return "portable";
        case HashKernel::avx2:
            return "avx2";
        case HashKernel::avx512:
            return "avx512";
    }
    return "?";
}

// xxHash's own vectors for seed 0 (length, low64, high64 per line), through
// the dispatching entry point; 0 when the file is not there.
int checkVectors(const char* file) {
    FILE* in = std::fopen(file, "r");
    if (!in) return 0;
    // The sanity buffer of xxHash's tests.
    std::vector<uint8_t> buffer(4160 + 64);
    uint64_t byteGen = 2654435761ULL;
    for (auto& b : buffer) {
        b = static_cast<uint8_t>(byteGen >> 56);
        byteGen *= 11400714785074694797ULL;
    }
    char line[512];
    int rows = 0;
    while (std::fgets(line, sizeof line, in)) {
        size_t length = 0;
        uint64_t low = 0, high = 0;
        if (line[0] == '#' || std::sscanf(line, "%zu %" SCNx64 " %" SCNx64, &length, &low, &high) != 3) continue;
        if (length > buffer.size()) continue;
        XXH128_hash_t got = hash128(buffer.data(), length);
        if (got.low64 != low || got.high64 != high) std::fprintf(stderr, "vector of length %zu differs\n", length);
        CHECK(got.low64 == low && got.high64 == high);
        rows++;
    }
    std::fclose(in);
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    // A child run by the table below: only checks which kernel it chose.
    if (argc == 3 && std::strcmp(argv[1], "--expect-forced") == 0) {
        bool forced = std::strcmp(argv[2], "1") == 0;
        return hashKernel() == chooseHashKernel(detectCpuVectorSupport(), forced) ? 0 : 1;
    }

    // The choice: the widest kernel allowed, the portable one when forced.
    struct {
        bool avx2, avx512, force;
        HashKernel want;
    } const choices[] = {
        {false, false, false, HashKernel::portable}, {true, false, false, HashKernel::avx2},
        {true, true, false, HashKernel::avx512},     {true, true, true, HashKernel::portable},
        {true, false, true, HashKernel::portable},
    };
    for (const auto& c : choices) CHECK(chooseHashKernel(CpuVectorSupport{c.avx2, c.avx512}, c.force) == c.want);

    // VELMOR_BASELINE, read when the binary is loaded: anything but empty or
    // "0" forces the portable kernel.
    struct {
        const char* value;
        bool forced;
    } const settings[] = {{"1", true}, {"true", true}, {"0", false}, {"", false}, {"00", true}};
    for (const auto& c : settings) {
        char command[4096];
        std::snprintf(command, sizeof command, "VELMOR_BASELINE='%s' '%s' --expect-forced %d", c.value, argv[0],
                      c.forced ? 1 : 0);
        int status = std::system(command);
        if (status != 0) std::fprintf(stderr, "VELMOR_BASELINE='%s': the kernel chosen differs\n", c.value);
        CHECK(status == 0);
    }

    CpuVectorSupport support = detectCpuVectorSupport();
    std::printf("processor: avx2 %d, avx512 %d; kernel chosen: %s\n", support.avx2, support.avx512,
                kernelName(hashKernel()));

    const char* vectors = std::getenv("VELMOR_XXH128_VECTORS");
    int rows = checkVectors(vectors ? vectors : "../../../shared/data/xxh128-sanity-vectors.txt");
    std::printf("xxHash's test vectors: %d rows checked\n", rows);

    std::vector<HashKernel> kernels;
#if VELMOR_HASH_DISPATCH
    if (support.avx2) kernels.push_back(HashKernel::avx2);
    if (support.avx512) kernels.push_back(HashKernel::avx512);
#endif

    // Misaligned starts: one byte into a heap block of exactly the length
    // needed, so that ASan sees any read past the end.
    std::vector<uint8_t> all = randomBytes(1048576 + 18, 0x9e3779b97f4a7c15ULL);
    for (size_t n : lengths()) {
        uint8_t* copy = static_cast<uint8_t*>(std::malloc(n + 1));
        if (n) std::memcpy(copy + 1, all.data(), n);
        const uint8_t* data = copy + 1;
        XXH128_hash_t want = scalar128(data, n);
        if (!same(hash128(data, n), want)) std::fprintf(stderr, "hash128 differs at length %zu\n", n);
        CHECK(same(hash128(data, n), want));
        CHECK(same(XXH3_128bits(data, n), want));
#if VELMOR_HASH_DISPATCH
        for (HashKernel kernel : kernels) {
            if (n > XXH3_MIDSIZE_MAX && !same(hashLong128With(kernel, data, n), want)) {
                std::fprintf(stderr, "%s one-shot differs at %zu\n", kernelName(kernel), n);
                CHECK(false);
            }
            if (!same(streamed(kernel, data, n, n % 10), want)) {
                std::fprintf(stderr, "%s stream differs at %zu\n", kernelName(kernel), n);
                CHECK(false);
            }
        }
        // The kernels with longer prefetch distances, which the others hand
        // long inputs to, at every length as well.
        struct {
            bool supported;
            const char* name;
            XXH128_hash_t (*oneShot)(const void*, size_t);
            void (*update)(XXH3_state_t*, const void*, size_t);
        } const distant[] = {
            {support.avx2, "far", hashLong128Avx2Far, update128Avx2Far},
            {support.avx512, "ahead", hashLong128Avx512Ahead, update128Avx512Ahead},
        };
        for (const auto& k : distant) {
            if (!k.supported) continue;
            if (n > XXH3_MIDSIZE_MAX && !same(k.oneShot(data, n), want)) {
                std::fprintf(stderr, "%s one-shot differs at %zu\n", k.name, n);
                CHECK(false);
            }
            XXH3_state_t state;
            XXH3_INITSTATE(&state);
            XXH3_128bits_reset(&state);
            size_t third = n / 3;
            k.update(&state, data, third);
            k.update(&state, data + third, n - third);
            if (!same(XXH3_128bits_digest(&state), want)) {
                std::fprintf(stderr, "%s stream differs at %zu\n", k.name, n);
                CHECK(false);
            }
        }
#endif
        std::free(copy);
    }
    // Inputs past kAheadPrefetchMin and kFarPrefetchMin through the
    // dispatching entry points, one-shot and streamed.
    for (size_t n : {kAheadPrefetchMin + 4097, kFarPrefetchMin + 4097}) {
        std::vector<uint8_t> longInput = randomBytes(n, 0x243f6a8885a308d3ULL);
        XXH128_hash_t want = scalar128(longInput.data(), n);
        CHECK(same(hash128(longInput.data(), n), want));
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_128bits_reset(&state);
        update128(&state, longInput.data(), 100);
        update128(&state, longInput.data() + 100, n - 100);
        CHECK(same(XXH3_128bits_digest(&state), want));
    }
    return checkSummary("wide_hash_test");
}

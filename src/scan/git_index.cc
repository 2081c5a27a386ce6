#include "git_index.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace velmor::scan {

namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kHashSize = 20;    // SHA-1: object names and the trailing checksum
constexpr size_t kStatSize = 40;    // ctime, mtime, dev, ino, mode, uid, gid, size: ten 32-bit fields
constexpr size_t kModeOffset = 24;  // the mode within them
constexpr uint16_t kExtendedFlag = 0x4000;
constexpr uint16_t kSkipWorktreeFlag = 0x4000;  // in the extended flags
constexpr uint16_t kIntentToAddFlag = 0x2000;
constexpr uint16_t kNameMask = 0xFFF;

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

/// SHA-1's compression function as FIPS 180-4 defines it, over `count`
/// 64-byte blocks.
void sha1Blocks(uint32_t h[5], const uint8_t* blocks, size_t count) {
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (; count--; blocks += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; t++) w[t] = be32(blocks + 4 * t);
        for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; t++) {
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
/// The same with the x86 SHA extensions: four rounds an instruction, the
/// message schedule in two more. A group g of four rounds takes the words
/// W[4g..4g+3], held with W[4g] in the top lane; from the fifth group on it is
/// built from the four groups before it (W[t] = rotl1(W[t-3] ^ W[t-8] ^
/// W[t-14] ^ W[t-16])).
__attribute__((target("sha,sse4.1"))) void sha1BlocksHardware(uint32_t h[5], const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
    for (; count--; blocks += 64) {
        const __m128i abcdSaved = abcd, eSaved = e0;
        __m128i m[4];
        for (int g = 0; g < 4; g++) {
            m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
        }
        __m128i previous = abcd;
        for (int g = 0; g < 20; g++) {
            __m128i& group = m[g & 3];
            if (g >= 4) {
                // m[g & 3] still holds group g-4; the others g-3, g-2, g-1.
                group = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(group, m[(g + 1) & 3]), m[(g + 2) & 3]),
                                           m[(g + 3) & 3]);
            }
            // The first round of a group adds E: for the first group the
            // block's, for the others rotl30 of A four rounds earlier.
            __m128i wk = g == 0 ? _mm_add_epi32(e0, group) : _mm_sha1nexte_epu32(previous, group);
            previous = abcd;
            switch (g / 5) {
                case 0:
                    abcd = _mm_sha1rnds4_epu32(abcd, wk, 0);
                    break;
                case 1:
                    abcd = _mm_sha1rnds4_epu32(abcd, wk, 1);
                    break;
                case 2:
                    abcd = _mm_sha1rnds4_epu32(abcd, wk, 2);
                    break;
                default:
                    abcd = _mm_sha1rnds4_epu32(abcd, wk, 3);
                    break;
            }
        }
        e0 = _mm_sha1nexte_epu32(previous, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool hasShaExtensions() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || !(ecx & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & bit_SHA) != 0;
}
#endif

}  // namespace

namespace detail {

void sha1(const uint8_t* data, size_t size, uint8_t out[20], bool allowHardware) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    void (*blocksOf)(uint32_t*, const uint8_t*, size_t) = sha1Blocks;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool hardware = hasShaExtensions();
    if (allowHardware && hardware) blocksOf = sha1BlocksHardware;
#else
    (void)allowHardware;
#endif
    size_t whole = size / 64;
    blocksOf(h, data, whole);
    // The padding: 0x80, zeros, and the length in bits, big-endian.
    uint8_t tail[128] = {};
    size_t rest = size - whole * 64;
    std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    size_t tailBlocks = rest < 56 ? 1 : 2;
    uint64_t bits = static_cast<uint64_t>(size) * 8;
    for (int i = 0; i < 8; i++) tail[tailBlocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    blocksOf(h, tail, tailBlocks);
    for (int i = 0; i < 5; i++) {
        for (int k = 0; k < 4; k++) out[4 * i + k] = static_cast<uint8_t>(h[i] >> (24 - 8 * k));
    }
}

}  // namespace detail

namespace {

/// A path git could have written: not empty, no leading or trailing '/', no
/// empty component and none that is ".", ".." or ".git".
bool wellFormedName(std::string_view name) {
    if (name.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = name.find('/', start);
        std::string_view part =
            name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == ".." || part == ".git") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

/// wellFormedName() of a name of `n` bytes still in the image, in one pass
/// that also finds no NUL in it.
bool plainName(const uint8_t* s, size_t n) {
    if (n == 0) return false;
    size_t start = 0;
    for (size_t i = 0; i <= n; i++) {
        if (i < n && s[i] != '/') {
            if (s[i] == 0) return false;
            continue;
        }
        const uint8_t* part = s + start;
        size_t length = i - start;
        if (length == 0) return false;
        if (part[0] == '.' && (length == 1 || (length == 2 && part[1] == '.') ||
                               (length == 4 && part[1] == 'g' && part[2] == 'i' && part[3] == 't')))
            return false;
        start = i + 1;
    }
    return true;
}

/// Reads the variable-width integer of a version 4 entry (the offset
/// encoding of pack files: seven bits a byte, high bit set on all but the
/// last, each continuation adding one before the shift). False when it runs
/// past `end` or overflows.
bool readVarint(const uint8_t*& p, const uint8_t* end, size_t& value) {
    if (p >= end) return false;
    uint8_t c = *p++;
    size_t v = c & 0x7F;
    while (c & 0x80) {
        if (p >= end || v > (SIZE_MAX >> 8)) return false;
        c = *p++;
        v = ((v + 1) << 7) | (c & 0x7F);
    }
    value = v;
    return true;
}

const char* fail(IndexEntries& out, const char* why) {
    out.clear();
    return why;
}

}  // namespace

void IndexEntries::clear() {
    bytes.clear();
    ends.clear();
    modes.clear();
    flags.clear();
    stages.clear();
}

const char* readIndex(const uint8_t* data, size_t size, IndexEntries& out) {
    out.clear();
    if (size < 4 || std::memcmp(data, "DIRC", 4) != 0) return "bad signature (not a git index)";
    if (size < kHeaderSize + kHashSize) return "truncated";
    uint32_t version = be32(data + 4);
    if (version < 2 || version > 4) return "unsupported index version";
    uint32_t count = be32(data + 8);

    // The checksum first: a damaged image is refused before anything is read
    // from it. git writes zeros there when index.skipHash is set.
    const uint8_t* checksum = data + size - kHashSize;
    static const uint8_t kZero[kHashSize] = {};
    if (std::memcmp(checksum, kZero, kHashSize) != 0) {
        uint8_t digest[kHashSize];
        detail::sha1(data, size - kHashSize, digest, true);
        if (std::memcmp(digest, checksum, kHashSize) != 0) return "bad checksum (the index is damaged)";
    }

    const uint8_t* p = data + kHeaderSize;
    const uint8_t* end = checksum;
    constexpr size_t kFixed = kStatSize + kHashSize + 2;
    // Each entry takes at least kFixed + 2 bytes, so a count the image
    // cannot hold is refused before anything is reserved for it.
    if (count > static_cast<size_t>(end - p) / (kFixed + 2)) return "truncated";
    out.ends.reserve(count);
    out.modes.reserve(count);
    out.flags.reserve(count);
    out.stages.reserve(count);
    // The names of a version 2 or 3 image are fewer bytes than the image.
    out.bytes.reserve(size);

    std::string name;  // the current path (version 4 edits it in place)
    size_t previousStart = 0;
    bool havePrevious = false;
    unsigned previousStage = 0;
    const char* refused = nullptr;  // the first entry that makes the list unusable
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* entry = p;
        if (static_cast<size_t>(end - p) < kFixed) return fail(out, "truncated");
        uint32_t mode = be32(p + kModeOffset);
        uint16_t flags = be16(p + kStatSize + kHashSize);
        p += kFixed;
        uint16_t extended = 0;
        if (flags & kExtendedFlag) {
            if (version < 3) return fail(out, "malformed entry (extended flags in a version 2 index)");
            if (end - p < 2) return fail(out, "truncated");
            extended = be16(p);
            p += 2;
        }
        unsigned stage = (flags >> 12) & 3;
        size_t declared = flags & kNameMask;
        // The common entry, read in place: a version 2 or 3 name whose
        // length is given, well formed, followed by its NUL and zero padding.
        // Anything else takes the long way below, which says what is wrong.
        std::string_view current;
        bool plain = false;
        size_t left = static_cast<size_t>(end - p);
        if (version != 4 && declared < kNameMask && left > declared && p[declared] == 0 && plainName(p, declared)) {
            size_t padded = (static_cast<size_t>(p + declared + 1 - entry) + 7) & ~size_t{7};
            if (static_cast<size_t>(end - entry) >= padded) {
                plain = true;
                for (const uint8_t* q = p + declared + 1; q < entry + padded; q++) plain &= *q == 0;
            }
            if (plain) {
                current = std::string_view(reinterpret_cast<const char*>(p), declared);
                p = entry + padded;
            }
        }
        if (!plain) {
            if (version == 4) {
                size_t strip;
                if (!readVarint(p, end, strip)) return fail(out, "truncated");
                if (strip > name.size())
                    return fail(out, "malformed entry (path prefix longer than the previous path)");
                name.resize(name.size() - strip);
            } else {
                name.clear();
            }
            const void* nul = std::memchr(p, 0, static_cast<size_t>(end - p));
            if (!nul) return fail(out, "truncated");
            size_t suffix = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p);
            name.append(reinterpret_cast<const char*>(p), suffix);
            p += suffix + 1;
            if (version != 4) {
                // 1-8 NULs pad the entry to a multiple of eight bytes; the one
                // after the name is the first of them.
                size_t length = static_cast<size_t>(p - entry);
                size_t padded = (length + 7) & ~size_t{7};
                if (static_cast<size_t>(end - entry) < padded) return fail(out, "truncated");
                for (const uint8_t* q = p; q < entry + padded; q++) {
                    if (*q) return fail(out, "malformed entry (padding)");
                }
                p = entry + padded;
            }
            if (declared != kNameMask ? name.size() != declared : name.size() < kNameMask) {
                return fail(out, "malformed entry (name length)");
            }
            current = name;
        }
        // The checks of what the entries mean wait until the extensions are
        // known: a split index's entries are deltas against another file
        // (empty names included) and a sparse index has directory entries,
        // and those deserve their own message.
        if (refused) continue;
        if ((mode & 0170000) == 0040000) {
            refused = "sparse index (directory entries) is not supported";
            continue;
        }
        if (!plain && !wellFormedName(current)) {
            refused = "malformed entry (path)";
            continue;
        }
        if (havePrevious) {
            std::string_view previous(out.bytes.data() + previousStart, out.bytes.size() - previousStart);
            int order = current.compare(previous);
            if (order < 0) {
                refused = "malformed index (entries out of order)";
                continue;
            }
            if (order == 0) {
                // Another stage of the same path: one entry, marked conflicted.
                if (stage == 0 || previousStage == 0) {
                    refused = "malformed index (a path at stage 0 and another stage)";
                    continue;
                }
                out.flags.back() |= kIndexConflicted;
                out.stages.back()++;
                previousStage = stage;
                continue;
            }
        }
        previousStart = out.bytes.size();
        previousStage = stage;
        havePrevious = true;
        out.bytes.append(current);
        if (out.bytes.size() > UINT32_MAX) return fail(out, "index too large");
        out.ends.push_back(static_cast<uint32_t>(out.bytes.size()));
        out.modes.push_back(mode);
        uint8_t entryFlags = stage ? kIndexConflicted : 0;
        if (extended & kSkipWorktreeFlag) entryFlags |= kIndexSkipWorktree;
        if (extended & kIntentToAddFlag) entryFlags |= kIndexIntentToAdd;
        out.flags.push_back(entryFlags);
        out.stages.push_back(1);
    }

    // Extensions: a signature and a length each, up to the checksum.
    while (p < end) {
        if (end - p < 8) return fail(out, "truncated");
        const uint8_t* signature = p;
        uint32_t length = be32(p + 4);
        p += 8;
        if (length > static_cast<size_t>(end - p)) return fail(out, "truncated");
        if (std::memcmp(signature, "link", 4) == 0) return fail(out, "split index is not supported");
        if (std::memcmp(signature, "sdir", 4) == 0) return fail(out, "sparse index is not supported");
        if (signature[0] < 'A' || signature[0] > 'Z') return fail(out, "unknown required index extension");
        p += length;
    }
    if (refused) return fail(out, refused);
    return nullptr;
}

}  // namespace velmor::scan

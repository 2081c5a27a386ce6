// The cache's three shared layouts: the cache file on disk, its in-memory
// image (`dataBuf`: the file with its body decompressed) and the 96-byte
// state header through which JavaScript and the native side exchange the
// inputs and outputs of every cache call. Also the relative-path rule, the
// construction of a fresh image for a file list, the reader's validity
// checks and the encoding of a body.
//
// Everything here is plain C++ over bytes and lengths: no Node-API, no file
// descriptors. Every function checks the lengths it is given and never reads
// or writes outside them; counts and offsets taken from a file or from
// JavaScript are treated as hostile.
//
// All multi-byte integers are little-endian and nothing is aligned: fields
// are read and written only through the load/store helpers below.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the cache layouts are little-endian");

// ---------------------------------------------------------------------------
// Unaligned little-endian access.

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline int32_t loadI32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int64_t loadI64(const uint8_t* p) {
    int64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline double loadDouble(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void storeI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
inline void storeI64(uint8_t* p, int64_t v) { std::memcpy(p, &v, 8); }

// ---------------------------------------------------------------------------
// Sizes and limits.

/// Exported as `cacheAbiVersion`. Not stored in the file.
constexpr uint32_t kCacheAbiVersion = 1;
/// Size of the file header (`cacheAbiHeaderSize`).
constexpr size_t kCacheHeaderSize = 80;
/// Size of the state header (`cacheAbiStateHeaderSize`).
constexpr size_t kStateHeaderSize = 96;

constexpr uint32_t kMaxEntries = 1048576;         // entryCount
constexpr uint32_t kMaxItems = 1048576;           // compressedCount, uncompressedCount
constexpr uint32_t kMaxSectionBytes = 134217728;  // pathBytes, compressedBytes, uncompressedBytes
constexpr uint64_t kMaxFileSize = 536870912;      // 512 MiB, whole cache file
constexpr uint64_t kMaxBodySize = 536870912;      // decompressed body a writer may encode
/// Bodies of this many bytes or fewer are always stored raw; a compressed
/// body is kept only when it is at least this much smaller than the raw one.
constexpr size_t kRawBodyThreshold = 17;
/// LZ4 acceleration used for cache bodies.
constexpr int kBodyAcceleration = 2;
/// Longest path the cache keeps in a path buffer (plus a NUL).
constexpr size_t kPathBufferSize = 4096;

// ---------------------------------------------------------------------------
// CacheHeader: 80 bytes at offset 0 of the file and of every image.

constexpr size_t kHeaderMagic = 0;               // 3 bytes "VLM"
constexpr size_t kHeaderBodyEncoding = 3;        // uint8: 0 LZ4 block, 1 raw
constexpr size_t kHeaderVersion = 4;             // uint32
constexpr size_t kHeaderEntryCount = 8;          // uint32
constexpr size_t kHeaderCompressedCount = 12;    // uint32
constexpr size_t kHeaderFingerprint = 16;        // 16 bytes
constexpr size_t kHeaderUserData = 32;           // 32 bytes
constexpr size_t kHeaderPathBytes = 64;          // uint32
constexpr size_t kHeaderCompressedBytes = 68;    // uint32
constexpr size_t kHeaderUncompressedCount = 72;  // uint32
constexpr size_t kHeaderUncompressedBytes = 76;  // uint32

constexpr uint8_t kCacheMagic[3] = {'V', 'L', 'M'};
constexpr uint8_t kBodyLz4 = 0;
constexpr uint8_t kBodyRaw = 1;

/// The header's fields, decoded. Plain values; `fromBytes` and `toBytes`
/// convert from and to the 80-byte form.
struct CacheHeader {
    uint8_t magic[3] = {0, 0, 0};
    uint8_t bodyEncoding = 0;
    uint32_t version = 0;
    uint32_t entryCount = 0;
    uint32_t compressedCount = 0;
    uint8_t fingerprint[16] = {};
    uint8_t userData[32] = {};
    uint32_t pathBytes = 0;
    uint32_t compressedBytes = 0;
    uint32_t uncompressedCount = 0;
    uint32_t uncompressedBytes = 0;

    /// Decodes the 80 bytes at `p` (the caller has checked that they exist).
    static CacheHeader fromBytes(const uint8_t* p);
    /// Encodes all fields into the 80 bytes at `p`.
    void toBytes(uint8_t* p) const;
};

/// Writes the magic and body encoding 0 into the header at `p` (80 bytes).
inline void writeMagic(uint8_t* header) {
    std::memcpy(header + kHeaderMagic, kCacheMagic, 3);
    header[kHeaderBodyEncoding] = kBodyLz4;
}

/// Check 3 of a file's validity: every count and byte total within its limit.
bool headerLimitsOk(const CacheHeader& h);

/// Checks 2 and 3: the magic, a body encoding of 0 or 1, and the limits.
bool headerValid(const CacheHeader& h);

/// Where each section of an image lies, computed from a header whose limits
/// hold (all values fit comfortably in 64 bits then; no overflow).
struct ImageLayout {
    uint64_t sectionSize = 0;     // U = 4 x uncompressedCount + uncompressedBytes
    uint64_t bodySize = 0;        // B = 52 x entryCount + 4 x compressedCount + pathBytes + compressedBytes
    uint64_t bodyOffset = 0;      // O = 80 + U
    uint64_t entries = 0;         // O
    uint64_t compressedEnds = 0;  // O + 48N
    uint64_t pathEnds = 0;        // O + 48N + 4 x compressedCount
    uint64_t pathText = 0;        // O + 52N + 4 x compressedCount
    uint64_t compressedData = 0;  // pathText + pathBytes
    uint64_t imageLength = 0;     // O + B: the used length of an image
    uint32_t entryCount = 0;
    uint32_t pathBytes = 0;
};

/// Computes the layout of an image with header `h`. `h` must pass
/// headerLimitsOk (the results are meaningless otherwise, but never overflow).
ImageLayout imageLayout(const CacheHeader& h);

/// Checks an image held in memory (as `cacheWrite` receives it): length at
/// least 80, headerValid, and length at least 80 + U + B. On success fills
/// `header` and `layout`. Never reads past `length`.
bool checkImage(const uint8_t* image, size_t length, CacheHeader* header, ImageLayout* layout);

// ---------------------------------------------------------------------------
// CacheEntry: 48 bytes per entry at the start of the body.

constexpr size_t kEntrySize = 48;
constexpr size_t kEntryInoAndFlags = 0;  // uint64: low 61 bits st_ino, bits 61-63 flags
constexpr size_t kEntryMtimeNs = 8;      // int64
constexpr size_t kEntryCtimeNs = 16;     // int64
constexpr size_t kEntryFileSize = 24;    // uint64 st_size
constexpr size_t kEntryHash = 32;        // 16 bytes: low 64 bits, then high 64 bits

/// Bytes per entry in a body: the 48-byte record and its 4-byte path end.
constexpr uint64_t kBodyBytesPerEntry = 52;

constexpr uint64_t kInoMask = (uint64_t(1) << 61) - 1;
constexpr uint64_t kFlagChanged = uint64_t(1) << 61;  // set by a refresh
constexpr uint64_t kFlagVerified = uint64_t(1) << 62;
constexpr uint64_t kFlagPending = uint64_t(1) << 63;
constexpr uint64_t kFlagMask = ~kInoMask;  // bits 61-63
/// Both state bits: the file is missing, unstatable or resized.
constexpr uint64_t kFlagInvalid = kFlagVerified | kFlagPending;
/// The two state bits (62 and 63), without the changed mark.
constexpr uint64_t kStateFlagMask = kFlagInvalid;

/// A 128-bit hash as the cache stores it: two little-endian halves, low first.
struct Hash128 {
    uint64_t low = 0;
    uint64_t high = 0;
    bool operator==(const Hash128& o) const { return low == o.low && high == o.high; }
    bool operator!=(const Hash128& o) const { return !(*this == o); }
    bool isZero() const { return (low | high) == 0; }
};

inline Hash128 loadHash(const uint8_t* p) { return Hash128{load64(p), load64(p + 8)}; }
inline void storeHash(uint8_t* p, const Hash128& h) {
    store64(p, h.low);
    store64(p + 8, h.high);
}

/// XXH3-128 (seed 0) of `length` bytes at `data` (null allowed for 0 bytes).
Hash128 hashBytes(const void* data, size_t length);

/// st_*tim as wrapping 64-bit nanoseconds: seconds x 10^9 + nanoseconds.
inline int64_t timespecNs(const struct timespec& t) {
    uint64_t ns = static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
    return static_cast<int64_t>(ns);
}

// ---------------------------------------------------------------------------
// StatRecord and fileStatHash of the cache file itself.

constexpr size_t kStatRecordSize = 32;

/// Fills the 32-byte StatRecord of `st`: low 61 bits of st_ino, ctimeNs,
/// mtimeNs, st_size, each a little-endian uint64 (change time first).
void statRecordBytes(const struct stat& st, uint8_t out[kStatRecordSize]);

/// The fileStatHash of `st`: XXH3-128 of its StatRecord.
Hash128 fileStatHash(const struct stat& st);

// ---------------------------------------------------------------------------
// State header: the first 96 bytes of a state buffer.

constexpr size_t kStateFingerprint = 0;        // 16 bytes, in
constexpr size_t kStateVersion = 16;           // uint32, in/out
constexpr size_t kStateLockTimeout = 20;       // int32, in
constexpr size_t kStateStatus = 24;            // uint32, out
constexpr size_t kStateLockHandle = 28;        // int32, in/out
constexpr size_t kStateFileStatHashLow = 32;   // 8 bytes, in/out
constexpr size_t kStateFileStatHashHigh = 40;  // 8 bytes, in/out
constexpr size_t kStateUserData = 48;          // 32 bytes, in
constexpr size_t kStateCancel = 80;            // uint32, in (byte 80 is tested)
constexpr size_t kStateFileCount = 84;         // uint32, in
// uint32, out: the errno of the call that made the last open, lock-only
// call or write fail (EWOULDBLOCK: the lock stayed held elsewhere;
// ECANCELED: cancelled or shutting down), 0 after one that succeeded.
constexpr size_t kStateErrno = 88;
constexpr size_t kStateWriteFlags = 92;  // uint32, in (bit 0: refresh only)
constexpr size_t kStateCachePath = 96;   // path bytes, up to a NUL or the buffer's end

constexpr uint32_t kWriteFlagRefreshOnly = 1;

/// Values of the state header's status field.
enum CacheStatus : uint32_t {
    kStatusOk = 0,
    kStatusStale = 1,
    kStatusFingerprintMismatch = 2,
    kStatusInvalid = 3,
    kStatusStatRefreshed = 4,
    kStatusLockFailed = 5,
    kStatusVersionMismatch = 6,
};

/// Copies the cache path out of a state buffer of `stateLength` bytes (at
/// least 96): the bytes from offset 96 up to the first NUL, or to the end of
/// the buffer when there is none. Returns false (and an empty `out`) when the
/// path does not fit a 4096-byte buffer with its NUL; an empty path returns
/// true with out[0] = 0. Never reads past `stateLength`.
bool copyCachePath(const uint8_t* state, size_t stateLength, char out[kPathBufferSize], size_t* outLength);

/// True when both 8-byte fileStatHash slots at `slots` (16 bytes: low, then
/// high) compare equal to 0.0 as doubles, so that +0.0 and -0.0 patterns
/// both mean "no hash recorded".
bool statHashSlotsAbsent(const uint8_t* slots);

/// True when each half of `hash`, reinterpreted as a double, compares equal
/// to the corresponding slot at `slots`. A NaN half never matches.
bool statHashSlotsMatch(const uint8_t* slots, const Hash128& hash);

/// statHashSlotsAbsent over a state header's two fileStatHash slots.
inline bool stateHashAbsent(const uint8_t* state) { return statHashSlotsAbsent(state + kStateFileStatHashLow); }

/// statHashSlotsMatch over a state header's two fileStatHash slots.
inline bool stateHashMatches(const uint8_t* state, const Hash128& hash) {
    return statHashSlotsMatch(state + kStateFileStatHashLow, hash);
}

/// Writes `hash` into the two fileStatHash slots (low half at 32).
inline void storeStateHash(uint8_t* state, const Hash128& hash) {
    store64(state + kStateFileStatHashLow, hash.low);
    store64(state + kStateFileStatHashHigh, hash.high);
}

// ---------------------------------------------------------------------------
// Paths.

/// The relative-path rule: true when the `length` bytes at `path` are unsafe
/// as a path below the root: a leading '/' or a ".." component anywhere.
/// The separator is '/' alone: a backslash or a ':' is an ordinary byte of a
/// POSIX name ("a\b.js", "c:foo"). Never reads past `length`.
bool isUnsafeRelativePath(const uint8_t* path, size_t length);

/// Builds a fresh image for an encoded file list of `listLength` bytes
/// holding `n` NUL-terminated paths, with room for the given payload counts
/// and totals (all zero-filled). Every entry is new (all zero); version,
/// fingerprint and userData are zero for the caller to set.
///
/// With n = 0 the image has no entries and the payload sections only; when
/// those are empty too it is 80 zero bytes without magic. Fails when n or a
/// payload count or total exceeds its limit, when the list is empty for
/// n > 0, when fewer than n NUL-terminated paths are found, when a
/// non-empty path is unsafe, when listLength - n exceeds 134,217,728, or when
/// the allocation fails. The last path runs from its start to the byte before
/// the end of the list (so extra trailing bytes become part of it).
///
/// On success returns true and a malloc'ed buffer in `*out` of `*outLength`
/// bytes, to be released with free(). On failure returns false and sets
/// `*out` to null; `*outOfMemory` (when given) tells whether the failure was
/// the allocation rather than the list. Never reads past `listLength` bytes
/// of `list`.
bool buildDataBuf(const uint8_t* list, size_t listLength, uint32_t n, uint32_t compressedCount,
                  uint32_t compressedBytes, uint32_t uncompressedCount, uint32_t uncompressedBytes, uint8_t** out,
                  size_t* outLength, bool* outOfMemory = nullptr);

/// Path end offset of entry `i` in an image laid out as `layout`
/// (pathEnd(-1) = 0 for i = -1). The image must be at least
/// layout.imageLength bytes and i < entryCount.
inline uint32_t pathEnd(const uint8_t* image, const ImageLayout& layout, int64_t i) {
    return i < 0 ? 0 : load32(image + layout.pathEnds + 4 * static_cast<uint64_t>(i));
}

/// Check 8 of a file's validity, over an image of at least
/// layout.imageLength bytes: no NUL in the path text, and for every entry a
/// non-decreasing end offset within pathBytes, a non-empty path, and a path
/// that is safe by the relative-path rule.
bool checkImagePaths(const uint8_t* image, const ImageLayout& layout);

/// Compares an encoded file list with the image's paths. Equal when
/// 1 <= j <= 1,048,576, j = entryCount, listLength = j + pathBytes, and each
/// entry's path (with valid end offsets) appears in order in the list, each
/// followed by one NUL. Anything else counts as different. Never reads past
/// `listLength` or layout.imageLength.
bool fileListMatchesImage(const uint8_t* list, size_t listLength, uint32_t j, const uint8_t* image,
                          const ImageLayout& layout);

// ---------------------------------------------------------------------------
// Encoding a body for the file.

/// The stored form of a body: either the body itself (raw) or an LZ4 block
/// in a buffer this object owns. Move-only; frees its buffer.
class EncodedBody {
public:
    EncodedBody() = default;
    EncodedBody(const EncodedBody&) = delete;
    EncodedBody& operator=(const EncodedBody&) = delete;
    EncodedBody(EncodedBody&& o) noexcept;
    EncodedBody& operator=(EncodedBody&& o) noexcept;
    ~EncodedBody();

    const uint8_t* data = nullptr;
    size_t length = 0;
    uint8_t bodyEncoding = kBodyRaw;

private:
    friend bool encodeBody(const uint8_t*, size_t, EncodedBody*);
    uint8_t* owned_ = nullptr;
};

/// Encodes a decompressed body of `length` bytes: fails above 512 MiB;
/// 17 bytes or fewer are stored raw; otherwise one LZ4 block (acceleration 2)
/// into a buffer of length - 17 bytes, kept when it fits, raw otherwise. On
/// success `out` points either at `body` (raw, so `body` must outlive `out`)
/// or at its own buffer. Fails also when that buffer cannot be allocated.
bool encodeBody(const uint8_t* body, size_t length, EncodedBody* out);

}  // namespace velmor

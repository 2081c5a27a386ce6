#include "cache_format.h"

#include <lz4.h>

#include <algorithm>
#include <cstdlib>

#include "../hash/xxh.h"

namespace velmor {

CacheHeader CacheHeader::fromBytes(const uint8_t* p) {
    CacheHeader h;
    std::memcpy(h.magic, p + kHeaderMagic, 3);
    h.bodyEncoding = p[kHeaderBodyEncoding];
    h.version = load32(p + kHeaderVersion);
    h.entryCount = load32(p + kHeaderEntryCount);
    h.compressedCount = load32(p + kHeaderCompressedCount);
    std::memcpy(h.fingerprint, p + kHeaderFingerprint, 16);
    std::memcpy(h.userData, p + kHeaderUserData, 32);
    h.pathBytes = load32(p + kHeaderPathBytes);
    h.compressedBytes = load32(p + kHeaderCompressedBytes);
    h.uncompressedCount = load32(p + kHeaderUncompressedCount);
    h.uncompressedBytes = load32(p + kHeaderUncompressedBytes);
    return h;
}

void CacheHeader::toBytes(uint8_t* p) const {
    std::memcpy(p + kHeaderMagic, magic, 3);
    p[kHeaderBodyEncoding] = bodyEncoding;
    store32(p + kHeaderVersion, version);
    store32(p + kHeaderEntryCount, entryCount);
    store32(p + kHeaderCompressedCount, compressedCount);
    std::memcpy(p + kHeaderFingerprint, fingerprint, 16);
    std::memcpy(p + kHeaderUserData, userData, 32);
    store32(p + kHeaderPathBytes, pathBytes);
    store32(p + kHeaderCompressedBytes, compressedBytes);
    store32(p + kHeaderUncompressedCount, uncompressedCount);
    store32(p + kHeaderUncompressedBytes, uncompressedBytes);
}

bool headerLimitsOk(const CacheHeader& h) {
    return h.entryCount <= kMaxEntries && h.pathBytes <= kMaxSectionBytes && h.compressedCount <= kMaxItems &&
           h.compressedBytes <= kMaxSectionBytes && h.uncompressedCount <= kMaxItems &&
           h.uncompressedBytes <= kMaxSectionBytes;
}

bool headerValid(const CacheHeader& h) {
    if (std::memcmp(h.magic, kCacheMagic, 3) != 0) return false;
    if (h.bodyEncoding != kBodyLz4 && h.bodyEncoding != kBodyRaw) return false;
    return headerLimitsOk(h);
}

// Example: 2 entries, 10 path bytes and no payload give bodySize 52 x 2 + 10 = 114 and bodyOffset
// 80. The entries then start at 80, pathEnds at 176 and pathText at 184, and imageLength is 194.
ImageLayout imageLayout(const CacheHeader& h) {
    ImageLayout l;
    const uint64_t n = h.entryCount;
    l.entryCount = h.entryCount;
    l.pathBytes = h.pathBytes;
    // The uncompressed items lie between the header and the body, ahead of bodyOffset, so they are
    // not counted in bodySize.
    l.sectionSize = 4 * uint64_t(h.uncompressedCount) + h.uncompressedBytes;
    l.bodySize = kBodyBytesPerEntry * n + 4 * uint64_t(h.compressedCount) + h.pathBytes + h.compressedBytes;
    l.bodyOffset = kCacheHeaderSize + l.sectionSize;
    l.entries = l.bodyOffset;
    l.compressedEnds = l.entries + kEntrySize * n;
    l.pathEnds = l.compressedEnds + 4 * uint64_t(h.compressedCount);
    l.pathText = l.pathEnds + 4 * n;
    l.compressedData = l.pathText + h.pathBytes;
    l.imageLength = l.bodyOffset + l.bodySize;
    return l;
}

bool checkImage(const uint8_t* image, size_t length, CacheHeader* header, ImageLayout* layout) {
    if (!image || length < kCacheHeaderSize) return false;
    CacheHeader h = CacheHeader::fromBytes(image);
    if (!headerValid(h)) return false;
    ImageLayout l = imageLayout(h);
    // A longer buffer is accepted, so callers must take the used size from the layout, not from
    // `length`. Both outputs are written only after this last check and stay untouched on failure.
    if (length < l.imageLength) return false;
    if (header) *header = h;
    if (layout) *layout = l;
    return true;
}

Hash128 hashBytes(const void* data, size_t length) {
    // The pointer is dropped for zero bytes, so an empty input hashes the same whatever pointer
    // comes with it.
    XXH128_hash_t h = XXH3_128bits(length ? data : nullptr, length);
    return Hash128{h.low64, h.high64};
}

void statRecordBytes(const struct stat& st, uint8_t out[kStatRecordSize]) {
    // Uses the same 61-bit mask as an entry's first field; inode numbers that differ only in bits
    // 61-63 give the same record.
    store64(out, static_cast<uint64_t>(st.st_ino) & kInoMask);
    storeI64(out + 8, timespecNs(st.st_ctim));
    storeI64(out + 16, timespecNs(st.st_mtim));
    store64(out + 24, static_cast<uint64_t>(st.st_size));
}

Hash128 fileStatHash(const struct stat& st) {
    uint8_t record[kStatRecordSize];
    statRecordBytes(st, record);
    return hashBytes(record, sizeof record);
}

bool copyCachePath(const uint8_t* state, size_t stateLength, char out[kPathBufferSize], size_t* outLength) {
    out[0] = '\0';
    if (outLength) *outLength = 0;
    if (!state || stateLength < kStateHeaderSize) return false;
    const uint8_t* start = state + kStateCachePath;
    // This cannot wrap: the check above guarantees 96 bytes, and the path starts at offset 96. A
    // state of exactly 96 bytes has no room and yields the empty path.
    const size_t room = stateLength - kStateCachePath;
    const void* nul = room ? std::memchr(start, 0, room) : nullptr;
    const size_t length = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : room;
    // 4,095 bytes is the longest path that still leaves a byte for the NUL. On refusal `out` keeps
    // the empty string set at the top.
    if (length >= kPathBufferSize) return false;
    std::memcpy(out, start, length);
    out[length] = '\0';
    if (outLength) *outLength = length;
    return true;
}

bool statHashSlotsAbsent(const uint8_t* slots) { return loadDouble(slots) == 0.0 && loadDouble(slots + 8) == 0.0; }

// The comparison is between doubles, not bits: a half of 0x8000000000000000 is -0.0 and matches a
// slot of all zero bits.
bool statHashSlotsMatch(const uint8_t* slots, const Hash128& hash) {
    double low, high;
    std::memcpy(&low, &hash.low, 8);
    std::memcpy(&high, &hash.high, 8);
    return low == loadDouble(slots) && high == loadDouble(slots + 8);
}

namespace {

inline bool isSeparator(uint8_t c) { return c == '/'; }

}  // namespace

bool isUnsafeRelativePath(const uint8_t* p, size_t length) {
    if (length == 0) return false;
    if (isSeparator(p[0])) return true;
    if (length >= 2 && p[0] == '.' && p[1] == '.' && (length == 2 || isSeparator(p[2]))) return true;
    for (size_t k = 1; k + 1 < length; k++) {
        if (p[k] != '.' || p[k + 1] != '.' || !isSeparator(p[k - 1])) continue;
        if (k + 2 >= length || isSeparator(p[k + 2])) return true;
    }
    return false;
}

bool buildDataBuf(const uint8_t* list, size_t listLength, uint32_t n, uint32_t compressedCount,
                  uint32_t compressedBytes, uint32_t uncompressedCount, uint32_t uncompressedBytes, uint8_t** out,
                  size_t* outLength, bool* outOfMemory) {
    *out = nullptr;
    *outLength = 0;
    if (outOfMemory) *outOfMemory = false;
    // The payload limits are checked before either imageLayout call below; `n` is checked later
    // because zero takes its own branch.
    if (compressedCount > kMaxItems || uncompressedCount > kMaxItems || compressedBytes > kMaxSectionBytes ||
        uncompressedBytes > kMaxSectionBytes)
        return false;

    CacheHeader h;
    h.compressedCount = compressedCount;
    h.compressedBytes = compressedBytes;
    h.uncompressedCount = uncompressedCount;
    h.uncompressedBytes = uncompressedBytes;

    if (n == 0) {
        // No entries: the image holds only the payload sections it is asked
        // for. The compressed section is kept too (its counts in the header),
        // so that a caller copying old compressed items into the image finds
        // room for them.
        ImageLayout l = imageLayout(h);
        auto* buf = static_cast<uint8_t*>(std::calloc(l.imageLength, 1));
        if (!buf) {
            if (outOfMemory) *outOfMemory = true;
            return false;
        }
        // A single compressed item with no bytes already makes the length 84, so that image gets a
        // real header.
        if (l.imageLength > kCacheHeaderSize) {
            std::memcpy(h.magic, kCacheMagic, 3);
            h.toBytes(buf);
        }
        *out = buf;
        *outLength = l.imageLength;
        return true;
    }
    // `listLength < n` also keeps the subtraction below from wrapping.
    if (n > kMaxEntries || !list || listLength < n) return false;
    // Every path brings its own NUL, so the text is the list less n bytes.
    const uint64_t pathBytes = listLength - n;
    if (pathBytes > kMaxSectionBytes) return false;

    std::memcpy(h.magic, kCacheMagic, 3);
    h.entryCount = n;
    h.pathBytes = static_cast<uint32_t>(pathBytes);
    ImageLayout l = imageLayout(h);
    auto* buf = static_cast<uint8_t*>(std::calloc(l.imageLength, 1));
    if (!buf) {
        if (outOfMemory) *outOfMemory = true;
        return false;
    }
    h.toBytes(buf);

    // One pass over the list: the list may be JavaScript memory that changes
    // while this runs, so each path is found, copied into the image, and
    // checked there, in its private copy. The last path runs from its start
    // to the byte before the end of the list.
    uint8_t* text = buf + l.pathText;
    uint8_t* ends = buf + l.pathEnds;
    size_t textPos = 0;
    size_t pos = 0;
    // Example: the list "a", NUL, "bc", NUL with n = 2 has 3 path bytes. The first path has length
    // 1 and stores end 1; the last starts at 2, has length 5 - 1 - 2 = 2 and stores end 3. Each
    // break leads to the free after the loop.
    for (uint32_t i = 0; i < n; i++) {
        size_t length;
        if (i + 1 < n) {
            const void* nul = pos < listLength ? std::memchr(list + pos, 0, listLength - pos) : nullptr;
            if (!nul) break;
            length = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (list + pos));
        } else {
            // Must come before the subtraction, which would wrap if `pos` were at the end of the
            // list.
            if (pos >= listLength) break;
            length = listLength - 1 - pos;
        }
        // Too few NULs further on leave too little room for this path: the
        // list does not hold n paths.
        if (length > pathBytes - textPos) break;
        uint8_t* copy = text + textPos;
        std::memcpy(copy, list + pos, length);
        // A path ends at its first NUL: the last one must still have one (in
        // the copy, or as the list's final byte); only that part is checked.
        const void* inner = length ? std::memchr(copy, 0, length) : nullptr;
        if (i + 1 == n && !inner && list[listLength - 1] != 0) break;
        size_t checked = inner ? static_cast<size_t>(static_cast<const uint8_t*>(inner) - copy) : length;
        if (checked > 0 && isUnsafeRelativePath(copy, checked)) break;
        // The full length is stored even when the last path holds an inner NUL; checkImagePaths
        // refuses an image with such text.
        textPos += length;
        store32(ends + 4 * size_t(i), static_cast<uint32_t>(textPos));
        pos += length + 1;
        if (i + 1 == n) {
            *out = buf;
            *outLength = l.imageLength;
            return true;
        }
    }
    // `*out` is still null here, so the caller never sees a partly filled image.
    std::free(buf);
    return false;
}

bool checkImagePaths(const uint8_t* image, const ImageLayout& l) {
    const uint8_t* text = image + l.pathText;
    if (l.pathBytes && std::memchr(text, 0, l.pathBytes)) return false;
    uint32_t prev = 0;
    for (uint32_t i = 0; i < l.entryCount; i++) {
        uint32_t end = load32(image + l.pathEnds + 4 * uint64_t(i));
        if (end < prev || end > l.pathBytes) return false;
        // An empty path is refused here, although buildDataBuf accepts one in a list.
        if (end == prev) return false;
        if (isUnsafeRelativePath(text + prev, end - prev)) return false;
        prev = end;
    }
    return true;
}

bool fileListMatchesImage(const uint8_t* list, size_t listLength, uint32_t j, const uint8_t* image,
                          const ImageLayout& l) {
    if (j < 1 || j > kMaxEntries || j != l.entryCount || !list) return false;
    if (listLength != uint64_t(j) + l.pathBytes) return false;
    const uint8_t* text = image + l.pathText;
    uint32_t prev = 0;
    size_t cursor = 0;
    for (uint32_t i = 0; i < j; i++) {
        uint32_t end = load32(image + l.pathEnds + 4 * uint64_t(i));
        // The ends come from the image unchecked, so their order must be tested before `end -
        // prev` is used as a length. Equal ends are allowed: an empty path matches a lone NUL in
        // the list.
        if (end < prev || end > l.pathBytes) return false;
        size_t len = end - prev;
        // Strictly less than `listLength` is needed because the byte at `cursor + len` is read
        // next as the path's NUL.
        if (cursor + len >= listLength) return false;
        if (list[cursor + len] != 0) return false;
        if (len && std::memcmp(list + cursor, text + prev, len) != 0) return false;
        cursor += len + 1;
        prev = end;
    }
    return true;
}

EncodedBody::EncodedBody(EncodedBody&& o) noexcept
    : data(o.data), length(o.length), bodyEncoding(o.bodyEncoding), owned_(o.owned_) {
    // Clearing the source's `owned_` keeps its destructor from freeing the buffer that now belongs
    // to this object.
    o.data = nullptr;
    o.length = 0;
    o.owned_ = nullptr;
}

EncodedBody& EncodedBody::operator=(EncodedBody&& o) noexcept {
    // Without this test a self-move would free the buffer and then keep pointing at it.
    if (this != &o) {
        std::free(owned_);
        data = o.data;
        length = o.length;
        bodyEncoding = o.bodyEncoding;
        owned_ = o.owned_;
        o.data = nullptr;
        o.length = 0;
        o.owned_ = nullptr;
    }
    return *this;
}

EncodedBody::~EncodedBody() { std::free(owned_); }

bool encodeBody(const uint8_t* body, size_t length, EncodedBody* out) {
    // Releasing the old buffer first lets one object be reused for several bodies. The raw form
    // set here is also the final result on the paths that return true without compressing.
    std::free(out->owned_);
    out->owned_ = nullptr;
    out->data = body;
    out->length = length;
    out->bodyEncoding = kBodyRaw;
    if (length > kMaxBodySize) return false;
    if (length <= kRawBodyThreshold) return true;
    // `length` is above 17 here, so the capacity is at least 1. A body of 1,000 bytes gets 983,
    // and LZ4 returns 0 when its output does not fit.
    const size_t capacity = length - kRawBodyThreshold;
    auto* buf = static_cast<uint8_t*>(std::malloc(capacity));
    if (!buf) return false;
    // The casts to int are exact, since `length` is at most 536,870,912.
    int n = LZ4_compress_fast(reinterpret_cast<const char*>(body), reinterpret_cast<char*>(buf),
                              static_cast<int>(length), static_cast<int>(capacity), kBodyAcceleration);
    if (n <= 0) {
        // It did not shrink by at least 17 bytes: store it raw.
        std::free(buf);
        return true;
    }
    out->owned_ = buf;
    out->data = buf;
    out->length = static_cast<size_t>(n);
    out->bodyEncoding = kBodyLz4;
    return true;
}

}  // namespace velmor

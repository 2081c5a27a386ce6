#include "cache_reader.h"

#include <lz4.h>

#include <cstdlib>
#include <cstring>

namespace velmor {

bool MemorySource::readAt(uint8_t* out, uint64_t length, uint64_t offset) {
    if (offset > size_ || length > size_ - offset) return false;
    if (length) std::memcpy(out, data_ + offset, static_cast<size_t>(length));
    return true;
}

bool planRead(const uint8_t* header80, uint64_t fileSize, ReadPlan* plan) {
    // 1: size range.
    if (fileSize < kCacheHeaderSize || fileSize > kMaxFileSize) return false;
    // 2, 3: magic, encoding, limits.
    CacheHeader h = CacheHeader::fromBytes(header80);
    if (!headerValid(h)) return false;
    ImageLayout l = imageLayout(h);
    // 4: the uncompressed section is all there.
    if (fileSize < l.bodyOffset) return false;
    const uint64_t e = fileSize - l.bodyOffset;
    const uint64_t b = l.bodySize;
    // 5: a file that ends with its section has an empty body.
    if (e == 0 && b != 0) return false;
    // 6: a raw body is exactly B bytes.
    if (h.bodyEncoding == kBodyRaw && e != b) return false;
    const bool compressed = h.bodyEncoding == kBodyLz4 && b > 0;
    // An LZ4 block expands at most about 255-fold (one match-length byte
    // gives 255 output bytes), so a body claiming more can never decode to B
    // bytes; refusing it here (check 7 in advance) spares an allocation of
    // up to hundreds of MiB for a hostile small file.
    if (compressed && b > 256 * e + 64) return false;

    plan->header = h;
    plan->layout = l;
    plan->storedBodySize = e;
    plan->compressed = compressed;
    return true;
}

namespace {

/// Check 7, out of place: `stored` holds the E bytes of the block, `body`
/// room for exactly B bytes. The safe decoder never writes past `body + b`,
/// so a hostile block can only produce a wrong size. (Decoding in place from
/// the end of the image, with LZ4's margin after the body, fails for some
/// valid blocks that this decodes.)
bool decodeBody(const uint8_t* stored, uint64_t e, uint8_t* body, uint64_t b) {
    // Both sizes are below 2^31: E <= 512 MiB and B < 320 MiB by the limits.
    return LZ4_decompress_safe(reinterpret_cast<const char*>(stored), reinterpret_cast<char*>(body),
                               static_cast<int>(e), static_cast<int>(b)) == static_cast<int>(b);
}

}  // namespace

ReadOutcome readCacheImage(ByteSource& source, uint64_t fileSize, bool pathCheck, ReadPlan* plan, uint8_t** image,
                           size_t* imageLength) {
    *image = nullptr;
    *imageLength = 0;
    uint8_t header[kCacheHeaderSize];
    if (fileSize < kCacheHeaderSize || !source.readAt(header, kCacheHeaderSize, 0)) return ReadOutcome::headerInvalid;
    if (!planRead(header, fileSize, plan)) return ReadOutcome::headerInvalid;

    const ImageLayout& l = plan->layout;
    auto* out = static_cast<uint8_t*>(std::malloc(l.imageLength));
    if (!out) return ReadOutcome::outOfMemory;
    std::memcpy(out, header, kCacheHeaderSize);
    ReadOutcome outcome = ReadOutcome::ok;
    if (!source.readAt(out + kCacheHeaderSize, l.sectionSize, kCacheHeaderSize)) {
        outcome = ReadOutcome::bodyInvalid;
    } else if (plan->compressed) {
        const uint64_t e = plan->storedBodySize;
        auto* stored = static_cast<uint8_t*>(std::malloc(e));
        if (!stored)
            outcome = ReadOutcome::outOfMemory;
        else if (!source.readAt(stored, e, l.bodyOffset) || !decodeBody(stored, e, out + l.bodyOffset, l.bodySize))
            outcome = ReadOutcome::bodyInvalid;
        std::free(stored);
    } else if (l.bodySize > 0 && !source.readAt(out + l.bodyOffset, l.bodySize, l.bodyOffset)) {
        outcome = ReadOutcome::bodyInvalid;
    }
    if (outcome == ReadOutcome::ok && pathCheck && l.entryCount > 0 && !checkImagePaths(out, l))
        outcome = ReadOutcome::bodyInvalid;
    if (outcome != ReadOutcome::ok) {
        std::free(out);
        return outcome;
    }
    *image = out;
    *imageLength = l.imageLength;
    return ReadOutcome::ok;
}

}  // namespace velmor

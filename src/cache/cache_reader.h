// The cache file reader: one reader over a byte source, used by the open
// task (a locked file descriptor) and by the fuzz target (bytes in memory).
// It checks a file's validity, decodes its body into a fresh image and,
// when asked, checks the image's paths.
//
// Plain C++: no Node-API. Sizes and offsets come from the file and are
// treated as hostile; nothing is read or written outside a length checked
// here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache_format.h"

namespace velmor {

/// Where the reader takes a cache file's bytes from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Copies exactly `length` bytes at file offset `offset` into `out`.
    /// Returns false when they cannot all be had (an error, an early end of
    /// file, or the work was stopped).
    virtual bool readAt(uint8_t* out, uint64_t length, uint64_t offset) = 0;
};

/// A file held in memory. Never reads past its `size` bytes.
class MemorySource final : public ByteSource {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool readAt(uint8_t* out, uint64_t length, uint64_t offset) override;

private:
    const uint8_t* data_;
    size_t size_;
};

/// How a cache file maps onto its image, after the header checks passed.
struct ReadPlan {
    CacheHeader header;
    ImageLayout layout;
    uint64_t storedBodySize = 0;  // E = file size - O
    bool compressed = false;      // the body is an LZ4 block to decode (B > 0, byte 3 = 0)
};

/// Checks 1 to 6 of a file's validity for a file of `fileSize` bytes whose
/// first 80 bytes are `header80`: the size range, magic and encoding, limits,
/// room for the uncompressed section, an empty body when nothing follows it,
/// and an exact raw body size. Also refuses an LZ4 body that claims more
/// than a block of its stored size can ever decode to. Fills `plan`.
bool planRead(const uint8_t* header80, uint64_t fileSize, ReadPlan* plan);

enum class ReadOutcome {
    ok,
    /// The header failed its checks; `plan` is not filled.
    headerInvalid,
    /// The header passed (`plan` holds it) but the rest of the file did not:
    /// a short or failed read, a body that does not decode to B bytes, or
    /// (with the path check) a bad path.
    bodyInvalid,
    /// An allocation failed; `plan` holds the header.
    outOfMemory,
};

/// Reads a cache file of `fileSize` bytes from `source`: the header, the
/// checks of planRead, the uncompressed section and the body. A stored LZ4
/// body is read into a buffer of its own and decoded into the image (never
/// in place), and must give exactly B bytes. With `pathCheck` set and
/// entries present, check 8 (checkImagePaths) runs on the image too.
///
/// On ok, `*image` is a malloc'ed image of `*imageLength` = 80 + U + B bytes
/// (release with free()) and `plan` describes it. On any other outcome
/// `*image` is null and nothing stays allocated.
ReadOutcome readCacheImage(ByteSource& source, uint64_t fileSize, bool pathCheck, ReadPlan* plan, uint8_t** image,
                           size_t* imageLength);

}  // namespace velmor

// Fuzz target over the cache file reader that cacheOpen uses (over a byte
// source; here the bytes in memory) and the image builder.
//
// Properties checked on every input:
// 1. The reader never crashes, never reads or writes out of bounds (ASan),
//    and an image it accepts passes the in-memory image check; with the
//    path check on, the image's own path list compares equal to it.
// 2. The changed-paths hint taken from the input splits into non-empty
//    pieces that, once sorted, are in order and each found by the search;
//    the path prefix built from the input as a root always fits its buffer.
// 3. An image built from the input taken as an encoded file list survives
//    encoding and reading byte for byte (apart from the body-encoding byte,
//    which records how the file stores its body).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/cache_format.h"
#include "cache/cache_open_plan.h"
#include "cache/cache_reader.h"

using namespace velmor;

namespace {

void require(bool cond) {
    if (!cond) __builtin_trap();
}

void checkReader(const uint8_t* data, size_t size, bool pathCheck) {
    ReadPlan plan;
    uint8_t* image = nullptr;
    size_t length = 0;
    MemorySource source(data, size);
    if (readCacheImage(source, size, pathCheck, &plan, &image, &length) != ReadOutcome::ok) {
        require(image == nullptr);
        return;
    }
    CacheHeader h;
    ImageLayout l;
    require(checkImage(image, length, &h, &l));
    require(l.imageLength == length);
    if (pathCheck && l.entryCount > 0) {
        require(checkImagePaths(image, l));
        uint32_t last = pathEnd(image, l, l.entryCount - 1);
        if (last == l.pathBytes) {
            std::vector<uint8_t> list;
            uint32_t prev = 0;
            for (uint32_t i = 0; i < l.entryCount; i++) {
                uint32_t end = pathEnd(image, l, i);
                list.insert(list.end(), image + l.pathText + prev, image + l.pathText + end);
                list.push_back(0);
                prev = end;
            }
            require(fileListMatchesImage(list.data(), list.size(), l.entryCount, image, l));
        }
    }
    // Any list against any image: must not crash.
    fileListMatchesImage(data, size, l.entryCount, image, l);
    std::free(image);
}

void checkRoundTrip(const uint8_t* data, size_t size) {
    uint32_t n = 0;
    for (size_t i = 0; i < size && n < 4096; i++) n += data[i] == 0;
    uint8_t* image = nullptr;
    size_t length = 0;
    if (!buildDataBuf(data, size, n, 0, 0, 0, 0, &image, &length)) {
        require(image == nullptr);
        return;
    }
    if (n == 0) {
        // An empty list gives 80 zero bytes, without magic, for the caller
        // to fill in.
        require(length == kCacheHeaderSize);
        for (size_t i = 0; i < length; i++) require(image[i] == 0);
        std::memcpy(image, kCacheMagic, 3);
    }
    CacheHeader h;
    ImageLayout l;
    require(checkImage(image, length, &h, &l));
    require(l.imageLength == length);
    bool plain = n > 0 && size > 0 && data[size - 1] == 0;
    for (size_t i = 1; plain && i < size; i++) plain = !(data[i] == 0 && data[i - 1] == 0);
    plain = plain && data[0] != 0;
    if (plain) {
        // Every path non-empty and exactly n of them: the image is clean.
        require(checkImagePaths(image, l));
        require(fileListMatchesImage(data, size, n, image, l));
    }

    EncodedBody body;
    require(encodeBody(image + l.bodyOffset, l.bodySize, &body));
    std::vector<uint8_t> file(image, image + l.bodyOffset);
    file[kHeaderBodyEncoding] = body.bodyEncoding;
    file.insert(file.end(), body.data, body.data + body.length);

    ReadPlan plan;
    uint8_t* back = nullptr;
    size_t backLength = 0;
    MemorySource source(file.data(), file.size());
    require(readCacheImage(source, file.size(), plain, &plan, &back, &backLength) == ReadOutcome::ok);
    require(backLength == length);
    back[kHeaderBodyEncoding] = image[kHeaderBodyEncoding];
    require(std::memcmp(back, image, length) == 0);
    std::free(back);
    std::free(image);
}

void checkHint(const uint8_t* data, size_t size) {
    const size_t capacity = size < 512 ? size : 512;
    std::vector<PathRef> paths(capacity ? capacity : 1);
    size_t count = splitHintPaths(data, size, capacity, paths.data());
    require(count <= capacity);
    for (size_t i = 0; i < count; i++) {
        require(paths[i].length > 0);
        require(paths[i].data >= data && paths[i].data + paths[i].length <= data + size);
        require(std::memchr(paths[i].data, 0, paths[i].length) == nullptr);
    }
    sortPaths(paths.data(), count);
    for (size_t i = 0; i + 1 < count; i++)
        require(comparePaths(paths[i].data, paths[i].length, paths[i + 1].data, paths[i + 1].length) <= 0);
    for (size_t i = 0; i < count; i++) require(containsPath(paths.data(), count, paths[i].data, paths[i].length));

    char buffer[kPathBufferSize];
    size_t prefixLength = 0;
    size_t room = 0;
    buildPathPrefix(data, size, buffer, &prefixLength, &room);
    require(prefixLength >= 1 && prefixLength <= kPathBufferSize - 1 && buffer[prefixLength - 1] == '/');
    require(prefixLength + room + 1 <= kPathBufferSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkReader(data, size, false);
    checkReader(data, size, true);
    checkHint(data, size);
    checkRoundTrip(data, size);
    return 0;
}

// SOURCES: src/cache/cache_reader.cc src/cache/cache_format.cc
// Unit tests of the cache file reader over bytes in memory: which outcome
// each kind of damage gives, and that a body that LZ4 cannot decode in
// place behind its margin is read back whole.
#include "../../src/cache/cache_reader.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"

using namespace velmor;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const char* hex) {
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// 46 NUL-terminated paths (some empty, the last without its NUL) whose body
// compresses to a block that fails when decoded in place.
const char* kMarginList =
    "564c4d00000000000400000000000000070707070707070707070707070707070000ebebebebebebebebebebebebebeb"
    "ebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebebeb"
    "ebebebebebebebebebebebebebebebebebebebebebebebe9ebebebebebebebebebebebebebebebebebebebebebebebeb"
    "ebebebebebebebebeb0000000000000000000000009e05100013ea30001f02300013142000932af894fe72f36e3c0210"
    "0013eb30001b033000131e2000833f74df7d2c6da6da270010006800f012070000000d0000001500000061622f632e6a"
    "73622f642e6a73652f662f672e7473";

/// The image buildDataBuf makes for `list` holding `n` paths, and the file a
/// writer stores for it.
struct Written {
    Bytes image;
    Bytes file;
};

Written writeList(const Bytes& list, uint32_t n) {
    Written w;
    uint8_t* image = nullptr;
    size_t length = 0;
    if (!buildDataBuf(list.data(), list.size(), n, 0, 0, 0, 0, &image, &length)) return w;
    w.image.assign(image, image + length);
    std::free(image);
    const ImageLayout l = imageLayout(CacheHeader::fromBytes(w.image.data()));
    EncodedBody body;
    if (!encodeBody(w.image.data() + l.bodyOffset, l.bodySize, &body)) return w;
    w.file.assign(w.image.begin(), w.image.begin() + static_cast<long>(l.bodyOffset));
    w.file[kHeaderBodyEncoding] = body.bodyEncoding;
    w.file.insert(w.file.end(), body.data, body.data + body.length);
    return w;
}

ReadOutcome read(const Bytes& file, bool pathCheck, Bytes* image = nullptr) {
    MemorySource source(file.data(), file.size());
    ReadPlan plan;
    uint8_t* out = nullptr;
    size_t length = 0;
    ReadOutcome outcome = readCacheImage(source, file.size(), pathCheck, &plan, &out, &length);
    // Only an accepted file leaves an image behind.
    CHECK((outcome == ReadOutcome::ok) == (out != nullptr));
    if (out && image) image->assign(out, out + length);
    std::free(out);
    return outcome;
}

}  // namespace

int main() {
    const Bytes marginList = fromHex(kMarginList);
    uint32_t n = 0;
    for (uint8_t b : marginList) n += b == 0;
    const Written margin = writeList(marginList, n);
    CHECK(!margin.file.empty() && margin.file[kHeaderBodyEncoding] == kBodyLz4);
    Bytes back;
    CHECK(read(margin.file, false, &back) == ReadOutcome::ok);
    back[kHeaderBodyEncoding] = margin.image[kHeaderBodyEncoding];
    CHECK(back == margin.image);

    const std::string plainText("src/a.js\0src/b.js\0lib/c.js\0", 27);
    const Written plain = writeList(Bytes(plainText.begin(), plainText.end()), 3);

    struct Case {
        const char* name;
        Bytes file;
        bool pathCheck;
        ReadOutcome expected;
    };
    auto changed = [](Bytes file, size_t at, uint8_t value) {
        file[at] = value;
        return file;
    };
    auto cut = [](Bytes file, size_t drop) {
        file.erase(file.end() - static_cast<long>(drop), file.end());
        return file;
    };
    const Case cases[] = {
        {"plain list", plain.file, true, ReadOutcome::ok},
        {"shorter than a header", Bytes(plain.file.begin(), plain.file.begin() + 79), false,
         ReadOutcome::headerInvalid},
        {"bad magic", changed(plain.file, 0, 'X'), false, ReadOutcome::headerInvalid},
        {"unknown body encoding", changed(plain.file, kHeaderBodyEncoding, 2), false, ReadOutcome::headerInvalid},
        {"LZ4 body cut short", cut(margin.file, 3), false, ReadOutcome::bodyInvalid},
        {"LZ4 body claiming one more path byte",
         changed(margin.file, kHeaderPathBytes, margin.file[kHeaderPathBytes] + 1), false, ReadOutcome::bodyInvalid},
        // Empty paths fail the path check; without it the image is taken.
        {"empty paths, checked", margin.file, true, ReadOutcome::bodyInvalid},
    };
    for (const Case& c : cases) {
        const ReadOutcome got = read(c.file, c.pathCheck);
        if (got != c.expected) std::fprintf(stderr, "case '%s': outcome %d\n", c.name, static_cast<int>(got));
        CHECK(got == c.expected);
    }

    // The byte source never reads outside its bytes.
    uint8_t out[8];
    MemorySource source(plain.file.data(), plain.file.size());
    CHECK(source.readAt(out, 8, plain.file.size() - 8));
    CHECK(!source.readAt(out, 8, plain.file.size() - 7));
    CHECK(!source.readAt(out, 1, uint64_t(1) << 63));
    return checkSummary("cache_reader_test");
}

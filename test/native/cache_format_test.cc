// SOURCES: src/cache/cache_format.cc
// Unit tests of the image builder on file lists that do not hold the paths
// they claim: too few NULs, unsafe paths, and the last path's rule.
#include "../../src/cache/cache_format.h"

#include <cstdlib>
#include <string>

#include "check.h"

using namespace velmor;

namespace {

bool build(const std::string& list, uint32_t n, std::string* pathText = nullptr) {
    uint8_t* image = nullptr;
    size_t length = 0;
    bool ok = buildDataBuf(reinterpret_cast<const uint8_t*>(list.data()), list.size(), n, 0, 0, 0, 0, &image, &length);
    if (ok && pathText) {
        CacheHeader h = CacheHeader::fromBytes(image);
        ImageLayout l = imageLayout(h);
        pathText->assign(reinterpret_cast<const char*>(image + l.pathText), l.pathBytes);
    }
    std::free(image);
    return ok;
}

}  // namespace

int main() {
    std::string text;
    CHECK(build(std::string("a\0bb\0", 5), 2, &text) && text == "abb");
    // Empty entries are allowed; trailing bytes after the last NUL join the
    // last path's text (and the reader refuses such an image later).
    CHECK(build(std::string("\0x\0", 3), 2, &text) && text == "x");
    CHECK(build(std::string("a\0b\0zz", 6), 2, &text) && text == std::string("ab\0z", 4));
    // Fewer NULs than paths: refused, never copied past the image.
    CHECK(!build(std::string("aaaaaaaa\0", 9), 3));
    CHECK(!build(std::string("aaaaaaaaaaaa", 12), 2));
    CHECK(!build(std::string("a\0", 2), 5));
    CHECK(!build(std::string("a\0bbbbbbbbbbbbbbbbbbbbbbbb", 26), 3));
    // Unsafe relative paths are refused wherever they stand.
    CHECK(!build(std::string("ok\0../x\0", 8), 2));
    CHECK(!build(std::string("/abs\0ok\0", 8), 2));
    CHECK(!build(std::string("ok\0a/../../b\0", 13), 2));
    return checkSummary("cache_format_test");
}

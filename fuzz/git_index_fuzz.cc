// Fuzz target over the index reader: random images, seeded with indexes git
// wrote. Each input is read twice: as it is (the trailing SHA-1 turns away
// almost every change) and with its last 20 bytes zeroed, the checksum git
// writes with index.skipHash, so that every structure check is reached.
//
// Properties checked on every input:
// 1. The reader never crashes and never reads out of bounds (ASan): the
//    image is copied to an allocation of exactly its size.
// 2. A refused image leaves nothing in the result.
// 3. An accepted one is consistent: as many modes and flags as entries,
//    ends increasing up to the size of the path bytes, paths strictly
//    increasing, none empty, none with a leading, trailing or double '/'.
#include <cstdint>
#include <cstring>
#include <vector>

#include "scan/git_index.h"

using namespace velmor::scan;

namespace {

void require(bool cond) {
    if (!cond) __builtin_trap();
}

void check(const std::vector<uint8_t>& image) {
    IndexEntries out;
    out.bytes = "stale";
    out.ends.push_back(5);
    const char* error = readIndex(image.data(), image.size(), out);
    if (error) {
        require(out.size() == 0 && out.bytes.empty() && out.modes.empty() && out.flags.empty());
        return;
    }
    require(out.modes.size() == out.size() && out.flags.size() == out.size());
    require(out.size() == 0 ? out.bytes.empty() : out.ends.back() == out.bytes.size());
    std::string_view previous;
    for (size_t i = 0; i < out.size(); i++) {
        require(i == 0 || out.ends[i] > out.ends[i - 1]);
        std::string_view p = out.path(i);
        require(!p.empty() && p.front() != '/' && p.back() != '/' && p.find("//") == std::string_view::npos);
        require(p.find('\0') == std::string_view::npos);
        require(i == 0 || p > previous);
        previous = p;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> image(data, data + size);
    check(image);
    if (size >= 20) {
        std::memset(image.data() + size - 20, 0, 20);
        check(image);
    }
    return 0;
}

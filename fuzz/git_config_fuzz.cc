// Fuzz target over the config reader: random config text.
//
// Properties checked on every input:
// 1. Reading never crashes and never reads out of bounds (ASan).
// 2. Reading is a function of the text: a second read over the first
//    result changes nothing, and a key the text does not name is never set.
// 3. Following include.path, here to the same text again (an include loop),
//    ends after at most ten reads, however many includes the text holds.
#include <cstdint>
#include <string_view>

#include "scan/git_config.h"

using namespace velmor::scan;

namespace {

void require(bool cond) {
    if (!cond) __builtin_trap();
}

bool mentions(std::string_view text, std::string_view key) {
    for (size_t i = 0; i + key.size() <= text.size(); i++) {
        size_t k = 0;
        while (k < key.size() && (text[i + k] | 0x20) == key[k]) k++;
        if (k == key.size()) return true;
    }
    return false;
}

/// Every include.path names the input itself.
class SelfIncludes : public ConfigIncludes {
public:
    explicit SelfIncludes(std::string_view text) : text_(text) {}
    bool read(std::string_view, std::string_view, std::string& file, std::string& text) override {
        reads++;
        file = "config";
        text.assign(text_);
        return true;
    }
    std::string_view text_;
    int reads = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    GitSettings first;
    applyConfig(text, first);
    GitSettings again = first;
    applyConfig(text, again);
    require(again.excludesFile == first.excludesFile && again.hasExcludesFile == first.hasExcludesFile &&
            again.ignoreCase == first.ignoreCase && again.hasIgnoreCase == first.hasIgnoreCase);
    if (first.hasExcludesFile) require(mentions(text, "excludesfile"));
    if (first.hasIgnoreCase) require(mentions(text, "ignorecase"));
    GitSettings included;
    SelfIncludes includes(text);
    applyConfig(text, included, includes, "config");
    if (includes.reads == 0) {
        require(included.excludesFile == first.excludesFile && included.ignoreCase == first.ignoreCase);
    }
    require(includes.reads == 0 || mentions(text, "include"));
    require(includes.reads <= 10);
    return 0;
}

// Fuzz target over the ignore-rule matcher: random rule text compiled
// (with and without ignoreCase, at the root and below a directory) and
// random paths matched against it.
//
// Input: one byte of options, then the rule text up to the first NUL, then
// paths separated by NULs (a leading '/' in a path marks a directory).
//
// Properties checked on every input:
// 1. Compiling and matching never crash and never read out of bounds (ASan).
// 2. match() and matchLine() agree, and a verdict names a line that holds a
//    pattern.
// 3. A path outside the rule file's directory has no verdict.
// 4. With ignoreCase, a path and its ASCII upper-case form get the same
//    verdict from the same line (every fast path folds alike).
#include <cstdint>
#include <string>
#include <string_view>

#include "scan/ignore_rules.h"

using namespace velmor::scan;

namespace {

void require(bool cond) {
    if (!cond) __builtin_trap();
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t options = data[0];
    std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nul = input.find('\0');
    std::string_view rules = input.substr(0, nul);
    std::string_view rest = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    bool ignoreCase = options & 1;
    std::string_view base = (options & 2) ? "sub/" : "";
    RuleList list = RuleList::parse(rules, base, ignoreCase);
    require(list.empty() == (list.size() == 0));

    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view record = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        bool isDir = !record.empty() && record[0] == '/';
        if (isDir) record.remove_prefix(1);
        // The path below the base, as the walker forms it, and the raw one.
        std::string path = std::string(base) + std::string(record);
        for (std::string_view p : {std::string_view(path), record}) {
            uint32_t line = 0;
            Verdict v = list.matchLine(p, isDir, &line);
            require(v == list.match(p, isDir));
            if (v != Verdict::kNone) require(line > 0 && !list.patternOnLine(line).empty());
            if (p.size() <= base.size() || p.substr(0, base.size()) != base) {
                if (!ignoreCase || upper(p.substr(0, base.size())) != upper(base)) require(v == Verdict::kNone);
            }
            if (ignoreCase) {
                std::string shouted = upper(p);
                uint32_t otherLine = 0;
                require(list.matchLine(shouted, isDir, &otherLine) == v && otherLine == line);
            }
        }
    }
    return 0;
}

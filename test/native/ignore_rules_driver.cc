// SOURCES: src/scan/ignore_rules.cc
// A command-line face of the ignore-rule matcher, for the tests that check it
// against git (test/46-scan-rules.test.js): compiles one rule file and
// answers for each path read from stdin.
//
// Usage: ignore_rules_driver RULES-FILE BASE IGNORE-CASE(0|1)
// stdin: records ending in NUL, each "d" (a directory) or "f" (a file)
// followed by the path. stdout: one line a record, in order: the verdict
// ("-" none, "I" ignored, "!" included) and the deciding line number (0 for
// none).
#include <cstdio>
#include <string>

#include "../../src/scan/ignore_rules.h"

using namespace velmor::scan;

static bool readAll(std::FILE* f, std::string& out) {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
    return !std::ferror(f);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RULES-FILE BASE IGNORE-CASE\n", argv[0]);
        return 2;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    std::string rules, input;
    if (!f || !readAll(f, rules)) {
        std::perror(argv[1]);
        return 2;
    }
    std::fclose(f);
    if (!readAll(stdin, input)) return 2;
    RuleList list = RuleList::parse(rules, argv[2], argv[3][0] == '1');
    std::string out;
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos) end = input.size();
        std::string_view record(input.data() + at, end - at);
        at = end + 1;
        if (record.empty()) continue;
        uint32_t line = 0;
        Verdict v = list.matchLine(record.substr(1), record[0] == 'd', &line);
        out += v == Verdict::kNone ? '-' : v == Verdict::kIgnored ? 'I' : '!';
        out += ' ';
        out += std::to_string(line);
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

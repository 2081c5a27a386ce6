// SOURCES: src/scan/ignore_rules.cc
// What the matcher promises beyond the verdicts that test/46-scan-rules
// checks against git on real trees: match() never allocates, a path outside
// the rule file's directory gets no verdict, and very long or deep paths and
// patterns with many stars are answered as git answers them (git
// check-ignore --no-index, which needs no file on disk; skipped, saying so,
// without git), and paths deeper than git answers for get the documented
// verdicts without recursion.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "../../src/scan/ignore_rules.h"
#include "check.h"

using namespace velmor::scan;

// Counts every allocation of the process, to check that matching makes none.
static std::atomic<size_t> allocations{0};
void* operator new(size_t n) {
    allocations++;
    if (void* p = std::malloc(n ? n : 1)) return p;
    std::abort();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const char* kRules =
    "node_modules/\n"
    "*.log\n"
    "build*\n"
    "/dist\n"
    "docs/**/*.md\n"
    "**/tmp\n"
    "a?c[0-9]\n"
    "!keep.log\n"
    "x/**\n"
    "*\n"
    "!*.[ch]\n";

void neverAllocates() {
    for (bool ignoreCase : {false, true}) {
        RuleList list = RuleList::parse(kRules, "pkg/", ignoreCase);
        const char* paths[] = {"pkg/node_modules",  "pkg/a/b.log",     "pkg/keep.log", "pkg/buildx",     "pkg/dist",
                               "pkg/docs/a/b/c.md", "pkg/q/tmp",       "pkg/abc1",     "pkg/x/y/z",      "pkg/main.c",
                               "other/a.log",       "pkg/DOCS/A/B.MD", "pkg",          "pkg/a/b/c/d/e/f"};
        size_t before = allocations.load();
        size_t verdicts = 0;
        for (int round = 0; round < 100; round++) {
            for (const char* p : paths) {
                uint32_t line = 0;
                verdicts += list.matchLine(p, round & 1, &line) != Verdict::kNone;
            }
        }
        CHECK(allocations.load() == before);
        CHECK(verdicts > 0);
    }
}

void outsideBase() {
    RuleList list = RuleList::parse("*\n", "sub/", false);
    CHECK(list.match("sub/a", false) == Verdict::kIgnored);
    CHECK(list.match("sub/a/b", true) == Verdict::kIgnored);
    // The directory itself, a sibling that shares the prefix, and others.
    for (const char* p : {"sub", "subx/a", "su", "a/sub/b", "other"}) CHECK(list.match(p, false) == Verdict::kNone);
    RuleList comments = RuleList::parse("# only\n\n   \n#x\n", "", false);
    CHECK(comments.empty() && comments.size() == 0 && comments.match("x", false) == Verdict::kNone);
    RuleList lines = RuleList::parse(
        "\xEF\xBB\xBF"
        "a  \r\n\n!b/\n",
        "", false);
    uint32_t line = 0;
    CHECK(lines.size() == 2 && lines.matchLine("b", true, &line) == Verdict::kIncluded && line == 3);
    CHECK(lines.patternOnLine(1) == "a" && lines.patternOnLine(3) == "!b/" && lines.patternOnLine(2).empty());
}

/// git check-ignore's verdict for each path ('I' ignored, '!' re-included by
/// a negation, '-' no rule): an empty string where git fails.
std::string gitVerdicts(const std::string& dir, const std::string& rules, const std::vector<std::string>& paths) {
    std::ofstream(dir + "/.gitignore", std::ios::binary) << rules;
    std::ofstream in(dir + "/paths", std::ios::binary);
    for (const std::string& p : paths) in << p << '\0';
    in.close();
    std::string command = "cd '" + dir + "' && HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                          "' GIT_CONFIG_NOSYSTEM=1 git check-ignore --no-index -v -n -z --stdin < paths";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int status = pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return "";
    std::vector<std::string> fields;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\0', at);
        fields.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    std::string verdicts;
    for (size_t i = 0; i + 3 < fields.size(); i += 4) {
        verdicts += fields[i].empty() ? '-' : fields[i + 2][0] == '!' ? '!' : 'I';
    }
    return verdicts;
}

void longPathsAgainstGit(const std::string& dir) {
    // git 2.39's own matcher stops answering (it crashes) from about 30
    // components under "a/**/b", so the paths stay below that here.
    std::string deep;
    for (int i = 0; i < 20; i++) deep += "d/";
    std::string longName(250, 'a');
    std::vector<std::string> paths = {deep + "z",
                                      deep + "z/q",
                                      "a/" + deep + "b",
                                      longName,
                                      longName + "b",
                                      deep + longName,
                                      "x/" + longName + "/y",
                                      deep + "d",
                                      deep + longName + "/b"};
    // Crossing globs longer than one 64-bit word of states.
    std::string longCross = "**/a?" + std::string(248, 'a') + "/**\n";
    std::string longCrossNegated = "d/**/" + std::string(100, '?') + "*/b\n!x/**/a" + std::string(80, '*') + "a/**\n";
    const char* ruleSets[] = {
        longCross.c_str(),          longCrossNegated.c_str(), "a/**/b\n", "**/z\n", "d/**/d/**/d/**/z\n",
        "*a*a*a*a*a*a*a*a*a*a*b\n",  // many stars over a long run of one byte
        "x/**/y\n!**/d/**/q\n",     "d/*/d/*/d/*\n",
    };
    for (const char* rules : ruleSets) {
        std::string want = gitVerdicts(dir, rules, paths);
        CHECK(want.size() == paths.size());
        RuleList list = RuleList::parse(rules, "", false);
        std::string got;
        for (const std::string& p : paths) {
            // As the walker asks: each directory above the path first (git
            // check-ignore reports a path below an ignored directory as
            // ignored), then the path itself.
            Verdict v = Verdict::kNone;
            for (size_t slash = p.find('/'); slash != std::string::npos && v != Verdict::kIgnored;
                 slash = p.find('/', slash + 1)) {
                if (list.match(std::string_view(p).substr(0, slash), true) == Verdict::kIgnored) v = Verdict::kIgnored;
            }
            if (v != Verdict::kIgnored) v = list.match(p, false);
            got += v == Verdict::kNone ? '-' : v == Verdict::kIgnored ? 'I' : '!';
        }
        if (got != want) std::fprintf(stderr, "rules %s: got %s, git %s\n", rules, got.c_str(), want.c_str());
        CHECK(got == want);
    }
}

/// Deeper than git answers: the documented meaning of "**" at any depth,
/// without recursion.
void veryDeepPaths() {
    std::string deep;
    for (int i = 0; i < 3000; i++) deep += "d/";  // 6,000 bytes, 3,000 components
    RuleList list = RuleList::parse("a/**/b\n**/q\nd/*\n", "", false);
    CHECK(list.match("a/" + deep + "b", false) == Verdict::kIgnored);
    CHECK(list.match("a/" + deep + "c", false) == Verdict::kNone);
    CHECK(list.match(deep + "q", false) == Verdict::kIgnored);
    CHECK(list.match(deep + "r", false) == Verdict::kNone);
    CHECK(list.match("d/" + std::string(100000, 'x'), false) == Verdict::kIgnored);
}

}  // namespace

int main() {
    veryDeepPaths();
    neverAllocates();
    outsideBase();
    if (std::system("git --version >/dev/null 2>&1") != 0) {
        std::printf("ignore_rules_test: git is not installed, the tests against git are skipped\n");
        return checkSummary("ignore_rules_test");
    }
    char temp[] = "/tmp/velmor-rules-XXXXXX";
    if (!mkdtemp(temp)) return 1;
    std::system(("git init -q '" + std::string(temp) + "'").c_str());
    longPathsAgainstGit(temp);
    std::system(("rm -rf '" + std::string(temp) + "'").c_str());
    return checkSummary("ignore_rules_test");
}

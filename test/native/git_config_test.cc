// SOURCES: src/scan/git_config.cc
// The config reader against git itself: for each text of the table, the
// core.excludesFile, core.ignoreCase and core.quotePath that applyConfig() reads must be
// what `git config --file` reads from the same file. A line git refuses
// (where it stops reading the file) is checked against the reader's own
// promise instead: the line is skipped and the rest of the file still read.
// include.path is followed where it stands, as `git config --includes`
// follows it. Skipped, saying so, where git is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "../../src/scan/git_config.h"
#include "check.h"

using namespace velmor::scan;

namespace {

std::string dir;

/// git's answer for `key` in `file`: status 0 and the value, or 1 when the
/// key is not set, or 128 and more when git refuses the file.
int gitGet(const std::string& file, const char* type, const char* key, std::string& value) {
    std::string command = "HOME='" + dir + "' XDG_CONFIG_HOME='" + dir + "' GIT_CONFIG_NOSYSTEM=1 git config --file '" +
                          file + "' " + type + " --get " + key + " 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    value.clear();
    if (!p) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) value.append(buffer, n);
    int status = pclose(p);
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void againstGit() {
    const char* texts[] = {
        "[core]\n\texcludesFile = ~/.gitignore_global\n\tignoreCase = true\n",
        "[CORE]\nEXCLUDESFILE=/a/b\nIgnoreCase=YES\n",          // names are case-insensitive
        "[core]\nignorecase = off\n[core]\nignorecase = on\n",  // the last line wins
        "[core]\nignorecase\n",                                 // a bare key is true
        "[core]\nignorecase =\n",                               // the empty value is false
        "[core]\nignorecase = 0\nexcludesfile = x\n",
        "[core]\nignorecase = 2\n",  // other integers by their value
        "[core]\nignorecase = -0\n",
        "[core \"sub\"]\nignorecase = true\nexcludesfile = no\n",  // a subsection is another section
        "[core.sub]\nignorecase = true\n",                         // ... in the older spelling too
        "[other]\nignorecase = true\n[core]\nexcludesfile = y\n",
        "[core] ignorecase = true\n",  // a key after the header
        "[core]\nexcludesfile = \"  quoted # not a comment  \"\n",
        "[core]\nexcludesfile = a\\\"b\\\\c\\td\n",     // escapes
        "[core]\nexcludesfile = one \\\ntwo\n",         // a continued line
        "[core]\nexcludesfile = a b  c   # comment\n",  // inner spaces kept, trailing ones not
        "[core]\nexcludesfile = a ; comment\n",
        "# comment\n; comment\n[core] # comment\n  excludesfile = z\n",
        "[core]\r\nexcludesfile = crlf\r\nignorecase = true\r\n",  // CRLF line ends
        "[core]\nexcludesfile = \"a\"b\" c\"\n",                   // quotes anywhere in the value
        "[core]\nexcludesfile = tail   \n",
        "[core]\n\tquotePath = false\n",
        "[core]\nquotepath = off\n[core]\nQuotePath\n",  // a bare key, and the last line wins
        "[core]\nquotepath =\n",
        "[core \"x\"]\nquotepath = false\n",
    };
    for (const char* text : texts) {
        std::string file = dir + "/config";
        std::ofstream(file, std::ios::binary) << text;
        GitSettings s;
        applyConfig(text, s);
        std::string value;
        int status = gitGet(file, "", "core.excludesFile", value);
        bool ok = status == 0 ? s.hasExcludesFile && s.excludesFile == value : status == 1 && !s.hasExcludesFile;
        if (!ok)
            std::fprintf(stderr, "excludesFile of %s: git %d '%s', read '%s'\n", text, status, value.c_str(),
                         s.excludesFile.c_str());
        CHECK(ok);
        status = gitGet(file, "--type=bool", "core.ignoreCase", value);
        ok = status == 0 ? s.hasIgnoreCase && s.ignoreCase == (value == "true") : status == 1 && !s.hasIgnoreCase;
        if (!ok) std::fprintf(stderr, "ignoreCase of %s: git %d '%s'\n", text, status, value.c_str());
        CHECK(ok);
        status = gitGet(file, "--type=bool", "core.quotePath", value);
        ok = status == 0 ? s.hasQuotePath && s.quotePath == (value == "true")
                         : status == 1 && !s.hasQuotePath && s.quotePath;
        if (!ok) std::fprintf(stderr, "quotePath of %s: git %d '%s'\n", text, status, value.c_str());
        CHECK(ok);
    }
}

void ownRules() {
    // Later files win, and a file that does not set a key keeps the earlier value.
    GitSettings s;
    applyConfig("[core]\nexcludesfile = user\nignorecase = true\n", s);
    applyConfig("[core]\nexcludesfile = repo\n", s);
    CHECK(s.excludesFile == "repo" && s.ignoreCase && s.hasIgnoreCase);
    // Lines git refuses (it stops reading the file, or cannot convert the
    // value) are skipped, and nothing after them is lost.
    struct Row {
        const char* text;
        bool hasIgnoreCase;
        const char* excludesFile;
    } rows[] = {
        {"[core]\nignorecase = maybe\nexcludesfile = after\n", false, "after"},
        {"[core]\nexcludesfile = \"open\nignorecase = true\n", true, nullptr},
        {"[core]\nexcludesfile = bad\\q escape\nignorecase = 1\n", true, nullptr},
        {"[core\nexcludesfile = no section\n[core]\nignorecase = 1\n", true, nullptr},
        {"[core]\n= no name\n!bad\nignorecase = 1\n", true, nullptr},
        {"[core]\nexcludesfile\nignorecase = 1\n", true, nullptr},  // a path needs a value
        {"", false, nullptr},
        {"[core]\nexcludesfile = x\\", false, nullptr},  // a backslash at the very end
    };
    for (const Row& r : rows) {
        GitSettings t;
        applyConfig(r.text, t);
        bool ok = t.hasIgnoreCase == r.hasIgnoreCase && (!r.hasIgnoreCase || t.ignoreCase) &&
                  (r.excludesFile ? t.hasExcludesFile && t.excludesFile == r.excludesFile : !t.hasExcludesFile);
        if (!ok) std::fprintf(stderr, "row %s\n", r.text);
        CHECK(ok);
    }
}

/// include.path resolved as git resolves it: "~/" from HOME (the test's
/// folder), a relative path from the including file's folder.
class FileIncludes : public ConfigIncludes {
public:
    bool read(std::string_view path, std::string_view from, std::string& file, std::string& text) override {
        reads++;
        std::string p(path);
        if (p.rfind("~/", 0) == 0) {
            p = dir + p.substr(1);
        } else if (p[0] != '/') {
            std::string f(from);
            p = f.substr(0, f.rfind('/') + 1) + p;
        }
        std::ifstream in(p, std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        file = p;
        return true;
    }
    int reads = 0;
};

void includesAgainstGit() {
    struct Case {
        const char* main;
        const char* inc;     // at dir/inc
        const char* subInc;  // at dir/sub/inc
    } cases[] = {
        // An include applies where it stands: before and after it.
        {"[core]\nexcludesfile = before\n[include]\npath = inc\n", "[core]\nexcludesfile = inc\nignorecase = on\n", ""},
        {"[include]\npath = inc\n[core]\nexcludesfile = after\n", "[core]\nexcludesfile = inc\n", ""},
        // Nested, each relative to its own file; and "~/".
        {"[include]\n\tpath = sub/inc\n", "", "[include]\npath = ../inc\n[core]\nignorecase = 0\n"},
        {"[include]\npath = ~/inc\n", "[core]\nexcludesfile = \"home inc\"\n", ""},
        // A missing file is skipped; a subsection is not an include.
        {"[include]\npath = missing\n[core]\nignorecase = true\n", "", ""},
        {"[include \"x\"]\npath = inc\n", "[core]\nexcludesfile = no\n", ""},
        {"[INCLUDE]\nPATH = inc\n", "[core]\nexcludesfile = case\n", ""},
    };
    mkdir((dir + "/sub").c_str(), 0755);
    for (const Case& c : cases) {
        std::ofstream(dir + "/config", std::ios::binary) << c.main;
        std::ofstream(dir + "/inc", std::ios::binary) << c.inc;
        std::ofstream(dir + "/sub/inc", std::ios::binary) << c.subInc;
        GitSettings s;
        FileIncludes includes;
        applyConfig(c.main, s, includes, dir + "/config");
        std::string value;
        int status = gitGet(dir + "/config", "--includes", "core.excludesFile", value);
        bool ok = status == 0 ? s.hasExcludesFile && s.excludesFile == value : status == 1 && !s.hasExcludesFile;
        if (!ok)
            std::fprintf(stderr, "included excludesFile of %s: git %d '%s', read '%s'\n", c.main, status, value.c_str(),
                         s.excludesFile.c_str());
        CHECK(ok);
        status = gitGet(dir + "/config", "--includes --type=bool", "core.ignoreCase", value);
        ok = status == 0 ? s.hasIgnoreCase && s.ignoreCase == (value == "true") : status == 1 && !s.hasIgnoreCase;
        if (!ok) std::fprintf(stderr, "included ignoreCase of %s: git %d '%s'\n", c.main, status, value.c_str());
        CHECK(ok);
    }
    // A file that includes itself: git refuses it past its depth; the reader
    // stops there too and keeps what it read.
    std::ofstream(dir + "/config", std::ios::binary) << "[core]\nexcludesfile = loop\n[include]\npath = config\n";
    GitSettings s;
    FileIncludes includes;
    applyConfig("[core]\nexcludesfile = loop\n[include]\npath = config\n", s, includes, dir + "/config");
    CHECK(s.excludesFile == "loop" && includes.reads == 10);
    // Three includes of itself a file: not 3^10 reads.
    const char* threeTimes = "[include]\npath = config\npath = config\npath = config\n";
    std::ofstream(dir + "/config", std::ios::binary) << threeTimes;
    GitSettings three;
    FileIncludes loops;
    applyConfig(threeTimes, three, loops, dir + "/config");
    CHECK(loops.reads == 10);
}

}  // namespace

int main() {
    ownRules();
    if (std::system("git --version >/dev/null 2>&1") != 0) {
        std::printf("git_config_test: git is not installed, the tests against git are skipped\n");
        return checkSummary("git_config_test");
    }
    char temp[] = "/tmp/velmor-config-XXXXXX";
    if (!mkdtemp(temp)) return 1;
    dir = temp;
    againstGit();
    includesAgainstGit();
    std::system(("rm -rf '" + dir + "'").c_str());
    return checkSummary("git_config_test");
}

// SOURCES: src/scan/git_index.cc
// The index reader against git itself: indexes that git writes in a
// temporary repository (versions 2, 3 and 4, long names, a symbolic link, an
// executable, a submodule gitlink, a merge conflict's stages, skip-worktree
// and intent-to-add entries) must read as `git ls-files -s` lists them; a
// split index, a sparse index and a SHA-256 repository's index are refused;
// a damaged image (every truncation, flipped bytes) is an error, never a
// different list; the checksum's SHA-1 (both of its paths) agrees with
// sha1sum; and images built here (with the all-zero checksum that git
// writes with index.skipHash) cover the structure checks git never
// produces. Skipped, saying so, where git is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../src/scan/git_index.h"
#include "check.h"

using namespace velmor::scan;

namespace {

std::string repo;

/// Runs `command` in the repository with a configuration of its own; its
/// standard output.
std::string sh(const std::string& command, int* status = nullptr) {
    std::string full = "cd '" + repo + "' && HOME='" + repo + "/..' XDG_CONFIG_HOME='" + repo +
                       "/..' GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                       "GIT_COMMITTER_EMAIL=t@t " +
                       command;
    std::string out;
    FILE* p = popen(full.c_str(), "r");
    if (!p) return out;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    int s = pclose(p);
    if (status) {
        *status = s;
    } else if (s != 0) {
        std::fprintf(stderr, "command failed: %s\n", command.c_str());
        checkFailures++;
    }
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& rel, const std::string& text) {
    std::string path = repo + "/" + rel;
    for (size_t slash = path.find('/', repo.size() + 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary) << text;
}

const char* read(const std::string& image, IndexEntries& out) {
    return readIndex(reinterpret_cast<const uint8_t*>(image.data()), image.size(), out);
}

struct Listed {
    uint32_t mode;
    bool conflicted;
};

/// `git ls-files -s`, one entry a path: the mode of its first stage and
/// whether it has stages.
std::map<std::string, Listed> gitListing() {
    std::map<std::string, Listed> listed;
    std::string out = sh("git ls-files -s -z");
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\0', at);
        std::string line = out.substr(at, end - at);
        at = end + 1;
        size_t tab = line.find('\t');
        uint32_t mode = static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 8));
        char stage = line[tab - 1];
        std::string path = line.substr(tab + 1);
        auto found = listed.find(path);
        if (found == listed.end()) {
            listed[path] = {mode, stage != '0'};
        } else {
            found->second.conflicted = true;
        }
    }
    return listed;
}

/// Reads .git/index and compares it with git's own listing, in order.
void expectSameAsGit(const char* what, uint32_t version) {
    std::string image = readFile(repo + "/.git/index");
    CHECK(image.size() > 12 && uint8_t(image[7]) == version);
    IndexEntries entries;
    const char* error = read(image, entries);
    if (error) std::fprintf(stderr, "%s: %s\n", what, error);
    CHECK(error == nullptr);
    std::map<std::string, Listed> listed = gitListing();
    CHECK(entries.size() == listed.size());
    CHECK(entries.ends.size() == entries.modes.size() && entries.modes.size() == entries.flags.size());
    size_t i = 0;
    for (const auto& [path, want] : listed) {
        if (i >= entries.size()) break;
        bool same = entries.path(i) == path && entries.modes[i] == want.mode &&
                    ((entries.flags[i] & kIndexConflicted) != 0) == want.conflicted;
        if (!same)
            std::fprintf(stderr, "%s: entry %zu: %s, git has %s\n", what, i, std::string(entries.path(i)).c_str(),
                         path.c_str());
        CHECK(same);
        i++;
    }
}

size_t indexOf(const IndexEntries& entries, std::string_view path) {
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries.path(i) == path) return i;
    }
    return SIZE_MAX;
}

void gitWrittenIndexes() {
    sh("git init -q . && git config core.symlinks true");
    writeFile("a.txt", "a\n");
    writeFile("b/c.txt", "c\n");
    writeFile("b/d/e.js", "e\n");
    writeFile("run.sh", "#!/bin/sh\n");
    chmod((repo + "/run.sh").c_str(), 0755);
    CHECK(symlink("a.txt", (repo + "/link").c_str()) == 0);
    // A name longer than the 12-bit length field holds (0xFFF = 4095).
    std::string longName;
    while (longName.size() < 4300) longName += std::string(200, 'x') + "/";
    longName += "long.txt";
    // Names that sort around '/' and bytes above 0x7F.
    writeFile("b.txt", "b\n");
    writeFile("b-c", "x\n");
    writeFile("\xC3\xA9t\xC3\xA9", "utf8\n");
    sh("git add -A");
    std::string blob = sh("git hash-object -w a.txt");
    blob.resize(40);
    sh("git update-index --add --cacheinfo 160000," + blob + ",sub");
    // A path longer than PATH_MAX cannot be made in the work tree; git adds it to the index all the same.
    sh("printf '100644 " + blob + " 0\\t" + longName + "\\n' | git update-index --index-info");
    expectSameAsGit("version 2", 2);
    {
        IndexEntries entries;
        read(readFile(repo + "/.git/index"), entries);
        size_t sub = indexOf(entries, "sub"), link = indexOf(entries, "link"), run = indexOf(entries, "run.sh");
        CHECK(sub != SIZE_MAX && entries.modes[sub] == 0160000);
        CHECK(link != SIZE_MAX && entries.modes[link] == 0120000);
        CHECK(run != SIZE_MAX && entries.modes[run] == 0100755);
        CHECK(indexOf(entries, longName) != SIZE_MAX);
    }

    // Stages 1-3 of a conflicted path, as a merge leaves them.
    sh("printf '100644 " + blob + " 1\\tconflict\\n100644 " + blob + " 2\\tconflict\\n100755 " + blob +
       " 3\\tconflict\\n' | git update-index --index-info");
    expectSameAsGit("conflict stages", 2);

    // Version 3: skip-worktree and intent-to-add use the extended flags.
    writeFile("new.txt", "n\n");
    sh("git update-index --skip-worktree b/c.txt && git add -N new.txt");
    expectSameAsGit("version 3", 3);
    {
        IndexEntries entries;
        read(readFile(repo + "/.git/index"), entries);
        std::string tags = sh("git ls-files -t -z");
        CHECK(tags.find(std::string("S b/c.txt\0", 10)) != std::string::npos);  // git's own view of the bit
        size_t c = indexOf(entries, "b/c.txt"), n = indexOf(entries, "new.txt"), a = indexOf(entries, "a.txt");
        CHECK(c != SIZE_MAX && (entries.flags[c] & kIndexSkipWorktree) && !(entries.flags[c] & kIndexIntentToAdd));
        CHECK(n != SIZE_MAX && (entries.flags[n] & kIndexIntentToAdd) && !(entries.flags[n] & kIndexSkipWorktree));
        CHECK(a != SIZE_MAX && entries.flags[a] == 0);
        CHECK(entries.flags[indexOf(entries, "conflict")] == kIndexConflicted);
        CHECK(entries.stages[indexOf(entries, "conflict")] == 3 && entries.stages[a] == 1);
    }

    // Version 4: path prefix compression, no padding.
    sh("git update-index --index-version 4");
    expectSameAsGit("version 4", 4);

    // Extensions git adds on its own (the cache tree, the untracked cache,
    // end of index and entry offsets) are skipped.
    sh("git update-index --index-version 2 && git update-index --no-skip-worktree b/c.txt && git update-index "
       "--force-remove conflict new.txt sub && "
       "git commit -qm one && git -c core.untrackedCache=true -c index.threads=4 -c index.recordOffsetTable=true "
       "-c index.recordEndOfIndexEntries=true update-index --untracked-cache --force-untracked-cache && git status "
       "2>/dev/null "
       "-uall >/dev/null");
    std::string image = readFile(repo + "/.git/index");
    CHECK(image.find("TREE") != std::string::npos);
    CHECK(image.find("UNTR") != std::string::npos);
    expectSameAsGit("extensions", 2);
}

/// Every truncation and a flipped byte in every region of a real image is
/// an error with nothing in `out`.
void damagedImages() {
    std::string image = readFile(repo + "/.git/index");
    IndexEntries entries;
    CHECK(read(image, entries) == nullptr && entries.size() > 0);
    bool allRefused = true;
    for (size_t length = 0; length < image.size(); length++) {
        IndexEntries cut;
        cut.bytes = "stale";
        cut.ends = {5};
        std::string part(image.data(), length);  // its own allocation, so ASan sees a read past it
        if (!read(part, cut) || cut.size() != 0 || !cut.bytes.empty()) allRefused = false;
    }
    CHECK(allRefused);
    bool flipsRefused = true;
    for (size_t at = 0; at < image.size(); at += 7) {
        std::string bad = image;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        IndexEntries out;
        if (!read(bad, out) || out.size() != 0) flipsRefused = false;
    }
    CHECK(flipsRefused);
}

void refusedIndexes() {
    IndexEntries out;
    std::string base = repo;
    repo = base + "/split";
    mkdir(repo.c_str(), 0755);
    sh("git init -q . && echo a > a && git add a && git update-index --split-index");
    const char* error = read(readFile(repo + "/.git/index"), out);
    CHECK(error && std::strstr(error, "split index") && out.size() == 0);

    repo = base + "/sparse";
    mkdir(repo.c_str(), 0755);
    sh("git init -q . && mkdir -p in out && echo a > in/a && echo b > out/b && git add -A && git commit -qm c && "
       "git sparse-checkout init --cone --sparse-index && git sparse-checkout set in");
    error = read(readFile(repo + "/.git/index"), out);
    CHECK(error && std::strstr(error, "sparse index") && out.size() == 0);

    // SHA-256 object names: refused, not misread.
    repo = base + "/sha256";
    mkdir(repo.c_str(), 0755);
    int status = 0;
    sh("git init -q --object-format=sha256 . 2>/dev/null && echo a > a && git add a", &status);
    if (status == 0) {
        error = read(readFile(repo + "/.git/index"), out);
        CHECK(error && out.size() == 0);
    }
    repo = base;
}

// ---- images built here, with the all-zero checksum of index.skipHash

struct Entry {
    std::string path;
    uint32_t mode = 0100644;
    unsigned stage = 0;
    uint16_t extended = 0;    // written when non-zero (versions 3 and 4)
    int declaredLength = -1;  // the flags' name length; -1: the real one
};

void put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; i--) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

std::string varint(size_t v) {
    std::string out(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) {
        v--;
        out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    }
    return out;
}

std::string image(uint32_t version, const std::vector<Entry>& entries, const std::string& extensions = "",
                  uint32_t count = UINT32_MAX) {
    std::string s = "DIRC";
    put32(s, version);
    put32(s, count == UINT32_MAX ? static_cast<uint32_t>(entries.size()) : count);
    std::string previous;
    for (const Entry& e : entries) {
        size_t start = s.size();
        for (int i = 0; i < 6; i++) put32(s, 0);
        put32(s, e.mode);
        for (int i = 0; i < 3; i++) put32(s, 0);
        s.append(20, '\xAB');
        size_t length = e.declaredLength >= 0 ? size_t(e.declaredLength) : std::min<size_t>(e.path.size(), 0xFFF);
        put16(s, static_cast<uint16_t>((e.extended ? 0x4000 : 0) | (e.stage << 12) | length));
        if (e.extended) put16(s, e.extended);
        if (version == 4) {
            size_t common = 0;
            while (common < previous.size() && common < e.path.size() && previous[common] == e.path[common]) common++;
            s += varint(previous.size() - common) + e.path.substr(common) + '\0';
        } else {
            s += e.path + '\0';
            while ((s.size() - start) % 8) s.push_back('\0');
        }
        previous = e.path;
    }
    s += extensions;
    s.append(20, '\0');
    return s;
}

std::string extension(const char* signature, const std::string& data) {
    std::string s(signature, 4);
    put32(s, static_cast<uint32_t>(data.size()));
    return s + data;
}

void builtImages() {
    std::vector<Entry> plain = {{"a"}, {"b/c"}, {"b/d"}, {"bb"}};
    struct Case {
        const char* what;
        std::string image;
        const char* error;  // a word of the message, or null for success
        size_t entries;
    } cases[] = {
        {"version 2", image(2, plain), nullptr, 4},
        {"version 4, prefixes across entries", image(4, {{"abc/def"}, {"abc/dg"}, {"abd"}, {"x"}}), nullptr, 4},
        {"optional unknown extension skipped", image(2, plain, extension("ZZZZ", "anything")), nullptr, 4},
        {"empty index", image(2, {}), nullptr, 0},
        {"stages collapse", image(2, {{"a", 0100644, 1}, {"a", 0100755, 2}, {"b"}}), nullptr, 2},
        {"required unknown extension", image(2, plain, extension("zzzz", "")), "unknown required", 0},
        {"split index", image(2, plain, extension("link", std::string(20, '\0'))), "split index", 0},
        {"sparse index extension", image(2, plain, extension("sdir", "")), "sparse index", 0},
        {"sparse directory entry", image(3, {{"a"}, {"d/", 040000, 0, 0x4000}}), "sparse index", 0},
        {"extension header cut short", image(2, plain, std::string("TREE\0\0", 6)), "truncated", 0},
        {"extension length past the end", image(2, plain, "TREE\xFF\xFF\xFF\xF0"), "truncated", 0},
        {"more entries than the image holds", image(2, plain, "", 5), "truncated", 0},
        {"absurd entry count", image(2, plain, "", 0xFFFFFFFE), "truncated", 0},
        {"bad signature", "DIRX" + image(2, plain).substr(4), "signature", 0},
        {"version 1", image(1, plain), "version", 0},
        {"version 5", image(5, plain), "version", 0},
        {"extended flags in version 2", image(2, {{"a", 0100644, 0, 0x2000}}), "extended", 0},
        {"entries out of order", image(2, {{"b"}, {"a"}}), "order", 0},
        {"stage 0 beside another stage", image(2, {{"a", 0100644, 0}, {"a", 0100644, 2}}), "stage", 0},
        {"name length disagrees", image(2, {{"abc", 0100644, 0, 0, 2}}), "name length", 0},
        {"short name declared long", image(2, {{"abc", 0100644, 0, 0, 0xFFF}}), "name length", 0},
        {"version 4 prefix longer than the previous path", image(4, {{"a"}}).replace(12 + 62, 1, "\x05"), "prefix", 0},
        {"path with ..", image(2, {{"a/../b"}}), "path", 0},
        {"path with .git", image(2, {{".git/config"}}), "path", 0},
        {"path with an empty component", image(2, {{"a//b"}}), "path", 0},
        {"empty path", image(2, {{""}}), "path", 0},
        {"leading slash", image(2, {{"/a"}}), "path", 0},
        {"bad padding", image(2, {{"ab"}}).replace(12 + 62 + 3, 1, "x"), "padding", 0},
    };
    for (const Case& c : cases) {
        IndexEntries out;
        out.bytes = "stale";
        out.ends = {5};
        const char* error = read(c.image, out);
        bool ok = c.error ? (error && std::strstr(error, c.error) && out.size() == 0 && out.bytes.empty())
                          : (!error && out.size() == c.entries);
        if (!ok) std::fprintf(stderr, "%s: got %s\n", c.what, error ? error : "success");
        CHECK(ok);
    }
    // A 5,000-byte name: the 12-bit field holds 0xFFF, the name runs to its NUL.
    std::string name(5000, 'n');
    IndexEntries out;
    CHECK(read(image(4, {{"a"}, {name}}), out) == nullptr && out.size() == 2 && out.path(1) == name);
    CHECK(read(image(2, {{"a"}, {name}}), out) == nullptr && out.size() == 2 && out.path(1) == name);
    // Version 4 paths are rebuilt from their predecessors.
    CHECK(read(image(4, {{"abc/def"}, {"abc/dg"}, {"abd"}}), out) == nullptr && out.path(1) == "abc/dg" &&
          out.path(2) == "abd");
    // A stage-only path is a conflict; its mode is its first stage's.
    CHECK(read(image(2, {{"a", 0100755, 1}, {"a", 0100644, 3}}), out) == nullptr && out.size() == 1 &&
          out.modes[0] == 0100755 && out.flags[0] == kIndexConflicted && out.stages[0] == 2);
}

/// The checksum's SHA-1, hardware and portable paths alike, against
/// sha1sum at every padding boundary.
void sha1AgainstSha1sum(const std::string& dir) {
    if (std::system("sha1sum --version >/dev/null 2>&1") != 0) {
        std::printf("git_index_test: sha1sum is not installed, its comparison is skipped\n");
        return;
    }
    uint32_t x = 12345;
    for (size_t length : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 100003}) {
        std::string bytes(length, '\0');
        for (char& c : bytes) {
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 16);
        }
        std::ofstream(dir + "/bytes", std::ios::binary) << bytes;
        FILE* p = popen(("sha1sum '" + dir + "/bytes'").c_str(), "r");
        char hex[41] = {};
        bool read = p && fread(hex, 1, 40, p) == 40;
        if (p) pclose(p);
        CHECK(read);
        for (bool hardware : {true, false}) {
            uint8_t digest[20];
            detail::sha1(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest, hardware);
            char mine[41];
            for (int i = 0; i < 20; i++) std::snprintf(mine + 2 * i, 3, "%02x", digest[i]);
            if (std::string(mine) != hex)
                std::fprintf(stderr, "sha1 of %zu bytes (hardware %d): %s, sha1sum %s\n", length, hardware, mine, hex);
            CHECK(std::string(mine) == hex);
        }
    }
}

}  // namespace

int main() {
    builtImages();
    if (std::system("git --version >/dev/null 2>&1") != 0) {
        std::printf("git_index_test: git is not installed, the tests against git are skipped\n");
        return checkSummary("git_index_test");
    }
    char dir[] = "/tmp/velmor-index-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    repo = std::string(dir) + "/repo";
    mkdir(repo.c_str(), 0755);
    sha1AgainstSha1sum(dir);
    gitWrittenIndexes();
    damagedImages();
    refusedIndexes();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return checkSummary("git_index_test");
}

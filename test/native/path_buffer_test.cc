// SOURCES: src/project/path_buffer.cc src/runtime/posix_file.cc src/runtime/teardown_registry.cc
// Table tests of the path rules that JavaScript cannot reach directly:
// parentDir on every shape of path, the stop-path test, the node_modules name
// test, the fit rule for candidates, the plain-path test that decides whether
// a start path can skip realpath, and the relative names of candidates above
// the walk's first folder. Built and run by
// test/40-path-resolution.test.js; exits non-zero and names each failure.
#include <cstdio>
#include <cstring>
#include <string>

#include "../../src/project/path_buffer.h"

using namespace velmor;

static int failures = 0;

static void expect(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

static void load(PathBuffer& buffer, const std::string& text) {
    std::memset(buffer.text, 'Z', sizeof(buffer.text));
    std::memcpy(buffer.text, text.c_str(), text.size() + 1);
}

static void parentDirCases() {
    struct Case {
        const char* input;
        const char* parent;
    } cases[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a/b///", "/a"}, {"/a", "/"},         {"/", "/"},
        {"abc", ""},        {"a", ""},       {"/a//b", "/a/"},  {"///a", "//"},      {"//", "/"},
        {"////", "/"},      {"a/b", "a"},    {"a/", ""},        {"/a/b/c/", "/a/b"}, {"", ""},
    };
    for (const Case& c : cases) {
        PathBuffer buffer;
        load(buffer, c.input);
        size_t length = parentDir(buffer, std::strlen(c.input));
        std::string got(buffer.text, length);
        expect(got == c.parent && std::strlen(buffer.text) == length,
               std::string("parentDir(") + c.input + ") = '" + got + "', want '" + c.parent + "'");
    }
    // The parent step never reads past the length it is given: the bytes
    // after it are not slashes that would change the answer.
    PathBuffer buffer;
    load(buffer, "/a/bc/////");
    expect(parentDir(buffer, 5) == 2, "parentDir honours the given length");
}

static void stopPathCases() {
    struct Case {
        const char* current;
        const char* stop;
        bool expected;
    } cases[] = {
        {"/w/app", "/w/app", true},
        {"/w", "/w/app", true},
        {"/w/ap", "/w/app", false},
        {"/w/app/src", "/w/app", false},
        {"/w/app", "/w/app\\x", true},
        {"/w/app", "/w/appx", false},
        {"/w/app", "/w/bpp", false},
        {"/", "/", true},
        {"/", "/w", false},
        {"/w/app", "", false},
        {"/w/app", "/w/app/", true},
        {"/x", "/w/app", false},
    };
    for (const Case& c : cases) {
        bool got = atOrAboveStopPath(c.current, std::strlen(c.current), c.stop, std::strlen(c.stop));
        expect(got == c.expected, std::string("atOrAboveStopPath(") + c.current + ", " + c.stop + ")");
    }
}

static void nodeModulesCases() {
    struct Case {
        const char* dir;
        bool expected;
    } cases[] = {
        {"/a/node_modules", true},   {"/node_modules", true},      {"a\\node_modules", true}, {"node_modules", false},
        {"/a/xnode_modules", false}, {"/a/node_modules/x", false}, {"/a/node_module", false}, {"", false},
    };
    for (const Case& c : cases)
        expect(isNodeModulesDir(c.dir, std::strlen(c.dir)) == c.expected,
               std::string("isNodeModulesDir(") + c.dir + ")");
}

static void fitCases() {
    // "/.git" fits up to a directory length of 4090, "/package.json" and
    // "/node_modules" up to 4082, "/tsconfig.json" up to 4081.
    struct Case {
        const char* name;
        size_t longestDir;
    } cases[] = {{".git", 4090}, {"package.json", 4082}, {"node_modules", 4082}, {"tsconfig.json", 4081}};
    for (const Case& c : cases) {
        for (size_t length : {c.longestDir, c.longestDir + 1}) {
            PathBuffer buffer;
            load(buffer, "/" + std::string(length - 1, 'd'));
            size_t got = appendName(buffer, length, c.name, std::strlen(c.name));
            bool fits = length == c.longestDir;
            expect(fits ? got == length + 1 + std::strlen(c.name) && buffer.text[got] == '\0' : got == 0,
                   std::string("appendName ") + c.name + " at " + std::to_string(length));
            if (got) {
                cutBack(buffer, length);
                expect(std::strlen(buffer.text) == length, "cutBack restores the directory");
            }
        }
    }
    PathBuffer buffer;
    load(buffer, "/");
    expect(appendName(buffer, 1, "x", 1) == 3 && std::strcmp(buffer.text, "//x") == 0,
           "names are appended to the root's text");
}

static void plainPathCases() {
    struct Case {
        const char* text;
        bool plain;
        size_t components;  // for plain absolute paths
    } cases[] = {
        {"/", true, 0},          {"/a", true, 1},      {"/a/b/c", true, 3},   {"a/b", true, 0},   {"a", true, 0},
        {".a/..b/...", true, 0}, {"/a/.git", true, 2}, {"", false, 0},        {"//", false, 0},   {"//a", false, 0},
        {"/a//b", false, 0},     {"/a/", false, 0},    {"a/", false, 0},      {".", false, 0},    {"..", false, 0},
        {"./a", false, 0},       {"/a/./b", false, 0}, {"/a/../b", false, 0}, {"/a/.", false, 0}, {"/a/..", false, 0},
        {"a/..", false, 0},      {"/..", false, 0},
    };
    for (const Case& c : cases) {
        size_t length = std::strlen(c.text);
        expect(isPlainPath(c.text, length) == c.plain, std::string("isPlainPath(") + c.text + ")");
        if (c.plain && c.text[0] == '/')
            expect(componentCount(c.text, length) == c.components, std::string("componentCount(") + c.text + ")");
    }
    // Only `length` bytes are looked at: a NUL-free tail after them is not part of the path.
    expect(isPlainPath("/a/b/..", 4), "isPlainPath honours the given length");
}

static void relativeNameCases() {
    struct Case {
        unsigned level;
        const char* name;
        const char* expected;
    } cases[] = {
        {0, "package.json", "package.json"},
        {1, ".git", "../.git"},
        {3, "node_modules", "../../../node_modules"},
    };
    for (const Case& c : cases) {
        char out[kPathBufferSize];
        std::memset(out, 'Z', sizeof(out));
        size_t length = upwardRelativeName(out, sizeof(out), c.level, c.name, std::strlen(c.name));
        expect(length == std::strlen(c.expected) && std::strcmp(out, c.expected) == 0,
               std::string("upwardRelativeName ") + c.expected + ", got '" + std::string(out, length) + "'");
    }
    // The name and its NUL must fit: 3 * level + name + 1 bytes.
    char small[12];
    expect(upwardRelativeName(small, sizeof(small), 3, "ab", 2) == 11 && std::strcmp(small, "../../../ab") == 0,
           "upwardRelativeName fills the buffer exactly");
    std::memset(small, 'Z', sizeof(small));
    expect(upwardRelativeName(small, sizeof(small), 3, "abc", 3) == 0 && small[0] == 'Z',
           "upwardRelativeName refuses a name one byte too long and writes nothing");
    expect(upwardRelativeName(small, sizeof(small), 4000000000u, "a", 1) == 0, "a huge level does not wrap around");
}

int main() {
    parentDirCases();
    stopPathCases();
    nodeModulesCases();
    fitCases();
    plainPathCases();
    relativeNameCases();
    if (failures) return 1;
    std::printf("all passed\n");
    return 0;
}

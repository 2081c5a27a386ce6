// The two project searches over the upward walk: the project root search
// (git roots, outermost package files, the root lock file) and the nearest
// project files search. Plain C++: strings in, fixed-size results out, no
// allocation, and no file-system calls but the lookups of path_buffer.h.
#pragma once

#include <cstddef>
#include <cstring>

#include "path_buffer.h"

namespace velmor {

/// One path found by a search; a length of 0 means absent. Only the length
/// is initialised on construction, so an empty result costs nothing to make.
struct FoundPath {
    size_t length = 0;
    char text[kPathBufferSize];

    bool empty() const { return length == 0; }
    /// Copies `count` bytes of `source` (count < kPathBufferSize) and the NUL.
    void assign(const char* source, size_t count) {
        std::memcpy(text, source, count);
        text[count] = '\0';
        length = count;
    }
    /// Stores `dir` (of `dirLength` bytes) + "/" + `name`; the caller has
    /// checked that it fits, as appendName does.
    void assignJoined(const char* dir, size_t dirLength, const char* name, size_t nameLength) {
        std::memcpy(text, dir, dirLength);
        text[dirLength] = '/';
        std::memcpy(text + dirLength + 1, name, nameLength);
        length = dirLength + 1 + nameLength;
        text[length] = '\0';
    }
    void clear() { length = 0; }
};

/// What the project root search found; `error` is a static message or null.
struct ProjectRootResult {
    FoundPath gitRoot;
    FoundPath gitSuperRoot;
    FoundPath nearestPackageJson;
    FoundPath rootPackageJson;
    FoundPath nearestTsconfigJson;
    FoundPath rootTsconfigJson;
    FoundPath nearestNodeModules;
    FoundPath rootNodeModules;
    FoundPath rootLockfile;
    const char* error = nullptr;
};

/// What the nearest project files search found; `error` is a static message
/// or null.
struct NearestFilesResult {
    FoundPath packageJson;
    FoundPath tsconfigJson;
    FoundPath nodeModules;
    const char* error = nullptr;
};

/// Walks up from `startPath` (NUL-terminated, never null) and fills `result`
/// (which must be freshly constructed): the nearest directory holding a
/// ".git" directory or file, the outermost one holding a ".git" directory
/// when it differs, the nearest and outermost "package.json",
/// "tsconfig.json" and node_modules up to the git root, and the newest lock
/// file beside the outermost "package.json". Empty or null stop paths mean
/// none. An empty start path sets `result.error`; nothing else is an error.
void searchProjectRoot(const char* startPath, const char* stopPath1, const char* stopPath2, ProjectRootResult& result);

/// Walks up from `startPath` and fills `result` (freshly constructed) with the
/// nearest "package.json", "tsconfig.json" and node_modules directory; ends
/// as soon as all three are found. Empty or null stop paths mean none. An
/// empty start path sets `result.error`; nothing else is an error.
void searchNearestProjectFiles(const char* startPath, const char* stopPath1, const char* stopPath2,
                               NearestFilesResult& result);

}  // namespace velmor

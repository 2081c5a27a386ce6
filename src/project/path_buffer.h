// Fixed-size path buffers and the upward directory walk shared by the
// project searches. Nothing here uses Node-API or allocates: every path lives
// in a caller's 4096-byte buffer, and the only file-system calls are
// realpath, getcwd and stat.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstring>

namespace velmor {

/// Capacity of a path buffer: at most 4095 characters and the NUL.
constexpr size_t kPathBufferSize = 4096;

/// Number of directories the upward walk probes at most: the start
/// directory and 127 of its ancestors.
constexpr unsigned kWalkBudget = 128;

/// One NUL-terminated path. The length is kept beside the buffer by whoever
/// owns it; the text never holds more than kPathBufferSize - 1 characters.
struct PathBuffer {
    char text[kPathBufferSize];
};

/// Resolves `input` (NUL-terminated; absolute, or relative to the working
/// directory) into an absolute path in `out`.
///
/// An input that realpath resolves gives its canonical path. Otherwise the
/// path is built textually (dot and dot-dot components are kept as they
/// are) and, unless it names a directory or a regular file, cut back to its
/// nearest ancestor that is a directory.
///
/// `isDirectory` receives false only when the result names a regular file
/// (or another non-directory that realpath resolved).
/// Returns the length of the path written into `out`, or 0 when no path
/// could be produced (out's contents are then unspecified). Never writes
/// more than kPathBufferSize bytes into `out`.
size_t resolvePath(const char* input, PathBuffer& out, bool& isDirectory);

/// Replaces the path of `length` characters in `path` by its parent
/// directory, in place: trailing slashes are dropped (never the first
/// character), then the path is cut at its last slash. The root stays the
/// root; a slash at position 0 gives the root; a path without any slash
/// becomes empty. Slashes before the removed component are not collapsed
/// (/a//b gives /a/).
/// Returns the new length (0 for the empty path). Never reads past `length`.
size_t parentDir(PathBuffer& path, size_t length);

/// True when the directory `current` (of `currentLength` bytes) is the stop
/// path `stop` or one of its ancestors: the texts are equal, or `stop` begins
/// with `current` followed by a slash or a backslash. A `stopLength` of 0
/// means no stop path and gives false. Reads at most `stopLength` bytes of
/// `stop` and `currentLength` bytes of `current`.
bool atOrAboveStopPath(const char* current, size_t currentLength, const char* stop, size_t stopLength);

/// True when the directory text ends in "node_modules" preceded by a slash
/// or a backslash (so the directory is itself a node_modules directory).
inline bool isNodeModulesDir(const char* dir, size_t length) {
    constexpr size_t kNameLength = 12;  // "node_modules"
    if (length < kNameLength + 1) return false;
    char before = dir[length - kNameLength - 1];
    return (before == '/' || before == '\\') &&
           std::memcmp(dir + length - kNameLength, "node_modules", kNameLength) == 0;
}

/// Appends "/" and `name` (of `nameLength` characters) to the directory of
/// `length` characters in `dir`, with its NUL. Returns the candidate's
/// length, or 0 (leaving `dir` untouched) when the candidate and its NUL do
/// not fit in the buffer. cutBack() restores the directory.
inline size_t appendName(PathBuffer& dir, size_t length, const char* name, size_t nameLength) {
    // Written so that no sum can wrap around.
    if (nameLength > kPathBufferSize - 2 || length > kPathBufferSize - 2 - nameLength) return 0;
    dir.text[length] = '/';
    std::memcpy(dir.text + length + 1, name, nameLength + 1);
    return length + 1 + nameLength;
}

/// Cuts a candidate made by appendName back to its directory.
inline void cutBack(PathBuffer& dir, size_t length) { dir.text[length] = '\0'; }

/// What a stat of a candidate found.
enum class EntryKind { Missing, Directory, RegularFile, Other };

/// stat()s `path` (following symbolic links); a failed stat is Missing.
/// Fills `info` when it is not null.
inline EntryKind statEntry(const char* path, struct stat* info = nullptr) {
    struct stat local;
    struct stat* st = info ? info : &local;
    if (stat(path, st) != 0) return EntryKind::Missing;
    if (S_ISDIR(st->st_mode)) return EntryKind::Directory;
    if (S_ISREG(st->st_mode)) return EntryKind::RegularFile;
    return EntryKind::Other;
}

/// Probes `dir` + "/" + `name` (of `nameLength` characters) with statEntry
/// and cuts the buffer back to `length`. A candidate that does not fit counts
/// as Missing and is not stat()ed.
inline EntryKind probeEntry(PathBuffer& dir, size_t length, const char* name, size_t nameLength,
                            struct stat* info = nullptr) {
    if (appendName(dir, length, name, nameLength) == 0) return EntryKind::Missing;
    EntryKind kind = statEntry(dir.text, info);
    cutBack(dir, length);
    return kind;
}

/// probeEntry for a string literal name.
template <size_t N>
inline EntryKind probeName(PathBuffer& dir, size_t length, const char (&name)[N], struct stat* info = nullptr) {
    return probeEntry(dir, length, name, N - 1, info);
}

/// Walks from `startPath` towards the file-system root, calling
/// `probe(PathBuffer& dir, size_t length)` for each directory; the probe
/// returns false to end the walk. It may append to the buffer but must cut
/// it back to `length` before returning.
///
/// A start path naming a regular file starts in its directory. Each non-empty
/// stop path (null counts as empty) is resolved once; the walk ends before
/// probing a directory that is a stop directory or one of its ancestors.
/// It also ends after the root directory, when no parent can be taken, and
/// after kWalkBudget directories.
/// Returns false when the start could not be resolved (nothing was probed).
template <typename Probe>
bool walkUp(const char* startPath, const char* stopPath1, const char* stopPath2, Probe&& probe) {
    PathBuffer dir;
    bool isDirectory = true;
    size_t length = resolvePath(startPath, dir, isDirectory);
    if (length == 0) return false;
    if (!isDirectory) {
        size_t parent = parentDir(dir, length);
        if (parent == 0 || parent == length) return false;
        length = parent;
    }

    // A stop path that does not exist acts as its nearest existing ancestor,
    // and one naming a file acts as that file's directory: that is what
    // resolvePath gives, and whether it is a directory does not matter here.
    PathBuffer stop1, stop2;
    size_t stop1Length = 0, stop2Length = 0;
    bool ignored = true;
    if (stopPath1 && stopPath1[0]) stop1Length = resolvePath(stopPath1, stop1, ignored);
    if (stopPath2 && stopPath2[0]) stop2Length = resolvePath(stopPath2, stop2, ignored);

    for (unsigned budget = kWalkBudget;;) {
        if (atOrAboveStopPath(dir.text, length, stop1.text, stop1Length) ||
            atOrAboveStopPath(dir.text, length, stop2.text, stop2Length))
            break;
        if (!probe(dir, length)) break;
        if (length == 1 && dir.text[0] == '/') break;
        size_t parent = parentDir(dir, length);
        if (parent == 0 || parent == length) break;
        length = parent;
        if (--budget == 0) break;
    }
    return true;
}

}  // namespace velmor

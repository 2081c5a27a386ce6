// Fixed-size path buffers and the upward directory walk shared by the
// project searches. Nothing here uses Node-API or allocates: every path lives
// in a caller's 4096-byte buffer. Candidates are looked up with stat and
// fstatat; a start path is resolved with openat2 (or open and a readlink of
// its /proc descriptor entry where links are involved), falling back to
// realpath, getcwd and stat. Every call interrupted by a signal is repeated.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "../runtime/posix_file.h"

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

/// resolvePath for an input that realpath is known to fail on: the textual
/// resolution alone, with the same results.
size_t resolveTextually(const char* input, PathBuffer& out, bool& isDirectory);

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

/// The kind of file that a successful stat described.
inline EntryKind kindOf(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
    if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
    return EntryKind::Other;
}

/// stat()s `path` (following symbolic links); a failed stat is Missing.
/// Fills `info` when it is not null.
inline EntryKind statEntry(const char* path, struct stat* info = nullptr) {
    struct stat local;
    struct stat* st = info ? info : &local;
    if (statRetry(AT_FDCWD, path, st) != 0) return EntryKind::Missing;
    return kindOf(*st);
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

/// True when the path text has no empty, "." or ".." component and no
/// trailing slash (the root "/" alone qualifies): the form in which realpath
/// hands back an absolute path, unchanged, when no component is a symbolic
/// link. An empty text does not qualify. Reads `length` bytes.
bool isPlainPath(const char* text, size_t length);

/// Number of components of a plain absolute path: its slashes, 0 for "/".
size_t componentCount(const char* text, size_t length);

/// Writes "../" `level` times followed by `name` (of `nameLength`
/// characters) and a NUL into `out`: the candidate `name` in the directory
/// `level` steps above the one a descriptor refers to. Returns the length, or
/// 0 (writing nothing) when it and its NUL do not fit in `capacity` bytes.
size_t upwardRelativeName(char* out, size_t capacity, unsigned level, const char* name, size_t nameLength);

/// The first directory of an upward walk and, when its path is known to be
/// canonical, a descriptor (O_PATH) that keeps it open. Candidates near the
/// start are then looked up relative to the descriptor ("package.json",
/// "../package.json", ...), which costs one path component per level
/// instead of one per component of the full path. Whenever a relative lookup
/// fails for any reason but a missing entry, the answer is taken from the
/// full path instead, so the results are always those of stat() on the
/// full candidate path. Owns its descriptor.
class WalkOrigin {
public:
    WalkOrigin() = default;
    ~WalkOrigin() { release(); }
    WalkOrigin(const WalkOrigin&) = delete;
    WalkOrigin& operator=(const WalkOrigin&) = delete;

    /// Resolves the start path as resolvePath does, into `out`, and keeps a
    /// descriptor of the result when it is canonical. A plain path that
    /// opens without meeting a link is its own canonical form, so realpath's
    /// readlink per component is needed only where that is not so. Returns
    /// the length (0: nothing resolved) and sets `isDirectory` as
    /// resolvePath does.
    size_t resolveStart(const char* input, PathBuffer& out, bool& isDirectory);

    /// Moves the origin to the parent directory of a start that named a file:
    /// `dir` now holds that directory's text, of `length` characters.
    void startAtParent(const PathBuffer& dir, size_t length);

    /// Probes `dir` + "/" + `name`, where `dir` (of `length` characters) is
    /// the directory `level` steps above the origin on the walk. A candidate
    /// that does not fit in a path buffer is Missing. Fills `info` when it is
    /// not null. Leaves `dir` as it found it.
    EntryKind probe(PathBuffer& dir, size_t length, unsigned level, const char* name, size_t nameLength,
                    struct stat* info = nullptr);

    /// probe() for a string literal name.
    template <size_t N>
    EntryKind probe(PathBuffer& dir, size_t length, unsigned level, const char (&name)[N],
                    struct stat* info = nullptr) {
        return probe(dir, length, level, name, N - 1, info);
    }

private:
    void release();

    int fd_ = -1;
    // Components of the origin's path; the directory `level` steps up has
    // depth_ - level of them.
    size_t depth_ = 0;
    char relative_[kPathBufferSize];
};

/// Resolves a stop path as resolvePath does, without keeping anything open.
size_t resolveStopPath(const char* input, PathBuffer& out);

/// Walks from `startPath` towards the file-system root, calling
/// `probe(PathBuffer& dir, size_t length, unsigned level)` for each directory
/// (`level` counts the steps up from the first one); the probe returns false
/// to end the walk. It may append to the buffer but must cut it back to
/// `length` before returning. `origin` is where the walk starts; the probe
/// looks its candidates up through it.
///
/// A start path naming a regular file starts in its directory. Each non-empty
/// stop path (null counts as empty) is resolved once; the walk ends before
/// probing a directory that is a stop directory or one of its ancestors.
/// It also ends after the root directory, when no parent can be taken, and
/// after kWalkBudget directories.
/// Returns false when the start could not be resolved (nothing was probed).
template <typename Probe>
bool walkUp(WalkOrigin& origin, const char* startPath, const char* stopPath1, const char* stopPath2, Probe&& probe) {
    PathBuffer dir;
    bool isDirectory = true;
    size_t length = origin.resolveStart(startPath, dir, isDirectory);
    if (length == 0) return false;
    if (!isDirectory) {
        size_t parent = parentDir(dir, length);
        if (parent == 0 || parent == length) return false;
        length = parent;
        origin.startAtParent(dir, length);
    }

    // A stop path that does not exist acts as its nearest existing ancestor,
    // and one naming a file acts as that file's directory: that is what
    // resolvePath gives, and whether it is a directory does not matter here.
    PathBuffer stop1, stop2;
    size_t stop1Length = 0, stop2Length = 0;
    if (stopPath1 && stopPath1[0]) stop1Length = resolveStopPath(stopPath1, stop1);
    if (stopPath2 && stopPath2[0]) stop2Length = resolveStopPath(stopPath2, stop2);

    for (unsigned level = 0;; level++) {
        if (atOrAboveStopPath(dir.text, length, stop1.text, stop1Length) ||
            atOrAboveStopPath(dir.text, length, stop2.text, stop2Length))
            break;
        if (!probe(dir, length, level)) break;
        if (length == 1 && dir.text[0] == '/') break;
        size_t parent = parentDir(dir, length);
        if (parent == 0 || parent == length) break;
        length = parent;
        if (level + 1 == kWalkBudget) break;
    }
    return true;
}

}  // namespace velmor

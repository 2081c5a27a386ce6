// The directory walk of the scanner: the files under a root as git lists
// them (`git ls-files -co --exclude-standard`, for the files present), read
// over directory descriptors by a few threads, with each file's XXH3-128
// digest taken in the same pass when asked.
//
// Plain C++ with plain inputs (no Node-API), so that pool threads and the
// scanner's own threads run all of it.
//
// How a walk goes:
// - The work tree is found upward from the root: the nearest directory that
//   holds a `.git` directory, or a `.git` file whose "gitdir: <path>" line
//   names the git directory (a linked worktree or a submodule; its
//   "commondir" file then names the directory that holds info/exclude and
//   the config). Without one, the root is taken as the top of a new
//   repository: only the .gitignore files under it and the user's excludes
//   file apply.
// - Rules, first verdict wins: the .gitignore of the path's directory, then
//   those of the directories above it up to the work-tree top (including
//   the ones between the top and the root, whose rooted patterns stay
//   anchored at the top), then $GIT_DIR/info/exclude, then core.excludesFile
//   (system, user and repository config, the later one winning, with their
//   include.path files; by default $XDG_CONFIG_HOME/git/ignore). Each .gitignore is read and compiled once,
//   when its directory is read; a directory's list is shared by the
//   directories below it. Only regular files named exactly .gitignore are
//   read (a symbolic link named so is not). An ignored directory is not
//   entered; a directory whose .git entry makes it a nested repository, and
//   a submodule of the index, is not entered and is reported in `nested`.
// - Tracked files come from the index ($GIT_DIR/index): a tracked file that
//   exists is listed even where an ignore rule matches it or it lies in an
//   ignored directory; a deleted one is not listed. An index that cannot be
//   read (a split or sparse index, a damaged image, a version not known) is
//   never a silent fallback to another list: the walk fails with
//   kIndexErrorCode ("ERR_VELMOR_SCAN_INDEX"), the reason as its message
//   and the index's path in `errorPath`. A missing index is a repository
//   with nothing tracked.
// - `.git` is never listed. Symbolic links are entries, not followed, unless
//   followSymlinks; a file's digest is that of its bytes, a link's that of
//   its link text (as git records a link). Sockets, FIFOs and devices are
//   not listed (git lists none).
// - A directory that cannot be read is reported in `failures` and the walk
//   goes on; so is a file that cannot be hashed (its digest slot is zero).
//   An entry that vanished before it was read is left out.
// - Directories are opened relative to the root's descriptor, component run
//   by component run when the path is longer than the kernel takes, so paths
//   longer than PATH_MAX below the root work. A thread holds at most one
//   directory descriptor and one file descriptor at a time, and a directory's
//   descriptor is closed as soon as its entries (and, with hashing, its
//   files) are read. When an open fails with EMFILE or ENFILE, the walk
//   lowers for good the number of directories open at once (down to one)
//   and the thread reopens its directory once its turn comes, so a process
//   with a few descriptors to spare still gets the whole list, and no thread
//   waits while it holds a descriptor.
// - The index is read by the calling thread while the others walk.
// - The stop check (cancellation or teardown) is consulted before every
//   directory and every block of a file; a stopped walk returns kStopped.
// - Paths go into one byte arena per thread; they are sorted bytewise once
//   at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../runtime/posix_file.h"

namespace velmor::scan {

/// The stable code of a walk whose index cannot be read.
constexpr const char* kIndexErrorCode = "ERR_VELMOR_SCAN_INDEX";
/// The stable code of a walk that was stopped.
constexpr const char* kStoppedCode = "ERR_VELMOR_SCAN_ABORTED";

struct WalkOptions {
    /// The directory to scan: an absolute path.
    std::string root;
    /// git's ignore rules (false: every file, only .git and nested
    /// repositories left out).
    bool gitRules = true;
    /// List tracked files that the rules ignore.
    bool tracked = true;
    bool followSymlinks = false;
    bool hash = false;
    /// Also give each listed file's stat record (see WalkResult::stats),
    /// taken through its directory's descriptor as the walk reads it.
    bool stat = false;
    /// gitignore-format text over paths relative to the root, applied after
    /// the ignore rules and to tracked files as well: excludes drop files and
    /// prune directories; includes, when hasInclude, keep only the files they
    /// match (or that lie in a directory they match).
    std::string exclude;
    std::string include;
    bool hasInclude = false;
    /// The user's environment as git reads it: $HOME, $XDG_CONFIG_HOME
    /// (empty when unset), the system config file ("" for none) and
    /// $GIT_CONFIG_GLOBAL (with `hasGlobalConfig`).
    std::string home;
    std::string xdgConfigHome;
    std::string systemConfig;
    std::string globalConfig;
    bool hasGlobalConfig = false;
    /// Threads to walk with; 0 picks the processors this process may run
    /// on, capped at kMaxWalkThreads.
    int threads = 0;
    StopCheck stop;
};

constexpr int kMaxWalkThreads = 8;

/// The bytes of one stat record: the inode, the modification and change
/// times in nanoseconds since the epoch and the size, each 8 bytes in host
/// order, from a stat that follows a symbolic link (as a reader of the
/// file's contents sees it). All zero when the stat failed.
constexpr size_t kStatRecordSize = 32;

struct WalkFailure {
    /// Relative to the root.
    std::string path;
    /// A positive errno.
    int err = 0;
};

struct WalkResult {
    /// The files, each followed by a NUL, sorted bytewise.
    std::string files;
    size_t fileCount = 0;
    /// With hash, 16 bytes per file in the order of `files` (a Digest128, or
    /// zeros for a file that could not be read).
    std::string digests;
    /// With stat, a stat record per file in the order of `files`.
    std::string stats;
    std::vector<WalkFailure> failures;
    /// Nested repositories and submodules, each followed by a NUL, sorted.
    std::string nested;
    /// Whether the index was read: then `tracked` holds one byte per file
    /// of `files`, the number of index entries it has (1, or one per stage
    /// for a path in conflict; 0 for an untracked file), and `nestedTracked`
    /// one per entry of `nested`, 1 for a submodule of the index, else 0.
    /// Both are empty
    /// when no index was read (no repository, the rules off, or tracked
    /// off).
    bool indexRead = false;
    std::string tracked;
    std::string nestedTracked;
    /// core.quotePath of the configuration git reads here (true when unset,
    /// or without the rules).
    bool quotePath = true;
    /// Set when the walk failed as a whole: a static message, the errno of
    /// the failed call (or 0), a stable code (or null) and the path it
    /// concerns (absolute).
    const char* error = nullptr;
    int errorErrno = 0;
    const char* errorCode = nullptr;
    std::string errorPath;
};

/// Walks `options.root` as described above into `*result`. Returns true on
/// success; false with result->error set when the root cannot be opened, the
/// index cannot be read, memory runs out, or the stop check fired (then
/// errorCode is kStoppedCode). Never throws.
bool walk(const WalkOptions& options, WalkResult* result);

}  // namespace velmor::scan

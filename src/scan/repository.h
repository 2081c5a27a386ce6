// Finding the git repository a directory belongs to: the work-tree top, the
// git directory and the common directory (of a linked worktree), from
// gitrepository-layout(5). Plain C++: no Node-API.
#pragma once

#include <string>

namespace velmor::scan {

struct Repository {
    /// False when no directory at or above the root holds a `.git`: `top` is
    /// then the root itself, as for a new repository there.
    bool found = false;
    /// The work-tree top, a real absolute path without a trailing '/'.
    std::string top;
    /// The git directory (`top/.git`, or what a `.git` file's "gitdir:"
    /// names): holds the index.
    std::string gitDir;
    /// The directory with the config and info/exclude: the git directory,
    /// or what its "commondir" file names (a linked worktree).
    std::string commonDir;
    /// The root relative to `top`: "" or ending in '/'.
    std::string prefix;
};

/// Looks for the repository of the directory `root` (absolute), from the
/// root upward: the nearest directory holding a `.git` directory, or a
/// `.git` file whose first line is "gitdir: <path>" (relative to the
/// directory holding the file). Returns 0, or the errno of a root that
/// cannot be resolved (ENOENT, ENOTDIR, EACCES...). Never follows more than
/// the root's own symbolic links.
int findRepository(const std::string& root, Repository* out);

/// The path that a "gitdir: <path>" file's `text` names, resolved against
/// `from`, or "" when the text does not start with "gitdir: ".
std::string parseGitFile(const std::string& text, const std::string& from);

}  // namespace velmor::scan

/*
 * Runs two upward searches over walkUp, which calls a lambda for each directory from the start
 * towards the root. The lambda probes names through the shared WalkOrigin and writes hits straight
 * into the caller's result. A "nearest" field is written only while empty, whereas a "root" field
 * is overwritten at each hit, so the outermost one remains when the walk ends. The project root
 * search then compares the git roots and picks a lock file, reusing the same origin; the
 * nearest-files search ends its walk once nothing is left to find.
 */
#include "project_search.h"

#include <sys/stat.h>

#include <cstring>

namespace velmor {

namespace {

constexpr char kGit[] = ".git";
constexpr char kPackageJson[] = "package.json";
constexpr char kTsconfigJson[] = "tsconfig.json";
constexpr char kNodeModules[] = "node_modules";

// N counts the literal's NUL, so N - 1 is the name's length: 4 for ".git".
template <size_t N>
void storeJoined(FoundPath& found, const PathBuffer& dir, size_t length, const char (&name)[N]) {
    found.assignJoined(dir.text, length, name, N - 1);
}

// Lock files in the order that wins ties between equal modification times.
struct LockfileName {
    const char* name;
    size_t length;
};
constexpr LockfileName kLockfiles[] = {
    {"pnpm-lock.yaml", sizeof("pnpm-lock.yaml") - 1},
    {"yarn.lock", sizeof("yarn.lock") - 1},
    {"package-lock.json", sizeof("package-lock.json") - 1},
};

// Orders modification times as the signed nanosecond count seconds * 10^9 +
// nanoseconds would, without the multiplication that overflows for times
// far from the epoch.
bool newerThan(const struct timespec& a, const struct timespec& b) {
    // Nanoseconds count only within the same second: 5 s + 0 ns is newer than 4 s + 999999999 ns.
    // Equal times give false, which keeps the earlier entry of kLockfiles.
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec;
    return a.tv_nsec > b.tv_nsec;
}

// Picks the newest lock file beside the outermost package.json, which the
// walk found `level` steps above its origin.
void findRootLockfile(WalkOrigin& origin, unsigned level, ProjectRootResult& result) {
    constexpr size_t kSuffixLength = sizeof("/package.json") - 1;
    const FoundPath& packageJson = result.rootPackageJson;
    // Keeps the unsigned subtraction below from wrapping around.
    if (packageJson.length < kSuffixLength) return;
    PathBuffer dir;
    // "/a/package.json" has 15 characters and the suffix 13, which leaves "/a".
    size_t length = packageJson.length - kSuffixLength;
    std::memcpy(dir.text, packageJson.text, length);
    dir.text[length] = '\0';

    struct timespec newest = {};
    for (const LockfileName& lockfile : kLockfiles) {
        struct stat info;
        // `info` is read only after a successful probe, since a missing entry leaves it unfilled.
        if (origin.probe(dir, length, level, lockfile.name, lockfile.length, &info) != EntryKind::RegularFile) continue;
        // The empty check lets the first lock file found win whatever its time, even one before
        // the epoch that would lose against the zeroed `newest`.
        if (result.rootLockfile.empty() || newerThan(info.st_mtim, newest)) {
            result.rootLockfile.assignJoined(dir.text, length, lockfile.name, lockfile.length);
            newest = info.st_mtim;
        }
    }
}

}  // namespace

// Expects a fresh `result`, because the first-hit checks rely on its paths being empty.
void searchProjectRoot(const char* startPath, const char* stopPath1, const char* stopPath2, ProjectRootResult& result) {
    if (!startPath || !startPath[0]) {
        result.error = "findProjectRoot: start path is empty";
        return;
    }
    // Outlives the walk because findRootLockfile probes through it again, with a level counted
    // from this origin.
    WalkOrigin origin;
    unsigned rootPackageLevel = 0;
    bool walked = walkUp(origin, startPath, stopPath1, stopPath2, [&](PathBuffer& dir, size_t length, unsigned level) {
        // Has to come before the other probes: it sets gitRoot, and the check below lets the git
        // root itself through but nothing above it. With a .git file in /r/s and a .git directory
        // in /r, gitRoot is /r/s, gitSuperRoot is /r, and a package.json in /r is ignored.
        EntryKind git = origin.probe(dir, length, level, kGit);
        if (git == EntryKind::Directory || git == EntryKind::RegularFile) {
            if (result.gitRoot.empty()) result.gitRoot.assign(dir.text, length);
            // Only a .git directory marks a super-repository; a .git file is
            // a submodule's or a linked work tree's pointer.
            if (git == EntryKind::Directory) result.gitSuperRoot.assign(dir.text, length);
        }
        // Above the git root only ".git" is probed: the walk goes on solely
        // to find the outermost repository.
        if (!result.gitRoot.empty() &&
            (result.gitRoot.length != length || std::memcmp(result.gitRoot.text, dir.text, length) != 0))
            return true;

        if (origin.probe(dir, length, level, kPackageJson) == EntryKind::RegularFile) {
            if (result.nearestPackageJson.empty()) storeJoined(result.nearestPackageJson, dir, length, kPackageJson);
            storeJoined(result.rootPackageJson, dir, length, kPackageJson);
            // Moves together with rootPackageJson, so that the lock file probes address the same
            // directory.
            rootPackageLevel = level;
        }
        if (origin.probe(dir, length, level, kTsconfigJson) == EntryKind::RegularFile) {
            if (result.nearestTsconfigJson.empty()) storeJoined(result.nearestTsconfigJson, dir, length, kTsconfigJson);
            storeJoined(result.rootTsconfigJson, dir, length, kTsconfigJson);
        }
        if (isNodeModulesDir(dir.text, length)) {
            // Inside a node_modules tree the directory itself is the hit.
            if (result.nearestNodeModules.empty()) result.nearestNodeModules.assign(dir.text, length);
            result.rootNodeModules.assign(dir.text, length);
        } else if (origin.probe(dir, length, level, kNodeModules) == EntryKind::Directory) {
            if (result.nearestNodeModules.empty()) storeJoined(result.nearestNodeModules, dir, length, kNodeModules);
            storeJoined(result.rootNodeModules, dir, length, kNodeModules);
        }
        return true;
    });
    // An unresolvable start leaves all paths empty and sets no error.
    if (!walked) return;

    // With a single repository at /r both fields hold "/r"; clearing one means a super-repository
    // is reported only when it differs from the git root.
    if (!result.gitSuperRoot.empty() && result.gitSuperRoot.length == result.gitRoot.length &&
        std::memcmp(result.gitSuperRoot.text, result.gitRoot.text, result.gitRoot.length) == 0)
        result.gitSuperRoot.clear();
    if (!result.rootPackageJson.empty()) findRootLockfile(origin, rootPackageLevel, result);
}

void searchNearestProjectFiles(const char* startPath, const char* stopPath1, const char* stopPath2,
                               NearestFilesResult& result) {
    if (!startPath || !startPath[0]) {
        result.error = "findNearestProjectFiles: start path is empty";
        return;
    }
    // Each flag drops at the first hit, which fixes the nearest path and spares further probes for
    // that name. Unlike searchProjectRoot, this walk does not treat a git root as a boundary.
    bool needPackageJson = true, needTsconfigJson = true, needNodeModules = true;
    WalkOrigin origin;
    walkUp(origin, startPath, stopPath1, stopPath2, [&](PathBuffer& dir, size_t length, unsigned level) {
        if (needPackageJson && origin.probe(dir, length, level, kPackageJson) == EntryKind::RegularFile) {
            storeJoined(result.packageJson, dir, length, kPackageJson);
            needPackageJson = false;
        }
        if (needTsconfigJson && origin.probe(dir, length, level, kTsconfigJson) == EntryKind::RegularFile) {
            storeJoined(result.tsconfigJson, dir, length, kTsconfigJson);
            needTsconfigJson = false;
        }
        if (needNodeModules) {
            if (isNodeModulesDir(dir.text, length)) {
                result.nodeModules.assign(dir.text, length);
                needNodeModules = false;
            } else if (origin.probe(dir, length, level, kNodeModules) == EntryKind::Directory) {
                storeJoined(result.nodeModules, dir, length, kNodeModules);
                needNodeModules = false;
            }
        }
        // False ends the walk as soon as all three are found.
        return needPackageJson || needTsconfigJson || needNodeModules;
    });
}

}  // namespace velmor

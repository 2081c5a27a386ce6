// Unit tests of the cache lock waits taken one attempt at a time: the pauses
// between attempts and the time limit, cancellation, a limit of 0, the wait
// until a file is unlocked, and a cache file replaced under a won lock.
// SOURCES: src/cache/cache_lock.cc src/runtime/posix_file.cc src/runtime/teardown_registry.cc
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../../src/cache/cache_lock.h"
#include "check.h"

using namespace velmor;

namespace {

std::string tempDir() {
    char pattern[] = "/tmp/velmor-lock-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

/// Another open file description of `path` with a flock lock of
/// `operation`: it conflicts with the wait's own descriptor as another
/// process's lock would.
int holdLock(const std::string& path, int operation) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, operation | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

bool sameFile(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void sleepFor(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void pausesBackOffAndTheLockIsTakenOnceFree(const std::string& dir) {
    const std::string path = dir + "/backoff/cache.bin";
    LockWait first(-1);
    LockHolder held;
    int err = -1;
    // The first step creates the folder and the file.
    CHECK(first.acquire(path.c_str(), nullptr, &held, &err) == LockStep::done);
    CHECK(held.fd >= 0 && held.locked && err == 0);
    CHECK(sameFile(held.fd, path));

    LockWait wait(-1);
    LockHolder out;
    std::vector<int32_t> pauses;
    for (int i = 0; i < 8; i++) {
        CHECK(wait.acquire(path.c_str(), nullptr, &out, &err) == LockStep::again);
        pauses.push_back(wait.pauseMs());
    }
    CHECK((pauses == std::vector<int32_t>{1, 2, 4, 8, 16, 25, 25, 25}));
    CHECK(out.fd < 0);
    held.release();
    CHECK(wait.acquire(path.c_str(), nullptr, &out, &err) == LockStep::done);
    CHECK(out.fd >= 0 && out.locked && err == 0);
    CHECK(holdLock(path, LOCK_EX) < 0);
}

void aWaitEndsAtItsLimitAndNeverPausesPastIt(const std::string& dir) {
    const std::string path = dir + "/limit.bin";
    const int holder = holdLock(path, LOCK_EX);
    CHECK(holder >= 0);
    // Unshortened pauses would sum to 106 ms before the eighth attempt.
    LockWait wait(100);
    LockHolder out;
    int err = 0;
    int32_t slept = 0;
    LockStep step;
    while ((step = wait.acquire(path.c_str(), nullptr, &out, &err)) == LockStep::again) {
        CHECK(wait.pauseMs() >= 1 && wait.pauseMs() <= kMaxLockPauseMs);
        slept += wait.pauseMs();
        sleepFor(wait.pauseMs());
    }
    CHECK(step == LockStep::failed);
    CHECK(err == EWOULDBLOCK);
    CHECK(slept <= 100);
    CHECK(out.fd < 0);

    // A limit of 0 makes one attempt and ignores the token.
    CancelToken cancelled;
    cancelToken(&cancelled);
    LockWait once(0);
    CHECK(once.acquire(path.c_str(), &cancelled, &out, &err) == LockStep::failed && err == EWOULDBLOCK);
    ::close(holder);
    LockWait free(0);
    CHECK(free.acquire(path.c_str(), &cancelled, &out, &err) == LockStep::done && out.fd >= 0);
}

void cancellationEndsAWaitBeforeItsNextAttempt(const std::string& dir) {
    const std::string path = dir + "/cancel.bin";
    const int holder = holdLock(path, LOCK_EX);
    CancelToken token;
    LockWait wait(-1);
    LockHolder out;
    int err = 0;
    CHECK(wait.acquire(path.c_str(), &token, &out, &err) == LockStep::again);
    cancelToken(&token);
    // Cancelled while it paused: it ends without taking the lock, even one
    // given back meanwhile.
    ::close(holder);
    CHECK(wait.acquire(path.c_str(), &token, &out, &err) == LockStep::failed);
    CHECK(err == ECANCELED && out.fd < 0);

    // Through the external byte, as a state buffer's cancel field does.
    const int again = holdLock(path, LOCK_EX);
    uint8_t field = 0;
    CancelToken shared;
    shared.externalFlag = &field;
    LockWait unlocked(-1);
    CHECK(unlocked.untilUnlocked(path.c_str(), &shared) == LockStep::again);
    field = 1;
    CHECK(unlocked.untilUnlocked(path.c_str(), &shared) == LockStep::failed);
    ::close(again);
}

void untilUnlockedWaitsOnlyForAnExclusiveHolder(const std::string& dir) {
    const std::string path = dir + "/unlocked.bin";
    // No file: nothing holds it, and none is made.
    CHECK(LockWait(-1).untilUnlocked(path.c_str(), nullptr) == LockStep::done);
    CHECK(::access(path.c_str(), F_OK) != 0);
    CHECK(LockWait(-1).untilUnlocked("", nullptr) == LockStep::done);

    const int shared = holdLock(path, LOCK_SH);
    CHECK(LockWait(-1).untilUnlocked(path.c_str(), nullptr) == LockStep::done);
    ::close(shared);

    const int exclusive = holdLock(path, LOCK_EX);
    LockWait wait(-1);
    CHECK(wait.untilUnlocked(path.c_str(), nullptr) == LockStep::again);
    CHECK(wait.pauseMs() == 1);
    CHECK(LockWait(0).untilUnlocked(path.c_str(), nullptr) == LockStep::failed);
    ::close(exclusive);
    CHECK(wait.untilUnlocked(path.c_str(), nullptr) == LockStep::done);
    // The shared probe was dropped: the file can be locked at once.
    const int after = holdLock(path, LOCK_EX);
    CHECK(after >= 0);
    ::close(after);
}

void aLockWonOnAReplacedFileMovesToTheNewFile(const std::string& dir) {
    const std::string path = dir + "/replaced.bin";
    const std::string fresh = dir + "/replaced.bin.new";
    const int holder = holdLock(path, LOCK_EX);
    LockWait wait(5000);
    LockHolder out;
    int err = 0;
    // The wait's descriptor is on the old file from here on.
    CHECK(wait.acquire(path.c_str(), nullptr, &out, &err) == LockStep::again);
    const int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    CHECK(made >= 0);
    ::close(made);
    CHECK(::rename(fresh.c_str(), path.c_str()) == 0);
    // The writer lets go of the old file; the wait wins it, finds the path
    // naming the new one and locks that.
    ::close(holder);
    CHECK(wait.acquire(path.c_str(), nullptr, &out, &err) == LockStep::done);
    CHECK(out.fd >= 0 && sameFile(out.fd, path));
    CHECK(holdLock(path, LOCK_EX) < 0);
}

void pathsRefusedOrUnopenableFailWithTheirErrno(const std::string& dir) {
    const std::string plain = dir + "/plain";
    const int made = ::open(plain.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ::close(made);
    const std::string tooLong = "/tmp/" + std::string(5000, 'x');
    const std::string underFile = plain + "/sub/cache.bin";
    struct Row {
        const char* path;
        int err;
    } rows[] = {{"", ENOENT}, {tooLong.c_str(), ENAMETOOLONG}, {underFile.c_str(), ENOTDIR}};
    for (const Row& row : rows) {
        for (int32_t limit : {0, 200, -1}) {
            LockWait wait(limit);
            LockHolder out;
            int err = 0;
            CHECK(wait.acquire(row.path, nullptr, &out, &err) == LockStep::failed);
            CHECK(err == row.err);
            CHECK(out.fd < 0);
        }
    }
    LockHolder out;
    int err = 0;
    CHECK(LockWait(-1).acquire(nullptr, nullptr, &out, &err) == LockStep::failed && err == ENOENT);
}

}  // namespace

int main() {
    const std::string dir = tempDir();
    pausesBackOffAndTheLockIsTakenOnceFree(dir);
    aWaitEndsAtItsLimitAndNeverPausesPastIt(dir);
    cancellationEndsAWaitBeforeItsNextAttempt(dir);
    untilUnlockedWaitsOnlyForAnExclusiveHolder(dir);
    aLockWonOnAReplacedFileMovesToTheNewFile(dir);
    pathsRefusedOrUnopenableFailWithTheirErrno(dir);
    std::string remove = "rm -rf '" + dir + "'";
    if (std::system(remove.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return checkSummary("cache_lock_test");
}

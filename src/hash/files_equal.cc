// filesEqual: whether two files have the same bytes, on a pool thread. Any
// problem with either file makes the answer false; it never rejects for one.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <string>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/promise_task.h"
#include "file_read.h"

namespace velmor {

namespace {

// The files are compared in steps of this many bytes.
constexpr size_t kCompareBlock = 65536;

int statRetry(int fd, struct stat* out) {
    int rc;
    do {
        rc = ::fstat(fd, out);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Reads up to `length` bytes, stopping early only at end of file or an
// error. Returns the count read.
size_t readUpTo(int fd, uint8_t* buffer, size_t length) {
    size_t got = 0;
    while (got < length) {
        ssize_t n = readRetry(fd, buffer + got, length - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

bool sameContents(int fdA, int fdB, uint8_t* a, uint8_t* b) {
    // The sizes decide before any byte is read.
    struct stat statA, statB;
    bool statsOk = statRetry(fdA, &statA) == 0;
    statsOk = statRetry(fdB, &statB) == 0 && statsOk;
    if (!statsOk || statA.st_size < 0 || statB.st_size < 0 || statA.st_size != statB.st_size) return false;
    // A directory has no contents to compare; where the file system gives it
    // a size of 0 it would otherwise equal every empty file.
    if (S_ISDIR(statA.st_mode) || S_ISDIR(statB.st_mode)) return false;
    uint64_t remaining = static_cast<uint64_t>(statA.st_size);
    while (remaining > 0) {
        size_t n = remaining < kCompareBlock ? static_cast<size_t>(remaining) : kCompareBlock;
        size_t got = readUpTo(fdA, a, n);
        if (got == 0) return false;
        if (readUpTo(fdB, b, got) != got) return false;
        if (std::memcmp(a, b, got) != 0) return false;
        remaining -= got;
    }
    return true;
}

class FilesEqualTask final : public PromiseTask {
public:
    using PromiseTask::PromiseTask;

    void execute() override {
        alignas(64) uint8_t a[kCompareBlock];
        alignas(64) uint8_t b[kCompareBlock];
        int fdA = openForRead(pathA.data(), pathA.size());
        int fdB = fdA >= 0 ? openForRead(pathB.data(), pathB.size()) : -1;
        if (fdA >= 0 && fdB >= 0) equal = sameContents(fdA, fdB, a, b);
        // Both descriptors are closed before the answer is delivered, so a
        // caller never sees them still open after the promise settles.
        if (fdB >= 0) closeFile(fdB);
        if (fdA >= 0) closeFile(fdA);
        finishTask(this);
    }

    void onComplete() override { deferred.Resolve(Napi::Boolean::New(env, equal)); }

    std::string pathA;
    std::string pathB;
    bool equal = false;
};

}  // namespace

Napi::Value filesEqual(const Napi::CallbackInfo& info) {
    std::string pathA;
    std::string pathB;
    if (!readPathString(info, 0, pathA) || !readPathString(info, 1, pathB)) return Napi::Value();
    auto* task = new (std::nothrow) FilesEqualTask(info.Env());
    if (!task) return throwError(info.Env(), "filesEqual: out of memory");
    task->pathA = std::move(pathA);
    task->pathB = std::move(pathB);
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

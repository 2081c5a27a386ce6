// filesEqual: whether two files have the same bytes, on a pool thread. Any
// problem with either file makes the answer false; it never rejects for one.
#include <errno.h>
#include <sys/stat.h>

#include <cstring>
#include <new>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/promise_task.h"
#include "file_read.h"

namespace velmor {

namespace {

// The files are compared in steps of this many bytes.
constexpr size_t kCompareBlock = 65536;

// Both files are open regular files with the stats given. The stop check
// is consulted before every block, so that teardown never waits for the
// comparison of two large files; a stopped comparison answers false.
bool sameContents(int fdA, const struct stat& statA, int fdB, const struct stat& statB, const StopCheck& stop,
                  uint8_t* a, uint8_t* b) {
    // The sizes decide before any byte is read.
    if (statA.st_size < 0 || statB.st_size < 0 || statA.st_size != statB.st_size) return false;
    uint64_t remaining = static_cast<uint64_t>(statA.st_size);
    while (remaining > 0) {
        if (stop.stopped()) return false;
        size_t n = remaining < kCompareBlock ? static_cast<size_t>(remaining) : kCompareBlock;
        ssize_t got = readFull(fdA, a, n);
        if (got <= 0) return false;
        if (readFull(fdB, b, static_cast<size_t>(got)) != got) return false;
        if (std::memcmp(a, b, static_cast<size_t>(got)) != 0) return false;
        remaining -= static_cast<uint64_t>(got);
    }
    return true;
}

class FilesEqualTask final : public PromiseTask {
public:
    explicit FilesEqualTask(napi_env env) : PromiseTask(env, "filesEqual") {}

    void execute() override {
        alignas(64) uint8_t a[kCompareBlock];
        alignas(64) uint8_t b[kCompareBlock];
        // Only regular files have contents to compare: a directory would
        // equal every empty file where its size reads as 0, a FIFO would
        // block the open and a device never end.
        struct stat statA, statB;
        int fdA = openRegular(pathA.data(), pathA.size(), &statA);
        int fdB = fdA >= 0 ? openRegular(pathB.data(), pathB.size(), &statB) : -1;
        if (fdA >= 0 && fdB >= 0) {
            StopCheck stop;
            stop.poolStopping = &addon->pool.stopping;
            equal = sameContents(fdA, statA, fdB, statB, stop, a, b);
        }
        // Both descriptors are closed before the answer is delivered, so a
        // caller never sees them still open after the promise settles.
        if (fdB >= 0) closeFile(fdB);
        if (fdA >= 0) closeFile(fdA);
        finishTask(this);
    }

    void onComplete() override { deferred.Resolve(Napi::Boolean::New(env, equal)); }

    PathText pathA;
    PathText pathB;
    bool equal = false;
};

}  // namespace

Napi::Value filesEqual(const Napi::CallbackInfo& info) {
    PathText pathA;
    PathText pathB;
    if (!readPathString(info, 0, pathA) || !readPathString(info, 1, pathB)) return Napi::Value();
    auto* task = new (std::nothrow) FilesEqualTask(info.Env());
    if (!task) return throwError(info.Env(), "filesEqual: out of memory");
    task->pathA = pathA;
    task->pathB = pathB;
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

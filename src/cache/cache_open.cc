// cacheOpen: the open task from the call to the completion. The scan jobs
// that re-examine the entries are in cache_revalidate.cc.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/external_buffer.h"
#include "../runtime/posix_file.h"
#include "cache_open_plan.h"
#include "cache_reader.h"
#include "cache_registry.h"
#include "cache_tasks.h"

namespace velmor {

namespace {

/// Pieces of the cache file are read at most this long, so that one huge
/// read does not hold the descriptor in the kernel for long and a
/// cancellation is seen between pieces.
constexpr size_t kReadPiece = 524288;

/// The locked cache file as the reader's byte source: pread in pieces,
/// EINTR repeated; an end of file, an error or a stop request between
/// pieces fails the read.
class LockedFileSource final : public ByteSource {
public:
    LockedFileSource(int fd, const CacheTask& task) : fd_(fd), task_(task) {}
    bool readAt(uint8_t* out, uint64_t length, uint64_t offset) override {
        while (length > 0) {
            if (task_.shouldStop()) return false;
            size_t want = static_cast<size_t>(std::min<uint64_t>(length, kReadPiece));
            ssize_t n = ::pread(fd_, out, want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            length -= static_cast<uint64_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
    const CacheTask& task_;
};

}  // namespace

CacheOpenTask::CacheOpenTask(napi_env env, uint8_t* state, size_t stateLength, KeptValue&& stateRef)
    : CacheTask(env, "cacheOpen", state, stateLength, std::move(stateRef)) {}

CacheOpenTask::~CacheOpenTask() {
    std::free(workList);
    if (rootFd >= 0) ::close(rootFd);
    std::free(image);
    // The holder's destructor gives back a lock that was not handed over.
}

void CacheOpenTask::execute() {
    if (shouldStop()) {
        aborted = true;
        lockFailure = ECANCELED;
        finishTask(this);
        return;
    }
    switch (lockWait.acquire(cachePath, &token, &holder, &lockFailure)) {
        case LockStep::again:
            // The task may run again on another thread at once: nothing of it
            // is touched after this.
            return requeueAfter(this, lockWait.pauseMs());
        case LockStep::failed:
            aborted = true;
            finishTask(this);
            return;
        case LockStep::done:
            break;
    }
    readCache();
}

void CacheOpenTask::readCache() {
    const int fd = holder.fd;
    struct stat st;
    if (fstatRetry(fd, &st) != 0) return finishOpen(kStatusInvalid);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (st.st_size < 0 || size < kCacheHeaderSize || size > kMaxFileSize) return finishOpen(kStatusInvalid);

    statHash = fileStatHash(st);
    const bool unchanged = !statHashSlotsAbsent(knownStatHash) && statHashSlotsMatch(knownStatHash, statHash);

    // A file the caller has seen before has had its paths checked then.
    LockedFileSource source(fd, *this);
    ReadPlan plan;
    uint8_t* alloc = nullptr;
    size_t allocLength = 0;
    const ReadOutcome outcome = readCacheImage(source, size, !unchanged, &plan, &alloc, &allocLength);
    if (outcome == ReadOutcome::headerInvalid) return finishOpen(kStatusInvalid);
    versionRead = plan.header.version;
    if (outcome == ReadOutcome::outOfMemory) return failOutOfMemory();
    if (outcome != ReadOutcome::ok) return finishOpen(kStatusInvalid);

    uint32_t preliminary = kStatusVersionMismatch;
    if (plan.header.version == expectedVersion)
        preliminary =
            std::memcmp(plan.header.fingerprint, fingerprint, 16) == 0 ? kStatusOk : kStatusFingerprintMismatch;
    const ImageLayout& l = plan.layout;
    image = alloc;
    imageLength = l.imageLength;
    decide(preliminary, l);
}

void CacheOpenTask::decide(uint32_t preliminary, const ImageLayout& l) {
    const uint32_t n = l.entryCount;
    if (fileListLength == 0) expectedCount = n;
    const uint32_t j = expectedCount;
    auto dropImageUnless = [&](bool keep) {
        if (keep) return;
        std::free(image);
        image = nullptr;
        imageLength = 0;
    };

    if (preliminary != kStatusOk) {
        dropImageUnless(j == n);
        return finishOpen(preliminary);
    }
    if (j == 0) return finishOpen(kStatusOk);
    if (fileListLength > 0 && !fileListMatchesImage(fileList, fileListLength, j, image, l)) {
        dropImageUnless(j == n);
        return finishOpen(kStatusStale);
    }
    // From here j == n: the lists agree (or the file's own list is taken).
    if (shouldStop()) return finishOpen(kStatusInvalid);

    entries = image + l.entries;
    pathEnds = image + l.pathEnds;
    pathText = image + l.pathText;
    pathBytes = l.pathBytes;
    auto setFlag = [&](uint32_t i, uint64_t flag) {
        uint8_t* e = entries + uint64_t(i) * kEntrySize;
        store64(e, load64(e) | flag);
    };

    if (hintGiven && hintCount == 0 && hintLength == 0) {
        for (uint32_t i = 0; i < j; i++) setFlag(i, kFlagVerified);
        return finishOpen(kStatusOk);
    }

    workList = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * size_t(j)));
    if (!workList) return failOutOfMemory();
    workCount = 0;

    if (hintGiven && hint && hintLength > 0 && hintCount > 0) {
        const size_t capacity = std::min<size_t>(hintCount, hintLength);
        auto* paths = static_cast<PathRef*>(std::malloc(sizeof(PathRef) * capacity));
        if (!paths) return failOutOfMemory();
        const size_t count = splitHintPaths(hint.get(), hintLength, capacity, paths);
        sortPaths(paths, count);
        uint32_t prev = 0;
        for (uint32_t i = 0; i < j; i++) {
            const uint32_t end = load32(pathEnds + 4 * uint64_t(i));
            // An entry whose offsets are broken is examined, so that the scan
            // reports it instead of trusting it.
            const bool broken = end < prev || end > pathBytes;
            if (broken || containsPath(paths, count, pathText + prev, end - prev)) {
                setFlag(i, kFlagPending);
                workList[workCount++] = i;
            } else {
                setFlag(i, kFlagVerified);
            }
            if (!broken) prev = end;
        }
        std::free(paths);
        if (workCount == 0) return finishOpen(kStatusOk);
    } else {
        for (uint32_t i = 0; i < j; i++) {
            setFlag(i, kFlagPending);
            workList[workCount++] = i;
        }
    }
    startScan();
}

void CacheOpenTask::startScan() {
    ScanPlan plan = planScan(workCount, laneCount(0, workCount, 4, 64));
    chunk = plan.chunk;
    claim.store(0, std::memory_order_relaxed);
    scanResult.store(0, std::memory_order_relaxed);

    if (rootFd >= 0) ::close(rootFd);
    rootFd = -1;
    if (expectedCount > 3 && rootLength < kPathBufferSize) {
        char root[kPathBufferSize];
        if (rootLength) std::memcpy(root, rootPath, rootLength);
        root[rootLength] = '\0';
        rootFd = openDirectory(root);
    }

    const int k = plan.jobs;
    WorkerPool* pool = &addon->pool;
    jobsRunning.store(k, std::memory_order_relaxed);
    jobsStarted.store(k, std::memory_order_relaxed);
    for (int i = 0; i < kMaxScanJobs; i++) jobs[i].task = this;
    // Once the last job is queued the task may complete and be destroyed at
    // any moment: only locals are used after the loop.
    for (int i = 0; i < k; i++) enqueueJob(pool, &jobs[i]);
    ensureThreads(pool, k);
    wakeIdle(pool, k);
}

void CacheOpenTask::failOutOfMemory() {
    errorMessage = "cacheOpen: out of memory";
    finishTask(this);
}

void CacheOpenTask::finishOpen(uint32_t finalStatus) {
    if (!image) {
        uint8_t* built = nullptr;
        size_t builtLength = 0;
        bool outOfMemory = false;
        if (fileListLength > 0 && expectedCount > 0 &&
            buildDataBuf(fileList, fileListLength, expectedCount, 0, 0, 0, 0, &built, &builtLength, &outOfMemory)) {
            image = built;
            imageLength = builtLength;
        } else if (!outOfMemory) {
            image = static_cast<uint8_t*>(std::calloc(kCacheHeaderSize, 1));
            imageLength = image ? kCacheHeaderSize : 0;
            expectedCount = 0;
        }
        if (!image) return failOutOfMemory();
    }
    if (image) {
        writeMagic(image);
        store32(image + kHeaderVersion, expectedVersion);
        if (fingerprintGiven) std::memcpy(image + kHeaderFingerprint, fingerprint, 16);
    }
    status = finalStatus;
    finishTask(this);
}

void CacheOpenTask::onComplete() {
    uint8_t* s = liveState();
    if (aborted) {
        if (s) {
            store32(s + kStateStatus, kStatusLockFailed);
            storeI32(s + kStateLockHandle, -1);
            storeI32(s + kStateErrno, lockFailure);
            storeStateHash(s, Hash128{});
        }
        settle(zeroHeaderBuffer(env));
        return;
    }
    const bool hadImage = image != nullptr;
    // The Buffer takes the image over in every case, also when it fails.
    napi_value result = hadImage ? externalBuffer(env, image, imageLength) : zeroHeaderBuffer(env);
    image = nullptr;
    // Only an environment that can still run JavaScript gets here without a
    // result: the lock goes with the task and the caller learns why.
    if (!result && hadImage) return onError(Napi::Value(env, errorValue(env, "cacheOpen: out of memory")));
    if (s) {
        store32(s + kStateStatus, status);
        storeI32(s + kStateErrno, 0);
        storeStateHash(s, statHash);
        store32(s + kStateVersion, versionRead);
        // With no state left to name it, the lock would be unreachable: it is
        // given back with the task instead of being registered.
        int32_t d = holder.fd >= 0 ? registerLock(addon, holder) : -1;
        storeI32(s + kStateLockHandle, d);
    }
    settle(result);
}

void CacheOpenTask::onError(Napi::Value error) {
    if (uint8_t* s = liveState()) {
        store32(s + kStateStatus, kStatusInvalid);
        storeI32(s + kStateLockHandle, -1);
    }
    PromiseTask::onError(error);
}

void CacheOpenTask::settle(napi_value value) {
    if (value) deferred.Resolve(value);
}

Napi::Value cacheOpen(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    KeptValue stateRef;
    size_t stateLength = 0;
    uint8_t* state = getStateBuffer(info, stateRef, &stateLength);
    if (!state) return resolvedPromise(env, zeroHeaderBuffer(env));
    if (refuseResizableState(info, "cacheOpen")) return Napi::Value();

    uint8_t* list = nullptr;
    uint8_t* root = nullptr;
    size_t listLength = 0;
    size_t rootBytes = 0;
    // The bytes are taken again when they are kept for the task; here only
    // the kinds of the arguments are checked.
    if (info.Length() < 3 || !readTypedBytes(env, info[1], &list, &listLength) ||
        !readTypedBytes(env, info[2], &root, &rootBytes)) {
        store32(state + kStateStatus, kStatusInvalid);
        storeI32(state + kStateLockHandle, -1);
        return resolvedPromise(env, zeroHeaderBuffer(env));
    }

    auto* task = new (std::nothrow) CacheOpenTask(env, state, stateLength, std::move(stateRef));
    if (!task) {
        store32(state + kStateStatus, kStatusInvalid);
        storeI32(state + kStateLockHandle, -1);
        return rejectedPromise(env, "cacheOpen: out of memory");
    }
    if (keepBytes(env, info[1], &task->listKeep, ResizePolicy::copy, LengthRule::bytes) != KeepStatus::ok ||
        keepBytes(env, info[2], &task->rootKeep, ResizePolicy::copy, LengthRule::bytes) != KeepStatus::ok) {
        // Both are typed arrays (read above): only a copy can have failed.
        delete task;
        store32(state + kStateStatus, kStatusInvalid);
        storeI32(state + kStateLockHandle, -1);
        return rejectedPromise(env, "cacheOpen: out of memory");
    }
    task->fileList = task->listKeep.data();
    task->fileListLength = task->listKeep.length();
    task->rootPath = task->rootKeep.data();
    task->rootLength = rootBytes ? rootBytes - 1 : 0;
    if (info.Length() > 3) {
        uint8_t* hint = nullptr;
        size_t hintLength = 0;
        if (readTypedBytes(env, info[3], &hint, &hintLength)) {
            if (hintLength > 0) {
                task->hint.reset(new (std::nothrow) uint8_t[hintLength]);
                if (!task->hint) {
                    delete task;
                    store32(state + kStateStatus, kStatusInvalid);
                    storeI32(state + kStateLockHandle, -1);
                    return rejectedPromise(env, "cacheOpen: out of memory");
                }
                std::memcpy(task->hint.get(), hint, hintLength);
            }
            task->hintLength = hintLength;
            task->hintGiven = true;
            if (info.Length() > 4) task->hintCount = readUint32(info, 4, 0);
        }
    }
    task->expectedCount = load32(state + kStateFileCount);
    task->expectedVersion = load32(state + kStateVersion);
    task->versionRead = task->expectedVersion;
    task->lockTimeout = loadI32(state + kStateLockTimeout);
    task->lockWait = LockWait(task->lockTimeout);
    std::memcpy(task->fingerprint, state + kStateFingerprint, 16);
    static const uint8_t zero[16] = {};
    task->fingerprintGiven = std::memcmp(task->fingerprint, zero, 16) != 0;
    std::memcpy(task->knownStatHash, state + kStateFileStatHashLow, 16);

    Napi::Value promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

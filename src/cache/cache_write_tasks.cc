// The write tasks on the pool: check the image, rebuild it for a changed
// file list, fan its entries out to the refresh jobs, and hand the result to
// the writer, which gives the lock back.
#include "cache_write_tasks.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

namespace velmor {

namespace {

/// Entries whose flags are anything but exactly "verified", counted up to
/// `limit`: that many are enough to size the refresh.
uint32_t countUnverified(const uint8_t* entries, uint32_t n, uint32_t limit) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n && count < limit; i++)
        if ((load64(entries + kEntrySize * size_t(i)) & kFlagMask) != kFlagVerified) count++;
    return count;
}

template <typename Job>
void launch(RefreshScan& scan, WorkerPool* pool, Job* jobs, int count) {
    PoolJob* slots[8];
    for (int i = 0; i < count; i++) slots[i] = &jobs[i];
    scan.running.store(count, std::memory_order_relaxed);
    startJobs(pool, slots, count);
}

void pointScanAt(RefreshScan& scan, uint8_t* image, const ImageLayout& layout) {
    scan.entries = image + layout.entries;
    scan.pathEnds = image + layout.pathEnds;
    scan.pathText = image + layout.pathText;
    scan.pathBytes = layout.pathBytes;
    scan.entryCount = layout.entryCount;
    scan.claim.store(0, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// cacheWrite

CacheWriteTask::~CacheWriteTask() {
    scan.closeRoot();
    std::free(rebuilt);
}

void RefreshJob::run() {
    // Only the job that finished last may touch the task afterwards: the
    // others return at once, and the task may be gone soon after.
    if (task->scan.runLane()) task->finishScan();
}

void CacheWriteTask::releaseAndFinish() {
    lock.release();
    scan.closeRoot();
    finishTask(this);
}

void CacheWriteTask::writeAndFinish() {
    bool outOfMemory = false;
    written = writeImage(image, header, layout, compressed.list(), uncompressed.list(), cachePath, lock, statHash,
                         &outOfMemory, &failure);
    if (outOfMemory) fail("cacheWrite: out of memory", ENOMEM);
    releaseAndFinish();
}

bool CacheWriteTask::rebuildForFileList() {
    bool outOfMemory = false;
    if (!buildDataBuf(fileList, fileListLength, expectedCount, header.compressedCount, header.compressedBytes,
                      header.uncompressedCount, header.uncompressedBytes, &rebuilt, &rebuiltLength, &outOfMemory) ||
        rebuiltLength < kCacheHeaderSize) {
        std::free(rebuilt);
        rebuilt = nullptr;
        rebuiltLength = 0;
        lock.release();
        errorMessage = outOfMemory ? "cacheWrite: out of memory" : "cacheWrite: failed to build dataBuf";
        finishTask(this);
        return false;
    }
    CacheHeader fresh = CacheHeader::fromBytes(rebuilt);
    std::memcpy(fresh.magic, kCacheMagic, 3);
    fresh.bodyEncoding = kBodyLz4;
    fresh.version = header.version;
    std::memcpy(fresh.fingerprint, header.fingerprint, 16);
    std::memcpy(fresh.userData, header.userData, 32);
    fresh.toBytes(rebuilt);
    const ImageLayout to = imageLayout(fresh);
    if (to.imageLength > rebuiltLength) return true;  // cannot happen; the check after the rebuild refuses it
    carryEntriesOver(dataBuf, layout, rebuilt, to);
    // The old payload sections travel along; every copy is bounded by the
    // sizes both headers agree on.
    if (to.sectionSize == layout.sectionSize && layout.sectionSize)
        std::memcpy(rebuilt + kCacheHeaderSize, dataBuf + kCacheHeaderSize, layout.sectionSize);
    if (fresh.compressedCount == header.compressedCount && header.compressedCount)
        std::memcpy(rebuilt + to.compressedEnds, dataBuf + layout.compressedEnds, 4 * size_t(header.compressedCount));
    if (fresh.compressedBytes == header.compressedBytes && header.compressedBytes)
        std::memcpy(rebuilt + to.compressedData, dataBuf + layout.compressedData, header.compressedBytes);
    return true;
}

void CacheWriteTask::execute() {
    scan.token = &token;
    scan.pool = &addon->pool;
    scan.rootPath = rootPath;
    scan.rootLength = rootLength;
    if (scan.stopped()) return releaseAndFinish();
    // The format cannot record more items than this; such a request does
    // nothing at all.
    if (compressed.tooMany() || uncompressed.tooMany()) {
        refused = true;
        return releaseAndFinish();
    }
    // The header is read and checked once, here; everything after works from
    // these values.
    if (!checkImage(dataBuf, dataLength, &header, &layout)) return releaseAndFinish();
    image = dataBuf;
    if (fileList && fileListLength > 0 &&
        !fileListMatchesImage(fileList, fileListLength, expectedCount, dataBuf, layout)) {
        if (!rebuildForFileList()) return;
        image = rebuilt;
        if (!checkImage(rebuilt, rebuiltLength, &header, &layout)) return releaseAndFinish();
    }

    const uint32_t n = layout.entryCount;
    const uint32_t work = countUnverified(image + layout.entries, n, 32);
    if (work > 0) {
        if (scan.stopped()) return releaseAndFinish();
        int jobCount;
        planRefresh(work, n, jobCount, scan.chunk);
        pointScanAt(scan, image, layout);
        scan.freshImage = false;
        scan.openRoot();
        for (int i = 0; i < jobCount; i++) jobs[i].task = this;
        launch(scan, &addon->pool, jobs, jobCount);
        return;
    }
    if (refreshOnly) {
        finishTask(this);
        return;
    }
    writeAndFinish();
}

void CacheWriteTask::finishScan() {
    scan.closeRoot();
    if (refreshOnly) {
        finishTask(this);
        return;
    }
    if (scan.stopped()) return releaseAndFinish();
    writeAndFinish();
}

void CacheWriteTask::onComplete() {
    Napi::Env e(env);
    if (refreshOnly) {
        deferred.Resolve(Napi::Number::New(e, refused ? -1 : 0));
        return;
    }
    // The state buffer is looked up again: a completion never writes into
    // memory that no longer holds a whole state header.
    uint8_t* live = liveState();
    if (live) {
        if (written) storeStateHash(live, statHash);
        storeI32(live + kStateErrno, written ? 0 : failure);
    }
    // The lock is given back by now: waits of this process for it try again
    // at once rather than at the end of their pause.
    wakeParkedTasks(addon);
    deferred.Resolve(Napi::Number::New(e, written ? 0 : -1));
}

// ---------------------------------------------------------------------------
// cacheWriteNew

CacheWriteNewTask::~CacheWriteNewTask() {
    scan.closeRoot();
    std::free(image);
}

void NewEntryJob::run() {
    if (task->scan.runLane()) task->finishScan();
}

void CacheWriteNewTask::releaseAndFinish() {
    lock.release();
    scan.closeRoot();
    finishTask(this);
}

void CacheWriteNewTask::writeAndFinish() {
    bool outOfMemory = false;
    written = writeImage(image, header, layout, compressed.list(), uncompressed.list(), cachePath, lock, statHash,
                         &outOfMemory, &failure);
    if (outOfMemory) fail("cacheWriteNew: out of memory", ENOMEM);
    releaseAndFinish();
}

void CacheWriteNewTask::execute() {
    scan.token = &token;
    scan.pool = &addon->pool;
    scan.rootPath = rootPath;
    scan.rootLength = rootLength;
    if (scan.stopped()) {
        failure = ECANCELED;
        return releaseAndFinish();
    }
    if (compressed.tooMany() || uncompressed.tooMany()) return releaseAndFinish();
    if (lock.fd < 0) {
        switch (lockWait.acquire(cachePath, &token, &lock, &failure)) {
            case LockStep::again:
                // Everything above is done again at the next attempt, to the
                // same effect; nothing of the task is touched after this.
                return requeueAfter(this, lockWait.pauseMs());
            case LockStep::failed:
                finishTask(this);
                return;
            case LockStep::done:
                break;
        }
    }
    bool outOfMemory = false;
    if (!buildDataBuf(fileList, fileListLength, expectedCount, 0, 0, 0, 0, &image, &imageLength, &outOfMemory) ||
        imageLength < kCacheHeaderSize) {
        std::free(image);
        image = nullptr;
        lock.release();
        errorMessage = outOfMemory ? "cacheWriteNew: out of memory" : "CacheWriteNew: failed to build dataBuf";
        finishTask(this);
        return;
    }
    header = CacheHeader::fromBytes(image);
    std::memcpy(header.magic, kCacheMagic, 3);
    header.bodyEncoding = kBodyLz4;
    header.version = version;
    std::memcpy(header.userData, userData, 32);
    if (fingerprintGiven) std::memcpy(header.fingerprint, fingerprint, 16);
    header.toBytes(image);
    layout = imageLayout(header);

    const uint32_t n = layout.entryCount;
    if (n == 0) return writeAndFinish();
    if (scan.stopped()) return releaseAndFinish();
    int jobCount;
    planRefresh(n, n, jobCount, scan.chunk);
    pointScanAt(scan, image, layout);
    scan.freshImage = true;
    scan.openRoot();
    for (int i = 0; i < jobCount; i++) jobs[i].task = this;
    launch(scan, &addon->pool, jobs, jobCount);
}

void CacheWriteNewTask::finishScan() {
    scan.closeRoot();
    if (scan.stopped()) return releaseAndFinish();
    writeAndFinish();
}

void CacheWriteNewTask::onComplete() {
    Napi::Env e(env);
    // The state buffer is looked up again: a completion never writes into
    // memory that no longer holds a whole state header.
    uint8_t* live = liveState();
    if (live) {
        if (written) storeStateHash(live, statHash);
        storeI32(live + kStateErrno, written ? 0 : failure);
    }
    // The lock is given back by now: waits of this process for it try again
    // at once rather than at the end of their pause.
    wakeParkedTasks(addon);
    deferred.Resolve(Napi::Number::New(e, written ? 0 : -1));
}

}  // namespace velmor

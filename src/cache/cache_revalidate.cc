// The scan jobs of an open: each claims chunks of the work list and checks
// its entries against the file system, stat first and contents only when
// the stat identity changed but the size did not.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "cache_file_read.h"
#include "cache_open_plan.h"
#include "cache_tasks.h"

namespace velmor {

void RevalidateJob::run() {
    CacheOpenTask* t = task;
    // The worker's stack is 256 KiB: the path and the read buffer fit.
    char pathBuffer[kPathBufferSize];
    alignas(64) uint8_t readBuffer[kReadBlockSize];
    size_t prefixLength = 0;
    size_t room = 0;
    buildPathPrefix(t->rootPath, t->rootLength, pathBuffer, &prefixLength, &room);

    const uint32_t count = t->workCount;
    const uint32_t chunk = t->chunk;
    for (;;) {
        if (t->scanResult.load(std::memory_order_relaxed) > 1 || t->shouldStop()) break;
        uint32_t start = t->claim.fetch_add(chunk, std::memory_order_relaxed);
        if (start >= count) break;
        uint32_t end = std::min(start + chunk, count);
        bool goOn = true;
        for (uint32_t pos = start; pos < end && goOn; pos++) {
            goOn = t->examineEntry(pos, pathBuffer, prefixLength, room, readBuffer);
        }
        if (!goOn) break;
    }
    // After this decrement only the last job may touch the task.
    if (t->jobsRunning.fetch_sub(1, std::memory_order_acq_rel) == 1) t->completeScan();
}

void CacheOpenTask::markStale() {
    uint32_t current = scanResult.load(std::memory_order_relaxed);
    while (current < 2 && !scanResult.compare_exchange_weak(current, 2, std::memory_order_relaxed)) {
    }
}

bool CacheOpenTask::examineEntry(uint32_t pos, char* pathBuffer, size_t prefixLength, size_t room,
                                 uint8_t* readBuffer) {
    const uint32_t u = workList[pos];
    const uint32_t start = u == 0 ? 0 : load32(pathEnds + 4 * uint64_t(u - 1));
    const uint32_t end = load32(pathEnds + 4 * uint64_t(u));
    if (end < start || end > pathBytes) {
        scanResult.store(2, std::memory_order_relaxed);
        return false;
    }
    uint8_t* entry = entries + uint64_t(u) * kEntrySize;
    uint8_t original[kEntrySize];
    std::memcpy(original, entry, kEntrySize);
    const uint64_t inoAndFlags = load64(entry + kEntryInoAndFlags);
    const uint64_t flags = inoAndFlags & kFlagMask;
    if (flags == kFlagVerified) return true;
    if (flags != kFlagPending) {
        scanResult.store(2, std::memory_order_relaxed);
        return false;
    }
    const size_t length = end - start;
    if (length > room) {
        scanResult.store(2, std::memory_order_relaxed);
        return false;
    }
    // Warm the next entry's record and path while this one is stat'ed.
    if (pos + 1 < workCount) __builtin_prefetch(entries + uint64_t(workList[pos + 1]) * kEntrySize);
    if (end < pathBytes) __builtin_prefetch(pathText + end);

    std::memcpy(pathBuffer + prefixLength, pathText + start, length);
    pathBuffer[prefixLength + length] = '\0';
    const int dirFd = rootFd;
    const char* path = dirFd >= 0 ? pathBuffer + prefixLength : pathBuffer;

    struct stat st;
    if (statEntry(dirFd, path, path, &st) != 0) {
        std::memset(entry, 0, kEntrySize);
        store64(entry + kEntryInoAndFlags, kFlagInvalid);
        markStale();
        return false;
    }
    const int64_t oldMtime = loadI64(entry + kEntryMtimeNs);
    const int64_t oldCtime = loadI64(entry + kEntryCtimeNs);
    const uint64_t oldSize = load64(entry + kEntryFileSize);
    const Hash128 oldHash = loadHash(entry + kEntryHash);
    const uint64_t oldIno = inoAndFlags & kInoMask;

    const uint64_t ino = static_cast<uint64_t>(st.st_ino) & kInoMask;
    const int64_t mtime = timespecNs(st.st_mtim);
    const int64_t ctime = timespecNs(st.st_ctim);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    store64(entry + kEntryInoAndFlags, ino);
    storeI64(entry + kEntryMtimeNs, mtime);
    storeI64(entry + kEntryCtimeNs, ctime);
    store64(entry + kEntryFileSize, size);

    if (mtime == oldMtime && ctime == oldCtime && size == oldSize && ino == oldIno) {
        store64(entry + kEntryInoAndFlags, ino | kFlagVerified);
        return true;
    }
    // The first change found means files will be read: one more job helps.
    uint32_t expected = 0;
    if (scanResult.load(std::memory_order_relaxed) == 0 &&
        scanResult.compare_exchange_strong(expected, 1, std::memory_order_relaxed))
        addJob();

    if (size != oldSize) {
        store64(entry + kEntryInoAndFlags, ino | kFlagInvalid);
        markStale();
        return false;
    }
    Hash128 hash;
    if (!S_ISREG(st.st_mode)) {
        // A device, FIFO or socket has no contents to trust: unreadable.
    } else if (size == 0) {
        hash = hashBytes(nullptr, 0);
    } else {
        struct stat opened;
        const EntryPath where{pathBuffer, prefixLength + length, pathBuffer + prefixLength, length};
        int fd = openRegularEntry(dirFd, where, &opened);
        if (fd >= 0) {
            const StopCheck stop{addon ? &addon->pool.stopping : nullptr, &token};
            const FileHashResult r = hashFileContents(fd, size, readBuffer, stop);
            ::close(fd);
            if (r.stopped) {
                // Left for a later open to examine, exactly as it came.
                std::memcpy(entry, original, kEntrySize);
                return false;
            }
            hash = r.hash;
        }
    }
    storeHash(entry + kEntryHash, hash);
    store64(entry + kEntryInoAndFlags, ino | kFlagVerified);
    if (hash != oldHash) {
        markStale();
        return false;
    }
    return true;
}

void CacheOpenTask::addJob() {
    const int32_t limit = std::min(maxThreads(), kMaxScanJobs);
    int32_t n = jobsStarted.fetch_add(1, std::memory_order_relaxed);
    if (n >= limit) {
        jobsStarted.store(limit, std::memory_order_relaxed);
        return;
    }
    WorkerPool* pool = &addon->pool;
    // The calling job is still counted as running, so the task cannot
    // complete before the new job has been counted.
    jobsRunning.fetch_add(1, std::memory_order_relaxed);
    enqueueJob(pool, &jobs[n]);
    ensureThreads(pool, n + 1);
    wakeIdle(pool, 1);
}

void CacheOpenTask::completeScan() {
    writeMagic(image);
    store32(image + kHeaderVersion, expectedVersion);
    if (fingerprintGiven) std::memcpy(image + kHeaderFingerprint, fingerprint, 16);
    const uint32_t result = scanResult.load(std::memory_order_relaxed);
    status = result == 0 ? kStatusOk : result == 1 ? kStatusStatRefreshed : kStatusStale;
    finishTask(this);
}

}  // namespace velmor

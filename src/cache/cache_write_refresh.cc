// The parallel examination of an image's entries before a write: each job
// claims chunks of entry indices, stats and hashes the files they name and
// updates the entries in place.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cache_file_read.h"
#include "cache_open_plan.h"
#include "cache_write_tasks.h"

namespace velmor {

namespace {

/// Entry fields (offsets within the 48-byte record).
constexpr size_t kInode = kEntryInoAndFlags;
constexpr size_t kMtime = kEntryMtimeNs;
constexpr size_t kCtime = kEntryCtimeNs;
constexpr size_t kSize = kEntryFileSize;

struct StatFields {
    uint64_t inode;
    uint64_t mtime;
    uint64_t ctime;
    uint64_t size;
};

StatFields fieldsOf(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_ino) & kInoMask, static_cast<uint64_t>(timespecNs(st.st_mtim)),
            static_cast<uint64_t>(timespecNs(st.st_ctim)), static_cast<uint64_t>(st.st_size)};
}

void storeFields(uint8_t* entry, const StatFields& f, uint64_t flags) {
    store64(entry + kInode, f.inode | flags);
    store64(entry + kMtime, f.mtime);
    store64(entry + kCtime, f.ctime);
    store64(entry + kSize, f.size);
}

/// Where one job builds its paths: the prefix (root and '/') followed by an
/// entry's path and a NUL. `room` is how long a path may be.
struct PathPrefix {
    char buffer[kPathBufferSize];
    size_t prefixLength = 0;
    size_t room = 0;

    void build(const uint8_t* root, size_t length) { buildPathPrefix(root, length, buffer, &prefixLength, &room); }
};

void markChanged(uint8_t* entry) { store64(entry + kInode, load64(entry + kInode) | kFlagChanged); }

/// What one job does to one entry, by the entry's flags. Each examine
/// returns false when the scan was stopped during a read; the entry is then
/// left as it was.
struct Examiner {
    const RefreshScan& scan;
    PathPrefix& path;
    uint8_t* block;
    StopCheck stop{scan.pool ? &scan.pool->stopping : nullptr, scan.token};
    /// Length of the entry path now in the buffer, behind the prefix.
    size_t length = 0;

    const char* full() const { return path.buffer; }
    const char* relative() const { return path.buffer + path.prefixLength; }
    EntryPath entryPath() const { return {full(), path.prefixLength + length, relative(), length}; }

    /// Not examined before: open, fstat, hash by the stat size.
    bool examineNew(uint8_t* entry) {
        const uint64_t mark = scan.freshImage ? 0 : kFlagChanged;
        struct stat st;
        bool opened = false;
        int fd = openRegularEntry(scan.rootFd, entryPath(), &st, &opened);
        if (!opened && statEntry(scan.rootFd, relative(), full(), &st) == 0) {
            // There but not readable (no permission): a file all the same.
            // Its identity is recorded with the zero hash of an unreadable
            // file, so that it is reported in the run where it appears, as
            // a later run that finds it again would.
            storeFields(entry, fieldsOf(st), mark);
            storeHash(entry + kEntryHash, Hash128{});
            return true;
        }
        if (!opened) {
            if (scan.freshImage) {
                std::memset(entry, 0, kEntrySize);
            } else {
                std::memset(entry + kMtime, 0, kEntrySize - kMtime);
                markChanged(entry);
            }
            return true;
        }
        const StatFields f = fieldsOf(st);
        if (fd < 0) {
            // Not a regular file: its identity is recorded, its contents
            // count as unreadable.
            storeFields(entry, f, mark);
            storeHash(entry + kEntryHash, Hash128{});
            return true;
        }
        if (f.size > kReadBlockSize) (void)::posix_fadvise(fd, 0, static_cast<off_t>(f.size), POSIX_FADV_SEQUENTIAL);
        const FileHashResult r = hashFileContents(fd, f.size, block, stop);
        ::close(fd);
        if (r.stopped) return false;
        storeFields(entry, f, mark);
        storeHash(entry + kEntryHash, r.hash);
        return true;
    }

    /// Opens and hashes the file to its end; zero when it cannot be opened
    /// or is not a regular file.
    FileHashResult rehash() {
        struct stat st;
        int fd = openRegularEntry(scan.rootFd, entryPath(), &st);
        if (fd < 0) return FileHashResult{};
        const FileHashResult r = hashFileToEnd(fd, block, stop);
        ::close(fd);
        return r;
    }

    void storeIfChanged(uint8_t* entry, const Hash128& hash) {
        if (hash == loadHash(entry + kEntryHash)) return;
        storeHash(entry + kEntryHash, hash);
        markChanged(entry);
    }

    /// Scheduled for a check: re-stat, and re-hash when the identity moved.
    /// `given` is the caller's stat record of the file, or null.
    bool examinePending(uint8_t* entry, const uint8_t* given) {
        if (given) {
            const StatFields f = {load64(given) & kInoMask, load64(given + 8), load64(given + 16), load64(given + 24)};
            const bool taken = (f.inode | f.mtime | f.ctime | f.size) != 0;
            if (taken && f.inode == (load64(entry + kInode) & kInoMask) && f.mtime == load64(entry + kMtime) &&
                f.ctime == load64(entry + kCtime) && f.size == load64(entry + kSize)) {
                storeFields(entry, f, 0);
                return true;
            }
        }
        struct stat st;
        if (statEntry(scan.rootFd, relative(), full(), &st) != 0) {
            std::memset(entry, 0, kEntrySize);
            store64(entry + kInode, kFlagChanged);
            return true;
        }
        const StatFields old = {load64(entry + kInode) & kInoMask, load64(entry + kMtime), load64(entry + kCtime),
                                load64(entry + kSize)};
        const StatFields f = fieldsOf(st);
        if (f.inode == old.inode && f.mtime == old.mtime && f.ctime == old.ctime && f.size == old.size) {
            storeFields(entry, f, 0);
            return true;
        }
        const FileHashResult r = rehash();
        if (r.stopped) return false;
        storeFields(entry, f, 0);
        storeIfChanged(entry, r.hash);
        return true;
    }

    /// Missing or resized when it was opened: the stat fields and the flags
    /// stay, the hash is recomputed.
    bool examineInvalid(uint8_t* entry) {
        if (load64(entry + kSize) == 0) {
            storeIfChanged(entry, hashBytes(nullptr, 0));
            return true;
        }
        const FileHashResult r = rehash();
        if (r.stopped) return false;
        storeIfChanged(entry, r.hash);
        return true;
    }
};

}  // namespace

void planRefresh(uint32_t work, uint32_t entryCount, int& jobs, uint32_t& chunk) {
    int k = laneCount(0, work, 8, 4);
    uint32_t c = entryCount / (8u * static_cast<uint32_t>(k));
    if (c < 4) c = 4;
    if (c > 64) c = 64;
    uint32_t chunks = (entryCount + c - 1) / c;
    if (chunks < static_cast<uint32_t>(k)) k = static_cast<int>(chunks);
    if (k < 1) k = 1;
    jobs = k;
    chunk = c;
}

void startJobs(WorkerPool* pool, PoolJob* const* slots, int jobs) {
    for (int i = 0; i < jobs; i++) enqueueJob(pool, slots[i]);
    // ensureThreads checks the thread count under its own mutex.
    ensureThreads(pool, jobs);
    wakeIdle(pool, jobs);
}

void RefreshScan::openRoot() {
    closeRoot();
    if (entryCount <= 3 || rootLength > 4095) return;
    char dir[kPathBufferSize];
    if (rootLength) std::memcpy(dir, rootPath, rootLength);
    dir[rootLength] = '\0';
    rootFd = openDirectory(dir);
}

void RefreshScan::closeRoot() {
    if (rootFd >= 0) ::close(rootFd);
    rootFd = -1;
}

bool RefreshScan::stopped() const {
    return (token && isCancelled(*token)) || (pool && pool->stopping.load(std::memory_order_relaxed) != 0);
}

bool RefreshScan::runLane() {
    PathPrefix path;
    path.build(rootPath, rootLength);
    // The read buffer lives on the worker's stack (256 KiB), one per job.
    alignas(64) uint8_t block[kReadBlockSize];
    Examiner examiner{*this, path, block};
    const uint32_t n = entryCount;
    const uint8_t* given = givenStatsLength == size_t(n) * kGivenStatSize ? givenStats : nullptr;
    while (!stopped()) {
        uint32_t start = claim.fetch_add(chunk, std::memory_order_relaxed);
        if (start >= n) break;
        uint32_t previous = start == 0 ? 0 : load32(pathEnds + 4ull * (start - 1));
        if (previous > pathBytes) break;
        uint32_t stop = n - start < chunk ? n : start + chunk;
        for (uint32_t i = start; i < stop; i++) {
            // Each offset is read once and checked before use: the image may
            // be memory the caller can change.
            uint32_t end = load32(pathEnds + 4ull * i);
            if (end < previous || end > pathBytes) break;
            uint32_t length = end - previous;
            uint32_t from = previous;
            previous = end;
            uint8_t* entry = entries + kEntrySize * i;
            uint64_t state = load64(entry + kInode) >> 62;
            if (!freshImage && state == 1) continue;  // verified
            if (length > path.room) continue;
            char* at = path.buffer + path.prefixLength;
            if (length) std::memcpy(at, pathText + from, length);
            at[length] = '\0';
            examiner.length = length;
            bool done;
            if (freshImage || state == 0)
                done = examiner.examineNew(entry);
            else if (state == 2)
                done = examiner.examinePending(entry, given ? given + kGivenStatSize * size_t(i) : nullptr);
            else
                done = examiner.examineInvalid(entry);
            // Stopped during a read: the outer test ends the run.
            if (!done) break;
        }
    }
    // Everything this job wrote into the image is published by this
    // decrement; the last job sees every entry complete.
    return running.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace velmor

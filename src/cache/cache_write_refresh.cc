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

/// Opens an entry's file with the read-open rule: relative to the root
/// directory when it is open, else by its full path.
int openForReading(int dirFd, const char* relative, const char* full) {
    return dirFd >= 0 ? openForReadAt(dirFd, relative) : openForRead(full);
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

/// What one job does to one entry, by the entry's flags.
struct Examiner {
    const RefreshScan& scan;
    PathPrefix& path;
    uint8_t* block;

    const char* full() const { return path.buffer; }
    const char* relative() const { return path.buffer + path.prefixLength; }

    /// Not examined before: open, fstat, hash by the stat size.
    void examineNew(uint8_t* entry) {
        const uint64_t mark = scan.freshImage ? 0 : kFlagChanged;
        int fd = openForReading(scan.rootFd, relative(), full());
        if (fd < 0) {
            if (scan.freshImage) {
                std::memset(entry, 0, kEntrySize);
            } else {
                std::memset(entry + kMtime, 0, kEntrySize - kMtime);
                markChanged(entry);
            }
            return;
        }
        struct stat st;
        int rc;
        do {
            rc = ::fstat(fd, &st);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            std::memset(entry, 0, kEntrySize);
            store64(entry + kInode, mark);
            ::close(fd);
            return;
        }
        const StatFields f = fieldsOf(st);
        storeFields(entry, f, mark);
        if (f.size > kReadBlockSize) (void)::posix_fadvise(fd, 0, static_cast<off_t>(f.size), POSIX_FADV_SEQUENTIAL);
        const Hash128 hash = hashFileContents(fd, f.size, block);
        ::close(fd);
        storeHash(entry + kEntryHash, hash);
    }

    /// Opens and hashes the file to its end; zero when it cannot be opened.
    Hash128 rehash() {
        int fd = openForReading(scan.rootFd, relative(), full());
        if (fd < 0) return Hash128{};
        const Hash128 hash = hashFileToEnd(fd, block);
        ::close(fd);
        return hash;
    }

    void storeIfChanged(uint8_t* entry, const Hash128& hash) {
        if (hash == loadHash(entry + kEntryHash)) return;
        storeHash(entry + kEntryHash, hash);
        markChanged(entry);
    }

    /// Scheduled for a check: re-stat, and re-hash when the identity moved.
    void examinePending(uint8_t* entry) {
        struct stat st;
        if (statEntry(scan.rootFd, relative(), full(), &st) != 0) {
            std::memset(entry, 0, kEntrySize);
            store64(entry + kInode, kFlagChanged);
            return;
        }
        const StatFields old = {load64(entry + kInode) & kInoMask, load64(entry + kMtime), load64(entry + kCtime),
                                load64(entry + kSize)};
        const StatFields f = fieldsOf(st);
        storeFields(entry, f, 0);
        if (f.inode == old.inode && f.mtime == old.mtime && f.ctime == old.ctime && f.size == old.size) return;
        storeIfChanged(entry, rehash());
    }

    /// Missing or resized when it was opened: the stat fields and the flags
    /// stay, the hash is recomputed.
    void examineInvalid(uint8_t* entry) {
        storeIfChanged(entry, load64(entry + kSize) == 0 ? hashBytes(nullptr, 0) : rehash());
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
    int fd;
    do {
        fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    rootFd = fd;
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
    uint8_t block[kReadBlockSize];
    Examiner examiner{*this, path, block};
    const uint32_t n = entryCount;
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
            if (freshImage || state == 0)
                examiner.examineNew(entry);
            else if (state == 2)
                examiner.examinePending(entry);
            else
                examiner.examineInvalid(entry);
        }
    }
    // Everything this job wrote into the image is published by this
    // decrement; the last job sees every entry complete.
    return running.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

}  // namespace velmor

#include "cache_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "../runtime/posix_file.h"

namespace velmor {

namespace {

/// Sums the item lengths of one kind. False when there are more items than
/// the format can count or more than 128 MiB of them.
bool payloadTotal(PayloadList list, uint32_t& total) {
    total = 0;
    if (list.count > kMaxItems) return false;
    if (!list.items) return list.count == 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < list.count; i++) {
        sum += list.items[i].length;
        if (sum > kMaxSectionBytes) return false;
    }
    total = static_cast<uint32_t>(sum);
    return true;
}

void copyItem(uint8_t* to, const PayloadSpan& item) {
    if (item.length) std::memcpy(to, item.data, item.length);
}

}  // namespace

bool writeAllVectors(int fd, struct iovec* iov, int count) {
    int first = 0;
    while (first < count) {
        ssize_t written = ::writev(fd, iov + first, count - first);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) return false;
        // Skip the pieces written completely, then move into the first
        // partial one so that the next call starts at the first unwritten
        // byte.
        size_t left = static_cast<size_t>(written);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            first++;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

bool newFileName(const char* target, char* out, size_t capacity) {
    static constexpr char kSuffix[] = ".velmor-new";
    const size_t length = std::strlen(target);
    if (length + sizeof kSuffix > capacity) return false;
    std::memcpy(out, target, length);
    std::memcpy(out + length, kSuffix, sizeof kSuffix);
    return true;
}

namespace {

/// Writes the stored cache into a new file beside `target` and renames it
/// over `target`. `held` is the locked descriptor of the old cache. On
/// success the new file's descriptor, still locked, is in `*newFd` and its
/// stat in `*st`. Returns 0, or the errno of the call that failed (the new
/// file is then gone again).
int replaceFile(const char* target, int held, const struct iovec* pieces, int count, off_t total, int* newFd,
                struct stat* st) {
    char newPath[kPathCapacity];
    if (!newFileName(target, newPath, sizeof newPath)) return ENAMETOOLONG;
    struct stat old;
    if (fstatRetry(held, &old) != 0) return errno;

    // A file left by a writer that was killed is only ever an unfinished
    // copy: the lock this writer holds is the only one under which such a
    // file is made.
    if (::unlink(newPath) != 0 && errno != ENOENT) return errno;
    int fd;
    do {
        fd = ::open(newPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    int err = 0;
    auto fail = [&](int e) {
        err = e ? e : EIO;
        ::close(fd);
        ::unlink(newPath);
        return err;
    };
    // Locked before anyone can open it: whoever waited on the old file and
    // then finds this one under the cache's name waits here until the
    // write has finished.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    // The new cache keeps the old file's permissions.
    (void)::fchmod(fd, old.st_mode & 07777);
    // Reserving the space first lets a full disk show up before any byte
    // is written. File systems without the call are written all the same.
    if (total > 0) {
        int rc = ::posix_fallocate(fd, 0, total);
        if (rc != 0 && rc != EOPNOTSUPP && rc != EINVAL && rc != ENOSYS) return fail(rc);
    }
    struct iovec iov[3];
    for (int i = 0; i < count; i++) iov[i] = pieces[i];
    // The file is new: the bytes written are all it holds.
    if (!writeAllVectors(fd, iov, count)) return fail(errno);
    if (::rename(newPath, target) != 0) return fail(errno);
    // The rename may change the file's change time: its stat is taken now.
    if (fstatRetry(fd, st) != 0) std::memset(st, 0, sizeof *st);
    *newFd = fd;
    return 0;
}

}  // namespace

bool writeCacheFile(CacheHeader& header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                    size_t bodyLength, const char* cachePath, LockHolder& lock, Hash128& outHash, bool* outOfMemory,
                    int* outErr) {
    if (outErr) *outErr = 0;
    EncodedBody stored;
    if (!encodeBody(body, bodyLength, &stored)) {
        // Within the size limit, only the compression buffer can have failed.
        if (outOfMemory && bodyLength <= kMaxBodySize) *outOfMemory = true;
        if (outErr && bodyLength <= kMaxBodySize) *outErr = ENOMEM;
        lock.release();
        return false;
    }
    std::memcpy(header.magic, kCacheMagic, 3);
    header.bodyEncoding = stored.bodyEncoding;
    uint8_t headerBytes[kCacheHeaderSize];
    header.toBytes(headerBytes);

    int err = EBADF;
    const int fd = lock.fd;
    int newFd = -1;
    if (fd >= 0 && cachePath && cachePath[0] != '\0') {
        // A cache path that is a symbolic link stays one: the file it leads
        // to is the one replaced.
        char resolved[kPathCapacity];
        const char* target = cachePath;
        struct stat link;
        err = 0;
        if (::lstat(cachePath, &link) != 0) {
            err = errno;
        } else if (S_ISLNK(link.st_mode)) {
            if (::realpath(cachePath, resolved))
                target = resolved;
            else
                err = errno;
        }
        // Only the file this lock was won on may be replaced: a path that
        // names another file now is guarded by another lock, if any.
        if (err == 0 && !pathNamesFile(target, fd)) err = ESTALE;
        if (err == 0) {
            const off_t total = static_cast<off_t>(kCacheHeaderSize + sectionLength + stored.length);
            struct iovec iov[3];
            int count = 0;
            iov[count++] = {headerBytes, kCacheHeaderSize};
            if (sectionLength) iov[count++] = {const_cast<uint8_t*>(section), sectionLength};
            if (stored.length) iov[count++] = {const_cast<uint8_t*>(stored.data), stored.length};
            struct stat st;
            err = replaceFile(target, fd, iov, count, total, &newFd, &st);
            // A file written completely counts as written even when it
            // cannot be stat'ed; the zero hash makes the next open check its
            // paths again.
            if (err == 0) outHash = st.st_ino != 0 ? fileStatHash(st) : Hash128{};
        }
    }
    // The old file's lock goes first: its waiters then find the new file
    // under the cache's name, still locked until the descriptor below is
    // closed, and wait on it.
    lock.release();
    if (newFd >= 0) ::close(newFd);
    if (outErr) *outErr = err;
    return err == 0;
}

bool assembleCache(const uint8_t* image, const ImageLayout& layout, CacheHeader& header, PayloadList compressed,
                   PayloadList uncompressed, const char* cachePath, LockHolder& lock, Hash128& outHash,
                   bool* outOfMemory, int* outErr) {
    if (outErr) *outErr = 0;
    uint32_t compressedTotal = 0;
    uint32_t uncompressedTotal = 0;
    if (!payloadTotal(compressed, compressedTotal) || !payloadTotal(uncompressed, uncompressedTotal)) {
        lock.release();
        return false;
    }
    const uint32_t k = compressed.items ? compressed.count : 0;
    const uint32_t u = uncompressed.items ? uncompressed.count : 0;

    const size_t sectionLength = 4 * size_t(u) + uncompressedTotal;
    uint8_t* section = nullptr;
    if (sectionLength) {
        section = static_cast<uint8_t*>(std::malloc(sectionLength));
        if (!section) {
            if (outOfMemory) *outOfMemory = true;
            if (outErr) *outErr = ENOMEM;
            lock.release();
            return false;
        }
        uint8_t* data = section + 4 * size_t(u);
        uint32_t end = 0;
        for (uint32_t i = 0; i < u; i++) {
            copyItem(data + end, uncompressed.items[i]);
            end += static_cast<uint32_t>(uncompressed.items[i].length);
            store32(section + 4 * size_t(i), end);
        }
    }

    header.entryCount = layout.entryCount;
    header.pathBytes = layout.pathBytes;
    header.compressedCount = k;
    header.compressedBytes = compressedTotal;
    header.uncompressedCount = u;
    header.uncompressedBytes = uncompressedTotal;

    const uint32_t n = layout.entryCount;
    const size_t bodyLength = kBodyBytesPerEntry * n + layout.pathBytes + compressedTotal + 4 * size_t(k);
    if (bodyLength == 0) {
        bool ok =
            writeCacheFile(header, section, sectionLength, nullptr, 0, cachePath, lock, outHash, outOfMemory, outErr);
        std::free(section);
        return ok;
    }
    auto* body = static_cast<uint8_t*>(std::malloc(bodyLength));
    if (!body) {
        if (outOfMemory) *outOfMemory = true;
        if (outErr) *outErr = ENOMEM;
        std::free(section);
        lock.release();
        return false;
    }
    uint8_t* at = body;
    std::memcpy(at, image + layout.entries, kEntrySize * size_t(n));
    for (uint32_t i = 0; i < n; i++) {
        uint8_t* entry = at + kEntrySize * size_t(i);
        store64(entry, load64(entry) & kInoMask);
    }
    at += kEntrySize * size_t(n);
    uint32_t end = 0;
    for (uint32_t i = 0; i < k; i++) {
        end += static_cast<uint32_t>(compressed.items[i].length);
        store32(at, end);
        at += 4;
    }
    // Path ends and path text lie back to back in the image, behind the old
    // compressed-offsets table.
    const size_t pathsLength = 4 * size_t(n) + layout.pathBytes;
    std::memcpy(at, image + layout.pathEnds, pathsLength);
    at += pathsLength;
    for (uint32_t i = 0; i < k; i++) {
        copyItem(at, compressed.items[i]);
        at += compressed.items[i].length;
    }
    bool ok =
        writeCacheFile(header, section, sectionLength, body, bodyLength, cachePath, lock, outHash, outOfMemory, outErr);
    std::free(body);
    std::free(section);
    return ok;
}

bool writeImage(uint8_t* image, const CacheHeader& checked, const ImageLayout& layout, PayloadList compressed,
                PayloadList uncompressed, const char* cachePath, LockHolder& lock, Hash128& outHash, bool* outOfMemory,
                int* outErr) {
    if (outOfMemory) *outOfMemory = false;
    // The header that goes to the file is built from the checked copy, never
    // from the image's own bytes; the image receives the same bytes after.
    CacheHeader header = checked;
    bool ok;
    if (checked.compressedCount == 0 && checked.uncompressedCount == 0 && checked.uncompressedBytes == 0 &&
        compressed.count == 0 && uncompressed.count == 0) {
        // No payload sections: entries, path ends and path text lie
        // contiguously from offset 80, so the body goes out of the image
        // itself without a copy.
        header.compressedBytes = 0;
        const uint32_t n = layout.entryCount;
        uint8_t* entries = image + kCacheHeaderSize;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t* entry = entries + kEntrySize * size_t(i);
            store64(entry, load64(entry) & kInoMask);
        }
        const size_t bodyLength = kBodyBytesPerEntry * n + layout.pathBytes;
        ok = writeCacheFile(header, nullptr, 0, bodyLength ? entries : nullptr, bodyLength, cachePath, lock, outHash,
                            outOfMemory, outErr);
    } else {
        ok = assembleCache(image, layout, header, compressed, uncompressed, cachePath, lock, outHash, outOfMemory,
                           outErr);
    }
    header.toBytes(image);
    return ok;
}

}  // namespace velmor

#include "cache_writer.h"

#include <errno.h>
#include <fcntl.h>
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

bool writeCacheFile(CacheHeader& header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                    size_t bodyLength, LockHolder& lock, Hash128& outHash, bool* outOfMemory) {
    EncodedBody stored;
    if (!encodeBody(body, bodyLength, &stored)) {
        // Within the size limit, only the compression buffer can have failed.
        if (outOfMemory && bodyLength <= kMaxBodySize) *outOfMemory = true;
        lock.release();
        return false;
    }
    std::memcpy(header.magic, kCacheMagic, 3);
    header.bodyEncoding = stored.bodyEncoding;
    uint8_t headerBytes[kCacheHeaderSize];
    header.toBytes(headerBytes);

    bool ok = false;
    const int fd = lock.fd;
    if (fd >= 0) {
        const off_t total = static_cast<off_t>(kCacheHeaderSize + sectionLength + stored.length);
        // Reserving the space first lets a full disk show up before the
        // old contents are overwritten; the outcome is the write's.
        (void)::posix_fallocate(fd, 0, total);
        struct iovec iov[3];
        int count = 0;
        iov[count++] = {headerBytes, kCacheHeaderSize};
        if (sectionLength) iov[count++] = {const_cast<uint8_t*>(section), sectionLength};
        if (stored.length) iov[count++] = {const_cast<uint8_t*>(stored.data), stored.length};
        if (::lseek(fd, 0, SEEK_SET) == 0 && writeAllVectors(fd, iov, count)) {
            int rc;
            do {
                rc = ::ftruncate(fd, total);
            } while (rc != 0 && errno == EINTR);
            if (rc == 0) {
                ok = true;
                struct stat st;
                rc = fstatRetry(fd, &st);
                // A file written completely counts as written even when it
                // cannot be stat'ed; the zero hash makes the next open check
                // its paths again.
                outHash = rc == 0 ? fileStatHash(st) : Hash128{};
            }
        }
    }
    // Closing the descriptor gives the lock back, after success and failure.
    lock.release();
    return ok;
}

bool assembleCache(const uint8_t* image, const ImageLayout& layout, CacheHeader& header, PayloadList compressed,
                   PayloadList uncompressed, LockHolder& lock, Hash128& outHash, bool* outOfMemory) {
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
        bool ok = writeCacheFile(header, section, sectionLength, nullptr, 0, lock, outHash, outOfMemory);
        std::free(section);
        return ok;
    }
    auto* body = static_cast<uint8_t*>(std::malloc(bodyLength));
    if (!body) {
        if (outOfMemory) *outOfMemory = true;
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
    bool ok = writeCacheFile(header, section, sectionLength, body, bodyLength, lock, outHash, outOfMemory);
    std::free(body);
    std::free(section);
    return ok;
}

bool writeImage(uint8_t* image, const CacheHeader& checked, const ImageLayout& layout, PayloadList compressed,
                PayloadList uncompressed, LockHolder& lock, Hash128& outHash, bool* outOfMemory) {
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
        ok = writeCacheFile(header, nullptr, 0, bodyLength ? entries : nullptr, bodyLength, lock, outHash, outOfMemory);
    } else {
        ok = assembleCache(image, layout, header, compressed, uncompressed, lock, outHash, outOfMemory);
    }
    header.toBytes(image);
    return ok;
}

}  // namespace velmor

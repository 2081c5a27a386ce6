// The cache writer: turns an image whose entries are up to date, plus the
// payload items of a write call, into the cache file on disk. The new file
// is written beside the cache and renamed over it while the lock is held,
// so a reader finds the old cache or the new one, never a mix. Plain C++
// over bytes: no Node-API.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "cache_format.h"
#include "cache_lock.h"

namespace velmor {

/// One payload item: the bytes of a typed array the write call pinned.
struct PayloadSpan {
    const uint8_t* data;
    size_t length;
};

/// The payload items of one kind ("compressed" or "uncompressed").
struct PayloadList {
    const PayloadSpan* items = nullptr;
    uint32_t count = 0;
};

/// Writes the whole vector to `fd`, calling writev again after short writes
/// from the first unwritten byte. EINTR repeats; a return of 0 or any other
/// error fails. The vector's pieces are advanced in place.
bool writeAllVectors(int fd, struct iovec* iov, int count);

/// Writes an image as the cache file. `header` and `layout` are the image's
/// header and layout as checkImage read them once; nothing is read from the
/// image's header again, and nothing outside layout.imageLength bytes of the
/// image is touched. With no payload sections in the image and no items
/// passed, the body is written straight from the image (after clearing the
/// entries' flag bits there); otherwise it is assembled, and the items
/// replace the image's own payload sections. The header written (also
/// stored back into the image) carries the new counts. `cachePath` is the
/// path the lock was taken through (see writeCacheFile). The lock is
/// released on every path. On success `outHash` is the new file's
/// fileStatHash (zero when it could not be stat'ed afterwards). Returns
/// false when the cache was not replaced (the old file is then untouched);
/// `*outOfMemory` (when given) then tells whether an allocation was the
/// cause, and `*outErr` (when given) is the errno of the call that failed,
/// 0 for a failure that is no system call's.
bool writeImage(uint8_t* image, const CacheHeader& header, const ImageLayout& layout, PayloadList compressed,
                PayloadList uncompressed, const char* cachePath, LockHolder& lock, Hash128& outHash,
                bool* outOfMemory = nullptr, int* outErr = nullptr);

/// Builds a new uncompressed section and body from the image's entries
/// (flag bits cleared), path ends and path text and from the payload items,
/// stores the new counts in `header`, and calls writeCacheFile. More than
/// 1,048,576 items or more than 128 MiB of one kind, or a failed
/// allocation, release the lock and return false.
bool assembleCache(const uint8_t* image, const ImageLayout& layout, CacheHeader& header, PayloadList compressed,
                   PayloadList uncompressed, const char* cachePath, LockHolder& lock, Hash128& outHash,
                   bool* outOfMemory = nullptr, int* outErr = nullptr);

/// The name of the file a write prepares beside the cache file `target`:
/// `target` followed by ".velmor-new", NUL-terminated in `out` (of
/// `capacity` bytes). Returns false, writing nothing, when it does not fit.
bool newFileName(const char* target, char* out, size_t capacity);

/// Encodes `body` (raw at 17 bytes or less, or when LZ4 cannot make it at
/// least 17 bytes smaller), sets the magic and body encoding in `header`,
/// and replaces the cache file: header, section and stored body go with
/// one writev (after one posix_fallocate, so that a full disk shows up
/// before any byte is written) into a new file beside the cache, which is
/// locked before anyone can open it, and that file is renamed over the
/// cache. `cachePath` is the path the lock on `lock.fd` was taken through;
/// when it is a symbolic link its target is replaced and the link stays.
/// The path must still name the locked file, else nothing is written
/// (ESTALE). The new file's stat record is hashed after the rename. A body
/// above 512 MiB, a descriptor of -1, or any failed call return false and
/// leave the old cache as it was (a new file already made is removed).
/// Gives both locks back (closes the descriptors) on every path.
bool writeCacheFile(CacheHeader& header, const uint8_t* section, size_t sectionLength, const uint8_t* body,
                    size_t bodyLength, const char* cachePath, LockHolder& lock, Hash128& outHash,
                    bool* outOfMemory = nullptr, int* outErr = nullptr);

}  // namespace velmor

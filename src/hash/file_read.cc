#include "file_read.h"

#include <errno.h>
#include <fcntl.h>

#include "digest128.h"

namespace velmor {

namespace {

// A failed readFull: errno is still that of the read (or poll) that failed.
FileStatus fromRead(ReadStatus status, FileFailure* failure) {
    if (status == ReadStatus::stopped) return FileStatus::stopped;
    if (failure) *failure = FileFailure{errno, "read"};
    return FileStatus::readError;
}

}  // namespace

FileStatus hashOpenFile(const FileSource& source, uint8_t* buffer, uint64_t sizeCap, XXH128_hash_t* out,
                        FileFailure* failure) {
    size_t first = sizeCap < kReadBlockSize ? static_cast<size_t>(sizeCap) : kReadBlockSize;
    size_t got = 0;
    ReadStatus status = readFull(source, buffer, first, &got);
    if (status != ReadStatus::ok) return fromRead(status, failure);
    // A short first block is the whole file (or all that sizeCap allows).
    if (got < kReadBlockSize || sizeCap <= kReadBlockSize) {
        *out = hash128(buffer, got);
        return FileStatus::ok;
    }
    if (!source.pollable) posix_fadvise(source.fd, kReadBlockSize, 0, POSIX_FADV_SEQUENTIAL);
    XXH3_state_t state;
    XXH3_INITSTATE(&state);
    XXH3_128bits_reset(&state);
    update128(&state, buffer, kReadBlockSize);
    for (;;) {
        status = readFull(source, buffer, kReadBlockSize, &got);
        if (status != ReadStatus::ok) return fromRead(status, failure);
        if (got > 0) update128(&state, buffer, got);
        if (got < kReadBlockSize) break;
    }
    *out = XXH3_128bits_digest(&state);
    return FileStatus::ok;
}

FileStatus openRegularFile(const char* path, size_t length, int* fd, FileFailure* failure) {
    struct stat st;
    *fd = openRegular(path, length, &st);
    if (*fd >= 0) return FileStatus::ok;
    FileFailure what;
    FileStatus status = FileStatus::cannotOpen;
    if (*fd == kNotRegularFile) {
        // No call failed; a directory gets the errno its read would give.
        what.err = S_ISDIR(st.st_mode) ? EISDIR : 0;
        status = FileStatus::notRegular;
    } else {
        what = FileFailure{errno, "open"};
    }
    if (failure) *failure = what;
    return status;
}

FileStatus digestRegularFile(const char* path, size_t length, const StopCheck& stop, uint8_t* buffer, uint8_t* digest,
                             FileFailure* failure) {
    int fd = -1;
    FileStatus status = openRegularFile(path, length, &fd, failure);
    if (status != FileStatus::ok) return status;
    FileSource source{fd, false, stop};
    XXH128_hash_t hash;
    status = hashOpenFile(source, buffer, kToEnd, &hash, failure);
    closeFile(fd);
    if (status == FileStatus::ok) writeDigest128(digest, hash);
    return status;
}

FileStatus addOpenFile(const FileSource& source, XXH3_state_t* state, uint8_t* buffer, bool fadvise,
                       FileFailure* failure) {
    bool first = true;
    for (;;) {
        size_t got = 0;
        ReadStatus status = readFull(source, buffer, kReadBlockSize, &got);
        // Taken before the update, which leaves errno alone but is not
        // promised to.
        int err = errno;
        // Bytes before a failure were read; they go in so that the caller's
        // restore rule is the only one.
        if (got > 0) update128(state, buffer, got);
        if (status != ReadStatus::ok) {
            errno = err;
            return fromRead(status, failure);
        }
        // A full first block means a file worth reading ahead.
        if (first && fadvise && !source.pollable && got == kReadBlockSize)
            posix_fadvise(source.fd, kReadBlockSize, 0, POSIX_FADV_SEQUENTIAL);
        first = false;
        if (got < kReadBlockSize) return FileStatus::ok;
    }
}

}  // namespace velmor

/*
 * Reads open files block by block into the caller's buffer and feeds XXH3-128, either for a single
 * digest or into a running stream state. A block shorter than kReadBlockSize marks the end of the
 * file, and a failed read ends the work as stopped or readError.
 */
#include "file_read.h"

#include <fcntl.h>

#include "digest128.h"

namespace velmor {

namespace {

FileStatus fromRead(ReadStatus status) {
    return status == ReadStatus::stopped ? FileStatus::stopped : FileStatus::readError;
}

}  // namespace

FileStatus hashOpenFile(const FileSource& source, uint8_t* buffer, uint64_t sizeCap, XXH128_hash_t* out) {
    // The cap bounds this first read only; when it exceeds one block, the loop below reads to the
    // end.
    size_t first = sizeCap < kReadBlockSize ? static_cast<size_t>(sizeCap) : kReadBlockSize;
    size_t got = 0;
    ReadStatus status = readFull(source, buffer, first, &got);
    if (status != ReadStatus::ok) return fromRead(status);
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
        if (status != ReadStatus::ok) return fromRead(status);
        if (got > 0) update128(&state, buffer, got);
        // A file of exactly two blocks ends here on a third read of 0 bytes.
        if (got < kReadBlockSize) break;
    }
    *out = XXH3_128bits_digest(&state);
    return FileStatus::ok;
}

FileStatus digestRegularFile(const char* path, size_t length, const StopCheck& stop, uint8_t* buffer, uint8_t* digest) {
    int fd = openRegular(path, length);
    if (fd == kNotRegularFile) return FileStatus::readError;
    if (fd < 0) return FileStatus::cannotOpen;
    FileSource source{fd, false, stop};
    XXH128_hash_t hash;
    FileStatus status = hashOpenFile(source, buffer, kToEnd, &hash);
    closeFile(fd);
    // On failure the caller's digest bytes stay as they were.
    if (status == FileStatus::ok) writeDigest128(digest, hash);
    return status;
}

// Neither resets nor finalises the state, so files can be added one after another. After a failure
// the state may hold part of the file, so a caller that needs the earlier state must have copied
// it.
FileStatus addOpenFile(const FileSource& source, XXH3_state_t* state, uint8_t* buffer, bool fadvise) {
    bool first = true;
    for (;;) {
        size_t got = 0;
        ReadStatus status = readFull(source, buffer, kReadBlockSize, &got);
        // Bytes before a failure were read; they go in so that the caller's
        // restore rule is the only one.
        if (got > 0) update128(state, buffer, got);
        if (status != ReadStatus::ok) return fromRead(status);
        // A full first block means a file worth reading ahead.
        if (first && fadvise && !source.pollable && got == kReadBlockSize)
            posix_fadvise(source.fd, kReadBlockSize, 0, POSIX_FADV_SEQUENTIAL);
        first = false;
        if (got < kReadBlockSize) return FileStatus::ok;
    }
}

}  // namespace velmor

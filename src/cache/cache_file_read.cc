/*
 * Stats, opens and hashes listed files; both public hashing functions go through hashOpen and
 * differ only in the byte cap they pass.
 */
#include "cache_file_read.h"

#include <fcntl.h>

namespace velmor {

namespace {

FileHashResult hashOpen(int fd, uint64_t sizeCap, uint8_t* buffer, const StopCheck& stop) {
    FileSource source;
    source.fd = fd;
    source.stop = stop;
    XXH128_hash_t h;
    FileHashResult r;
    switch (hashOpenFile(source, buffer, sizeCap, &h)) {
        case FileStatus::ok:
            r.hash = Hash128{h.low64, h.high64};
            break;
        case FileStatus::stopped:
            r.stopped = true;
            break;
        // Any other status leaves `r` as constructed: a zero hash with `stopped` false, which
        // callers read as an unreadable file.
        default:
            break;
    }
    return r;
}

}  // namespace

int statEntry(int dirFd, const char* relative, const char* full, struct stat* st) {
    return dirFd >= 0 ? statRetry(dirFd, relative, st) : statRetry(AT_FDCWD, full, st);
}

int openRegularEntry(int dirFd, const EntryPath& path, struct stat* st, bool* opened) {
    int fd = dirFd >= 0 ? openRegularAt(dirFd, path.relative, path.relativeLength, st)
                        : openRegularAt(AT_FDCWD, path.full, path.fullLength, st);
    // kNotRegularFile means the open and fstat worked but the type was refused, so `*opened` is
    // true although the function returns -1.
    if (opened) *opened = fd >= 0 || fd == kNotRegularFile;
    return fd >= 0 ? fd : -1;
}

FileHashResult hashFileContents(int fd, uint64_t statSize, uint8_t* buffer, const StopCheck& stop) {
    return hashOpen(fd, statSize <= kReadBlockSize ? statSize : kToEnd, buffer, stop);
}

FileHashResult hashFileToEnd(int fd, uint8_t* buffer, const StopCheck& stop) {
    return hashOpen(fd, kToEnd, buffer, stop);
}

}  // namespace velmor

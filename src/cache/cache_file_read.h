// Hashing the files a cache lists, over the runtime's file access and the
// module's one file hasher: regular files only, a stop check once per
// block. Plain POSIX, usable from any pool thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "../hash/file_read.h"
#include "../runtime/posix_file.h"
#include "cache_format.h"

namespace velmor {

/// stat of a listed file: relative to the open root directory when `dirFd`
/// is 0 or more, else by its full path; EINTR is repeated. Returns 0 or -1.
int statEntry(int dirFd, const char* relative, const char* full, struct stat* st);

/// Where a listed file is: its path relative to the root directory and its
/// full path (both NUL-terminated at their lengths, the relative one a tail
/// of the full one).
struct EntryPath {
    const char* full;
    size_t fullLength;
    const char* relative;
    size_t relativeLength;
};

/// Opens a listed file for hashing (relative to `dirFd` when it is 0 or
/// more, else by its full path), with the read-open rule and without
/// blocking in open, and keeps it only when it is a regular file: a device,
/// a FIFO or a socket never ends or may block in read, so it counts as
/// unreadable. Returns the descriptor with `*st` filled, or -1; `*opened`
/// (when given) tells whether something was opened and fstat'ed, so that
/// `*st` describes it even when it was refused for not being a regular file.
int openRegularEntry(int dirFd, const EntryPath& path, struct stat* st, bool* opened = nullptr);

/// The outcome of hashing a file: the hash (zero when the file was not
/// readable), or `stopped` when the stop check ended the read first (the
/// hash is then meaningless and must not be recorded).
struct FileHashResult {
    Hash128 hash;
    bool stopped = false;
};

/// Hashes a regular file whose stat size is `statSize`, reading through
/// `buffer` (kReadBlockSize bytes, 64-byte aligned):
/// - up to 131,072 bytes: reads until statSize bytes are in and hashes them
///   in one shot; an early end of file hashes what was read. A file that
///   grew after its stat is hashed over its first statSize bytes only.
/// - larger: reads the file to its present end.
/// A read error, at any point, gives the zero hash (the file was not
/// readable): a hash of the bytes before the error would pass for the
/// file's contents.
FileHashResult hashFileContents(int fd, uint64_t statSize, uint8_t* buffer, const StopCheck& stop);

/// Hashes a regular file to its present end whatever its size. A read error
/// gives the zero hash.
FileHashResult hashFileToEnd(int fd, uint8_t* buffer, const StopCheck& stop);

}  // namespace velmor

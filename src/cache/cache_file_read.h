// Hashing the files a cache lists: opening them (regular files only), and
// the two ways of hashing a file's contents through one 128 KiB buffer,
// with a stop test before every block. Plain POSIX, usable from any pool
// thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "../hash/file_read.h"
#include "cache_format.h"

namespace velmor {

/// stat of a listed file: relative to the open root directory when `dirFd`
/// is 0 or more, else by its full path; EINTR is repeated. Returns 0 or -1.
int statEntry(int dirFd, const char* relative, const char* full, struct stat* st);

/// Opens a listed file for hashing with the read-open rule (relative to
/// `dirFd` when it is 0 or more, else by `full`), without blocking in open
/// (a FIFO with no writer would wait there for ever), and keeps it only
/// when fstat says it is a regular file: a device, a FIFO or a socket never
/// ends or may block in read, so it counts as unreadable. Returns the
/// descriptor with `*st` filled, or -1; `*opened` (when given) tells whether
/// something was opened and fstat'ed, so that `*st` describes it even when
/// it was refused for not being a regular file.
int openRegularEntry(int dirFd, const char* relative, const char* full, struct stat* st, bool* opened = nullptr);

/// Asked before every block of a long read: true when the work must stop
/// (the task was cancelled or the environment is shutting down).
struct ReadStop {
    bool (*test)(const void* context) = nullptr;
    const void* context = nullptr;
    bool operator()() const { return test && test(context); }
};

/// The outcome of hashing a file: the hash (zero when the file was not
/// readable), or `stopped` when the stop test ended the read first (the
/// hash is then meaningless and must not be recorded).
struct FileHashResult {
    Hash128 hash;
    bool stopped = false;
};

/// Hashes a file whose stat size is `statSize`, reading through `buffer`
/// (kReadBlockSize bytes):
/// - up to 131,072 bytes: reads until statSize bytes are in and hashes them
///   in one shot; an early end of file hashes what was read. A file that
///   grew after its stat is hashed over its first statSize bytes only.
/// - larger: fills the buffer (an early end as above), then streams the rest
///   of the file to its present end.
/// A read error, at any point, gives the zero hash (the file was not
/// readable): a hash of the bytes before the error would pass for the
/// file's contents. Never reads more than kReadBlockSize bytes into `buffer`.
FileHashResult hashFileContents(int fd, uint64_t statSize, uint8_t* buffer, const ReadStop& stop);

/// Hashes a file to its present end whatever its size: fills the buffer
/// until full or end of file (one shot), a full buffer continues as a
/// stream. A read error gives the zero hash.
FileHashResult hashFileToEnd(int fd, uint8_t* buffer, const ReadStop& stop);

}  // namespace velmor

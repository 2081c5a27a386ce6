// Hashing the files a cache lists: the two ways of hashing a file's contents
// through one 128 KiB buffer. Files are opened with the read-open rule of
// file_read.h. Plain POSIX, usable from any pool thread.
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
Hash128 hashFileContents(int fd, uint64_t statSize, uint8_t* buffer);

/// Hashes a file to its present end whatever its size: fills the buffer
/// until full or end of file (one shot), a full buffer continues as a
/// stream. A read error gives the zero hash.
Hash128 hashFileToEnd(int fd, uint8_t* buffer);

}  // namespace velmor

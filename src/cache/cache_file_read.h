// Reading and hashing the files a cache lists: the read-open rule and the
// two ways of hashing a file's contents through one 128 KiB buffer. Plain
// POSIX, usable from any pool thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache_format.h"

namespace velmor {

/// Size of the read buffer a scan job keeps on its stack.
constexpr size_t kReadBlockSize = 131072;

/// Opens `path` for reading with the read-open rule: O_RDONLY | O_CLOEXEC |
/// O_NOATIME, once more without O_NOATIME when that fails with EPERM (files
/// the caller does not own), each attempt repeated on EINTR. `dirFd` is a
/// directory descriptor for a relative path, or AT_FDCWD. Returns the
/// descriptor or -1.
int openForRead(int dirFd, const char* path);

/// Hashes a file whose stat size is `statSize`, reading through `buffer`
/// (kReadBlockSize bytes):
/// - up to 131,072 bytes: reads until statSize bytes are in and hashes them
///   in one shot; an early end of file hashes what was read; a read error
///   hashes what was read, or gives zero when nothing was read. A file that
///   grew after its stat is hashed over its first statSize bytes only.
/// - larger: fills the buffer (an early end or error as above), then streams
///   the rest of the file to its present end; an error while streaming
///   gives zero.
/// Never reads more than kReadBlockSize bytes into `buffer` at once.
Hash128 hashFileContents(int fd, uint64_t statSize, uint8_t* buffer);

/// Hashes a file to its present end whatever its size: fills the buffer
/// until full or end of file (one shot), a full buffer continues as a
/// stream. A read error hashes what was read, or gives zero when nothing
/// was read; an error while streaming gives zero.
Hash128 hashFileToEnd(int fd, uint8_t* buffer);

}  // namespace velmor

// Reading files for the digest functions: the read-open rule, reads that
// retry on EINTR, and whole-file digests over a caller's 128 KiB buffer.
// Plain C++: no Node-API here, so the pool threads can call everything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "xxh.h"

namespace velmor {

/// Files are read in blocks of this many bytes; files shorter than one block
/// are hashed with a single one-shot call.
constexpr size_t kReadBlockSize = 131072;

/// Longest path, with its NUL, that the kernel accepts.
constexpr size_t kPathCapacity = 4096;

/// Opens `path` with O_RDONLY | O_CLOEXEC | O_NOATIME, and again without
/// O_NOATIME when that fails with EPERM (files of other users); EINTR is
/// retried. Returns the descriptor, or -1.
int openForRead(const char* path);

/// openForRead for `path` relative to the directory `dirFd` (or AT_FDCWD).
int openForReadAt(int dirFd, const char* path);

/// openForRead for a path of `length` bytes that may hold a NUL byte. Such a
/// path names no file (the system would see only its part before the NUL,
/// another file), so it is refused with -1 without opening anything.
int openForRead(const char* path, size_t length);

/// read(2), repeated while it fails with EINTR. Returns the count, 0 at end
/// of file, or -1 on any other error.
ssize_t readRetry(int fd, void* buffer, size_t length);

/// Closes a descriptor (none when fd is negative); EINTR is not retried,
/// since Linux has released the descriptor by then.
void closeFile(int fd);

enum class FileStatus { ok, cannotOpen, readError };

/// Reads the open file `fd` to its end and writes the Digest128 of its whole
/// contents to `digest`. `buffer` holds kReadBlockSize bytes, 64-byte
/// aligned. Files shorter than one block take one one-shot hash; longer ones
/// are streamed with read-ahead advised from the second block. Any read
/// failure, also after some bytes, is readError and leaves `digest` alone.
FileStatus digestOpenFile(int fd, uint8_t* buffer, uint8_t* digest);

/// Opens `path` (`length` bytes) with openForRead, digests it as
/// digestOpenFile does and closes it. `digest` is written only when the
/// result is ok.
FileStatus digestPath(const char* path, size_t length, uint8_t* buffer, uint8_t* digest);

/// Adds the contents of the open file `fd`, to its end, to `state`, reading
/// through `buffer` (kReadBlockSize bytes). `fadvise` asks for sequential
/// read-ahead once the first full block arrived. On readError the bytes read
/// before the failure have been added.
FileStatus addOpenFile(int fd, XXH3_state_t* state, uint8_t* buffer, bool fadvise);

}  // namespace velmor

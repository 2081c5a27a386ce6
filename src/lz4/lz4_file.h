// File-backed LZ4 steps: read a whole file and compress it, and replace a
// file's contents with decompressed bytes. Plain POSIX, no Node-API; both run
// on pool threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lz4_block.h"

namespace velmor {

enum class FileCompressStatus {
    ok,
    openFailed,
    statFailed,
    tooLarge,
    outOfMemoryFile,
    readError,
    outOfMemoryOutput,
    compressionFailed,
};

/// Reads the whole file at `path` (opened read-only, close-on-exec, without
/// touching its access time where allowed) into one block sized by fstat and
/// compresses it with acceleration 1 (see compressToNewBlock). Files above
/// `maxSize` bytes are refused. On ok, `*out` owns the compressed block and
/// `*uncompressedSize` is the file size; an empty file gives ok with an
/// empty block and a size of 0. A read that stops before the size fstat
/// reported is a read error, never a result over part of the file. Never
/// writes to the file; always closes its descriptor.
FileCompressStatus readAndCompressFile(const std::string& path, size_t maxSize, OutputBlock* out,
                                       size_t* uncompressedSize);

enum class FileWriteStatus { ok, openFailed, truncateFailed, writeError };

/// Opens `path` read-write, creating it and its missing parent directories,
/// truncates it and writes the `size` bytes at `data`. The descriptor, when
/// one was opened, is left in `*fd` for the caller to close (also on
/// failure), so a task can settle before the close. An empty path or one
/// holding a NUL byte is an open failure without any system call. After a
/// write error the file may hold a prefix of the data.
FileWriteStatus replaceFileContents(const std::string& path, const uint8_t* data, size_t size, int* fd);

}  // namespace velmor

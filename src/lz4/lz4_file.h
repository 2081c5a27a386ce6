// File-backed LZ4 steps: read a whole file and compress it, and replace a
// file with decompressed bytes. Plain POSIX, no Node-API; both run on pool
// threads.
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
    /// A FIFO, socket or device: only regular files (and directories, whose
    /// read fails) are read.
    notRegularFile,
    tooLarge,
    outOfMemoryFile,
    readError,
    outOfMemoryOutput,
    compressionFailed,
};

/// What failed in a file step: the errno of the system call that failed
/// (0 when none did) and that call's name ("open", "read", ...; null when
/// none).
struct FileFailure {
    int err = 0;
    const char* syscall = nullptr;
};

/// Reads the whole file at `path` (opened read-only, close-on-exec, without
/// touching its access time where allowed) to its end of file and
/// compresses it with acceleration 1 (see compressToNewBlock). The size
/// fstat reports only sizes the first read: a file whose size reads 0 but
/// has content (a file of /proc or sysfs, a FUSE file), one that ends
/// earlier and one that grows while it is read all give the bytes the reads
/// returned, as a plain read to end of file does. Only regular files are
/// read: a FIFO, socket or device is notRegularFile without a read, so no
/// call waits on a pipe. More than `maxSize` bytes are tooLarge. On ok,
/// `*out` owns the compressed block and `*uncompressedSize` is the count of
/// bytes read; an empty file gives ok with an empty block and a size of 0.
/// A failed system call fills `*failure`. Never writes to the file; always
/// closes its descriptor.
FileCompressStatus readAndCompressFile(const std::string& path, size_t maxSize, OutputBlock* out,
                                       size_t* uncompressedSize, FileFailure* failure);

enum class FileWriteStatus {
    ok,
    /// The target, a directory for it or the temporary file could not be
    /// opened or made.
    openFailed,
    /// The target exists and is neither a regular file nor a directory.
    notRegularFile,
    writeError,
    /// The temporary file could not be renamed over the target.
    renameFailed,
};

/// Replaces the file at `path` with the `size` bytes at `data`, whole or not
/// at all: the bytes go to a new temporary file in the target's directory,
/// which is renamed over the target once they are all written, so the path
/// names the old file or the new one, never a mix. A missing target is
/// created (with the missing directories above it when the path has a
/// slash after its first character); an existing one gives the new file
/// its permission bits. A path that is a symbolic link keeps the link: the
/// file it leads to is the one replaced. On any failure the temporary file
/// is removed and `*failure` holds the errno and the call that failed (an
/// empty path or one holding a NUL byte: ENOENT, one of 4096 bytes or more:
/// ENAMETOOLONG, both without a system call). Never writes to the target
/// itself.
FileWriteStatus replaceFile(const std::string& path, const uint8_t* data, size_t size, FileFailure* failure);

}  // namespace velmor

// Hashing files: the one file hasher of the module, over the runtime's
// POSIX file access. Every file digest, the multi-file digests and the
// cache's entry hashes read through it, with one error policy: a read that
// fails, also after some bytes, is a failure and never a digest of the bytes
// so far; a stop (cancellation or teardown) ends the read at the next block.
// Plain C++: no Node-API here, so the pool threads can call everything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../runtime/posix_file.h"
#include "xxh.h"

namespace velmor {

enum class FileStatus {
    ok,
    /// The file could not be opened (or the path names no file).
    cannotOpen,
    /// A read failed, or the file is not a regular file where only regular
    /// files are read.
    readError,
    /// The stop check fired; the result is incomplete.
    stopped,
};

/// Passed as `sizeCap` to read a file to its end.
constexpr uint64_t kToEnd = UINT64_MAX;

/// XXH3-128 (seed 0) of the file open in `source`, into `*out`. `buffer`
/// holds kReadBlockSize bytes, 64-byte aligned. With `sizeCap` of at most
/// kReadBlockSize, reads at most that many bytes (a file that grew since its
/// stat is hashed over its first sizeCap bytes; an early end of file hashes
/// what was read). Otherwise reads to the present end of file: a file that
/// ends within the first block takes one one-shot hash, a longer one is
/// streamed, with sequential read-ahead advised from the second block for a
/// regular file. The stop check is consulted once per block. Returns ok, or
/// readError or stopped with `*out` untouched. Never writes past
/// kReadBlockSize bytes of `buffer`; never closes the descriptor.
FileStatus hashOpenFile(const FileSource& source, uint8_t* buffer, uint64_t sizeCap, XXH128_hash_t* out);

/// Opens the regular file `path` (`length` bytes, see openRegular), hashes
/// it to its end with hashOpenFile and closes it, writing the Digest128 to
/// `digest` only when the result is ok. Anything but a regular file (a
/// directory, FIFO or device) is readError without a single read, so no
/// list of files can make a task wait on a pipe or read a device forever.
FileStatus digestRegularFile(const char* path, size_t length, const StopCheck& stop, uint8_t* buffer, uint8_t* digest);

/// Adds the contents of the file open in `source`, to its end, to `state`,
/// reading through `buffer` (kReadBlockSize bytes). `fadvise` asks for
/// sequential read-ahead once a first full block arrived from a regular
/// file. The stop check is consulted once per block. On readError and
/// stopped the bytes read before have been added; callers that must not
/// keep a part of a file restore a copy of the state.
FileStatus addOpenFile(const FileSource& source, XXH3_state_t* state, uint8_t* buffer, bool fadvise);

}  // namespace velmor

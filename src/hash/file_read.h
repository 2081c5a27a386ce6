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
    /// A read failed.
    readError,
    /// The file is not a regular file where only regular files are read.
    notRegular,
    /// The stop check fired; the result is incomplete.
    stopped,
};

/// What went wrong with one file, as the functions below report it: the
/// errno of the call that failed, taken where it failed, and that call's
/// name; or, for a file refused because it is not a regular file, EISDIR
/// for a directory (what its read would give) and 0 for anything else.
struct FileFailure {
    int err = 0;
    /// "open" (also for an fstat right after the open) or "read"; null
    /// when no call failed.
    const char* syscall = nullptr;
};

/// The stable code of a file refused for not being a regular file (a
/// FIFO, socket or device), which no errno describes.
inline constexpr char kNotRegularFileCode[] = "ERR_VELMOR_NOT_REGULAR_FILE";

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
/// readError (with `*failure` set, when not null) or stopped with `*out`
/// untouched. Never writes past kReadBlockSize bytes of `buffer`; never
/// closes the descriptor.
FileStatus hashOpenFile(const FileSource& source, uint8_t* buffer, uint64_t sizeCap, XXH128_hash_t* out,
                        FileFailure* failure = nullptr);

/// Opens the regular file `path` (`length` bytes, see openRegular), hashes
/// it to its end with hashOpenFile and closes it, writing the Digest128 to
/// `digest` only when the result is ok. Anything but a regular file (a
/// directory, FIFO or device) is notRegular without a single read, so no
/// list of files can make a task wait on a pipe or read a device forever.
/// Any failure but a stop is described in `*failure` (when not null).
FileStatus digestRegularFile(const char* path, size_t length, const StopCheck& stop, uint8_t* buffer, uint8_t* digest,
                             FileFailure* failure = nullptr);

/// Opens `path` (`length` bytes) as openRegular does, giving the failure as
/// a status: the descriptor in `*fd` with ok, else cannotOpen or notRegular
/// with `*failure` set (when not null) and nothing left open.
FileStatus openRegularFile(const char* path, size_t length, int* fd, FileFailure* failure = nullptr);

/// Adds the contents of the file open in `source`, to its end, to `state`,
/// reading through `buffer` (kReadBlockSize bytes). `fadvise` asks for
/// sequential read-ahead once a first full block arrived from a regular
/// file. The stop check is consulted once per block. On readError (with
/// `*failure` set, when not null) and stopped the bytes read before have
/// been added; callers that must not keep a part of a file restore a copy
/// of the state.
FileStatus addOpenFile(const FileSource& source, XXH3_state_t* state, uint8_t* buffer, bool fadvise,
                       FileFailure* failure = nullptr);

}  // namespace velmor

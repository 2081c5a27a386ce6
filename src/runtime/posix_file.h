// POSIX file access shared by every subsystem: the read-open rule, the
// regular-file check, system calls repeated on EINTR, reads that fill a
// buffer, and the stop check that long reads consult once per block so that
// cancellation and teardown never wait on a file. Plain C++: no Node-API
// here, so pool threads can call everything.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "teardown_registry.h"

namespace velmor {

/// Files are read in blocks of this many bytes.
constexpr size_t kReadBlockSize = 131072;

/// Longest path, with its NUL, that the kernel accepts.
constexpr size_t kPathCapacity = 4096;

/// Returned by the regular-file openers for a file that opened but is not a
/// regular file (a directory, FIFO, socket or device); it was closed again.
constexpr int kNotRegularFile = -2;

/// What a long read asks before each block: whether its pool is stopping
/// (teardown) or its task was cancelled. Either pointer may be null.
struct StopCheck {
    const std::atomic<uint32_t>* poolStopping = nullptr;
    const CancelToken* token = nullptr;

    /// True when the pool is stopping or the token is cancelled. Any thread.
    bool stopped() const {
        return (poolStopping && poolStopping->load(std::memory_order_relaxed) != 0) || (token && isCancelled(*token));
    }
};

/// Opens the NUL-terminated `path` with O_RDONLY | O_CLOEXEC | O_NOATIME,
/// and again without O_NOATIME when that fails with EPERM (files of other
/// users); EINTR is retried. Returns the descriptor, or -1 with errno set.
/// Blocks where open(2) blocks (a FIFO without a writer).
int openForRead(const char* path);

/// openForRead for a path of `length` bytes at `path` (NUL-terminated at
/// `length`). A path holding a NUL byte names no file (the system would see
/// only its part before the NUL, another file): -1 with ENOENT. A path of
/// kPathCapacity bytes or more: -1 with ENAMETOOLONG. Neither makes a
/// system call.
int openForRead(const char* path, size_t length);

/// Opens a file to be read by a pool thread, refusing anything but a
/// regular file. The open carries O_NONBLOCK, so that a FIFO never blocks
/// it (regular files ignore the flag). `path` is as for
/// openForRead(path, length); relative paths resolve against `dirFd` (or
/// AT_FDCWD). Returns the descriptor with its fstat in `*st` (may be null),
/// -1 with errno set when the open or the fstat fails, or kNotRegularFile.
int openRegularAt(int dirFd, const char* path, size_t length, struct stat* st);
inline int openRegular(const char* path, size_t length, struct stat* st = nullptr) {
    return openRegularAt(AT_FDCWD, path, length, st);
}

/// An open file as a long read sees it. A regular file is read with plain
/// blocking reads; anything else (a pipe or device the caller names on
/// purpose) is read without blocking after poll(2) reports bytes or a
/// writer that left, waiting at most kPollIntervalMs at a time, so that a
/// stop is seen even while no byte comes. A FIFO that no writer opened yet
/// waits for one, as a blocking open would.
struct FileSource {
    int fd = -1;
    bool pollable = false;
    StopCheck stop;
};

/// How long a read of a pipe or device waits for bytes before it looks at
/// the stop check again.
constexpr int kPollIntervalMs = 50;

/// Opens `path` (as openForRead(path, length)) for FileSource reads: with
/// O_NONBLOCK, so that a FIFO never blocks the open, then fstat decides
/// whether reads must poll. Fills `*source` (fd, pollable; the stop check is
/// left as it was) and returns its fd, or -1 with errno set, with nothing
/// left open.
int openSource(const char* path, size_t length, FileSource* source);

enum class ReadStatus { ok, error, stopped };

/// Reads until `want` bytes are in `buffer` or end of file; `*got` receives
/// the count (short only at end of file). Consults the stop check once
/// before it starts and, for a pollable source, whenever it has waited
/// kPollIntervalMs. Returns error (errno set; `*got` holds the bytes before
/// the failure) or stopped. Never writes past `want` bytes of `buffer`.
ReadStatus readFull(const FileSource& source, uint8_t* buffer, size_t want, size_t* got);

/// readFull for a regular-file descriptor without a stop check: the
/// read-until-n loop. Returns the count (short only at end of file), or -1
/// with errno set.
ssize_t readFull(int fd, uint8_t* buffer, size_t want);

/// read(2), repeated while it fails with EINTR. Returns the count, 0 at end
/// of file, or -1 on any other error.
ssize_t readRetry(int fd, void* buffer, size_t length);

/// fstat(2), repeated on EINTR. Returns 0 or -1.
int fstatRetry(int fd, struct stat* st);

/// stat of `path` relative to `dirFd` (fstatat with no flags), or of the
/// NUL-terminated `path` itself when dirFd is AT_FDCWD; repeated on EINTR.
/// Returns 0 or -1.
int statRetry(int dirFd, const char* path, struct stat* st);

/// Opens the directory `path` (O_RDONLY | O_DIRECTORY | O_CLOEXEC), to
/// resolve relative paths against; EINTR is retried. Returns the
/// descriptor, or -1.
int openDirectory(const char* path);

/// Opens `path` read-write (O_CREAT, mode 0666, close-on-exec), creating the
/// missing directories above it when the first attempt fails with ENOENT.
/// A path whose only slash is its first character gets no directories.
/// Returns the descriptor, or -1.
int openOrCreate(const char* path);

/// Creates every directory named by the first `length` bytes of `path`,
/// from the top down, each with mode 0777; existing ones are fine.
/// Returns 0, or -1 when one cannot be made or length exceeds 4095.
/// Never reads past `length` bytes of `path`.
int makeParentDirs(const char* path, size_t length);

/// Closes a descriptor (none when fd is negative); EINTR is not retried,
/// since Linux has released the descriptor by then.
void closeFile(int fd);

}  // namespace velmor

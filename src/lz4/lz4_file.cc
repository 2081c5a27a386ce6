#include "lz4_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "../runtime/posix_file.h"
#include "block_cache.h"
#include "lz4_block.h"

namespace velmor {

namespace {

// Owns one descriptor and closes it when the step ends, whatever the outcome.
class ScopedDescriptor {
public:
    explicit ScopedDescriptor(int fd) : fd_(fd) {}
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
    ~ScopedDescriptor() { closeFile(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

// A string from JavaScript may hold a NUL byte; the system would then see a
// shorter, different path, so such a path names no file to write either.
bool usablePath(const std::string& path) { return !path.empty() && path.find('\0') == std::string::npos; }

}  // namespace

FileCompressStatus readAndCompressFile(const std::string& path, size_t maxSize, OutputBlock* out,
                                       size_t* uncompressedSize) {
    *out = OutputBlock{};
    *uncompressedSize = 0;
    // Reading must not change the file, not even its access time. A path
    // holding a NUL byte, or too long to name a file, opens nothing. The
    // open does not block, so a FIFO without a writer never holds the pool
    // thread: like any file that fstat gives no size, it reads as empty.
    FileSource source;
    ScopedDescriptor fd(openSource(path.c_str(), path.size(), &source));
    if (fd.get() < 0) return FileCompressStatus::openFailed;

    struct stat info;
    if (fstatRetry(fd.get(), &info) != 0 || info.st_size < 0) return FileCompressStatus::statFailed;
    if (info.st_size == 0) return FileCompressStatus::ok;
    if (static_cast<uint64_t>(info.st_size) > maxSize) return FileCompressStatus::tooLarge;
    size_t size = static_cast<size_t>(info.st_size);

    size_t contentsCapacity = 0;
    uint8_t* contents = takeBlock(size, &contentsCapacity);
    if (!contents) return FileCompressStatus::outOfMemoryFile;
    // Only the bytes fstat counted are read: a file that grows meanwhile is
    // cut at that size, one that shrinks (end of file early) is a read error.
    if (readFull(fd.get(), contents, size) != static_cast<ssize_t>(size)) {
        giveBackBlock(contents, contentsCapacity);
        return FileCompressStatus::readError;
    }

    BlockStatus status = compressToNewBlock(contents, size, out);
    giveBackBlock(contents, contentsCapacity);
    if (status == BlockStatus::outOfMemory) return FileCompressStatus::outOfMemoryOutput;
    if (status != BlockStatus::ok) return FileCompressStatus::compressionFailed;
    *uncompressedSize = size;
    return FileCompressStatus::ok;
}

FileWriteStatus replaceFileContents(const std::string& path, const uint8_t* data, size_t size, int* fd) {
    *fd = -1;
    if (!usablePath(path)) return FileWriteStatus::openFailed;
    int out = openOrCreate(path.c_str());
    if (out < 0) return FileWriteStatus::openFailed;
    *fd = out;

    int rc;
    do {
        rc = ::ftruncate(out, 0);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || ::lseek(out, 0, SEEK_SET) != 0) return FileWriteStatus::truncateFailed;

    size_t done = 0;
    while (done < size) {
        ssize_t put = ::write(out, data + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return FileWriteStatus::writeError;
        done += static_cast<size_t>(put);
    }
    return FileWriteStatus::ok;
}

}  // namespace velmor

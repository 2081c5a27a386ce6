#include "path_buffer.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

static_assert(velmor::kPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

namespace velmor {

namespace {

char* realpathRetrying(const char* input, char* out) {
    char* result;
    do result = realpath(input, out);
    while (!result && errno == EINTR);
    return result;
}

char* getcwdRetrying(char* out, size_t size) {
    char* result;
    do result = getcwd(out, size);
    while (!result && errno == EINTR);
    return result;
}

// Opens `path` as an O_PATH descriptor, failing with ELOOP if any component
// of it is a symbolic link. `flags` may add O_DIRECTORY. Returns the
// descriptor or -1 (also where the kernel has no openat2).
int openWithoutSymlinks(const char* path, int flags) {
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(O_PATH | O_CLOEXEC | flags);
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The canonical path of `input` without realpath, for the common case: a
// plain path (see isPlainPath) none of whose components is a symbolic link
// names an existing file, and realpath would hand back its text (joined to
// the working directory when relative) unchanged. Writes it into `out` and
// returns its length and a descriptor of it in `fd`; returns 0 (and -1 in
// `fd`) whenever that is not certain, and resolvePath then decides as usual.
// Lengths stay one byte short of the buffer, so that realpath's own limit
// never comes into play. `canOpen` becomes false when the path cannot be
// opened at all (a component is missing, not a folder or not searchable).
size_t resolvePlainPath(const char* input, PathBuffer& out, int& fd, bool& canOpen) {
    fd = -1;
    canOpen = true;
    size_t inputLength = strnlen(input, kPathBufferSize);
    if (inputLength == 0 || inputLength > kPathBufferSize - 2 || !isPlainPath(input, inputLength)) return 0;
    size_t length = inputLength;
    if (input[0] == '/') {
        std::memcpy(out.text, input, inputLength + 1);
    } else {
        // realpath of a relative path is the working directory's path, which
        // getcwd gives in canonical form, followed by the input's components.
        if (!getcwdRetrying(out.text, kPathBufferSize) || out.text[0] != '/') return 0;
        size_t cwdLength = strnlen(out.text, kPathBufferSize - 1);
        size_t separator = cwdLength == 1 ? 0 : 1;
        if (cwdLength + separator + inputLength > kPathBufferSize - 2) return 0;
        if (separator) out.text[cwdLength] = '/';
        std::memcpy(out.text + cwdLength + separator, input, inputLength + 1);
        length = cwdLength + separator + inputLength;
    }
    fd = openWithoutSymlinks(input, 0);
    if (fd >= 0) return length;
    canOpen = errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != ENAMETOOLONG;
    return 0;
}

// The canonical path of `input` as the kernel resolves it, for paths through
// symbolic links: the path /proc gives for a descriptor opened on `input`,
// taken only when it is plain and opening it without following links reaches
// the same file; that is the path realpath would build a component at a time
// with one readlink each. Writes it into `out` and returns its length, the
// second descriptor in `fd` and its stat in `info`, or 0 (and -1) when that
// is not certain.
size_t resolveThroughDescriptor(const char* input, PathBuffer& out, int& fd, struct stat& info) {
    fd = -1;
    int opened;
    do opened = open(input, O_PATH | O_CLOEXEC);
    while (opened < 0 && errno == EINTR);
    if (opened < 0) return 0;
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", opened);
    ssize_t count;
    do count = readlink(link, out.text, kPathBufferSize - 1);
    while (count < 0 && errno == EINTR);
    struct stat first;
    bool described = count > 0 && fstatRetry(opened, &first) == 0;
    close(opened);
    // One byte short of the buffer, as for plain paths; a longer answer may
    // have been cut.
    if (!described || static_cast<size_t>(count) > kPathBufferSize - 2) return 0;
    size_t length = static_cast<size_t>(count);
    out.text[length] = '\0';
    if (out.text[0] != '/' || !isPlainPath(out.text, length)) return 0;
    fd = openWithoutSymlinks(out.text, 0);
    if (fd < 0) return 0;
    if (fstatRetry(fd, &info) != 0 || info.st_dev != first.st_dev || info.st_ino != first.st_ino) {
        close(fd);
        fd = -1;
        return 0;
    }
    return length;
}

// Builds the absolute path of `input` without asking the file system about
// its components: an absolute input is copied, a relative one is joined to
// the working directory. Returns the length, or 0 when it does not fit.
size_t buildAbsolutePath(const char* input, PathBuffer& out) {
    size_t inputLength = strnlen(input, kPathBufferSize - 1);
    if (input[0] == '/') {
        if (inputLength < 1 || inputLength > kPathBufferSize - 2) return 0;
        std::memcpy(out.text, input, inputLength);
        out.text[inputLength] = '\0';
        return inputLength;
    }
    if (!getcwdRetrying(out.text, kPathBufferSize)) return 0;
    size_t cwdLength = strnlen(out.text, kPathBufferSize - 1);
    if (cwdLength < 1 || cwdLength > kPathBufferSize - 3) return 0;
    // The root as working directory already ends with the separator.
    size_t separator = out.text[cwdLength - 1] == '/' ? 0 : 1;
    size_t joined = cwdLength + separator + inputLength;
    if (joined > kPathBufferSize - 1) return 0;
    if (separator) out.text[cwdLength] = '/';
    std::memcpy(out.text + cwdLength + separator, input, inputLength);
    out.text[joined] = '\0';
    return joined;
}

}  // namespace

size_t resolvePath(const char* input, PathBuffer& out, bool& isDirectory) {
    isDirectory = true;
    // realpath writes at most PATH_MAX bytes, the size of the buffer; what
    // it leaves there on failure is overwritten below.
    if (realpathRetrying(input, out.text)) {
        size_t length = strnlen(out.text, kPathBufferSize - 1);
        out.text[length] = '\0';
        struct stat info;
        if (statRetry(AT_FDCWD, out.text, &info) == 0) isDirectory = S_ISDIR(info.st_mode);
        return length;
    }
    return resolveTextually(input, out, isDirectory);
}

size_t resolveTextually(const char* input, PathBuffer& out, bool& isDirectory) {
    isDirectory = true;
    struct stat info;
    size_t length = buildAbsolutePath(input, out);
    if (length == 0) return 0;
    if (statRetry(AT_FDCWD, out.text, &info) == 0) {
        if (S_ISDIR(info.st_mode)) return length;
        if (S_ISREG(info.st_mode)) {
            isDirectory = false;
            return length;
        }
    }

    // A path that does not exist yet (a file about to be created, say)
    // stands for its nearest existing directory. Files on the way up are
    // passed over: only a directory can start a walk.
    size_t current = length;
    for (;;) {
        size_t parent = parentDir(out, current);
        if (parent == 0 || parent == current) break;
        current = parent;
        if (statRetry(AT_FDCWD, out.text, &info) == 0 && S_ISDIR(info.st_mode)) return current;
    }

    // No directory above it either: hand back the built path itself.
    return buildAbsolutePath(input, out);
}

size_t parentDir(PathBuffer& path, size_t length) {
    char* text = path.text;
    if (length == 0) {
        text[0] = '\0';
        return 0;
    }
    if (length == 1) {
        if (text[0] == '/') return 1;
        text[0] = '\0';
        return 0;
    }
    size_t end = length;
    while (end > 1 && text[end - 1] == '/') --end;
    // memrchr scans backwards a vector register at a time.
    const void* slash = memrchr(text, '/', end);
    if (!slash) {
        text[0] = '\0';
        return 0;
    }
    size_t position = static_cast<size_t>(static_cast<const char*>(slash) - text);
    if (position == 0) {
        text[1] = '\0';
        return 1;
    }
    text[position] = '\0';
    return position;
}

bool atOrAboveStopPath(const char* current, size_t currentLength, const char* stop, size_t stopLength) {
    if (stopLength == 0) return false;
    if (currentLength == stopLength) return std::memcmp(current, stop, stopLength) == 0;
    if (currentLength < stopLength) {
        char next = stop[currentLength];
        return (next == '/' || next == '\\') && std::memcmp(current, stop, currentLength) == 0;
    }
    return false;
}

bool isPlainPath(const char* text, size_t length) {
    if (length == 0) return false;
    if (length == 1 && text[0] == '/') return true;
    if (text[length - 1] == '/') return false;
    // Each component starts after a slash, or at the start of a relative path.
    size_t start = text[0] == '/' ? 1 : 0;
    while (start <= length) {
        const void* slash = std::memchr(text + start, '/', length - start);
        size_t end = slash ? static_cast<size_t>(static_cast<const char*>(slash) - text) : length;
        size_t size = end - start;
        if (size == 0) return false;
        if (text[start] == '.' && (size == 1 || (size == 2 && text[start + 1] == '.'))) return false;
        start = end + 1;
    }
    return true;
}

size_t componentCount(const char* text, size_t length) {
    if (length == 1 && text[0] == '/') return 0;
    size_t count = 0;
    for (size_t i = 0; i < length; i++) count += text[i] == '/';
    return count;
}

size_t upwardRelativeName(char* out, size_t capacity, unsigned level, const char* name, size_t nameLength) {
    size_t prefix = static_cast<size_t>(level) * 3;
    if (capacity == 0 || nameLength >= capacity || prefix > capacity - 1 - nameLength) return 0;
    for (size_t i = 0; i < prefix; i += 3) std::memcpy(out + i, "../", 3);
    std::memcpy(out + prefix, name, nameLength);
    out[prefix + nameLength] = '\0';
    return prefix + nameLength;
}

void WalkOrigin::release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

size_t WalkOrigin::resolveStart(const char* input, PathBuffer& out, bool& isDirectory) {
    release();
    isDirectory = true;
    bool canOpen = true;
    struct stat info;
    size_t length = resolvePlainPath(input, out, fd_, canOpen);
    if (length != 0) {
        if (fstatRetry(fd_, &info) == 0) isDirectory = S_ISDIR(info.st_mode);
    } else if (canOpen && (length = resolveThroughDescriptor(input, out, fd_, info)) != 0) {
        isDirectory = S_ISDIR(info.st_mode);
    } else {
        // A plain path that cannot be opened fails in realpath as well, for
        // the same component: go straight to the textual resolution.
        length = canOpen ? resolvePath(input, out, isDirectory) : resolveTextually(input, out, isDirectory);
        // Whether realpath or the text gave it, the result is canonical when
        // it is plain and opens without following a link.
        if (length != 0 && out.text[0] == '/' && isPlainPath(out.text, length)) fd_ = openWithoutSymlinks(out.text, 0);
    }
    // A descriptor is kept only for a canonical path, whose text steps up
    // exactly as ".." does.
    if (fd_ >= 0) depth_ = componentCount(out.text, length);
    return length;
}

void WalkOrigin::startAtParent(const PathBuffer& dir, size_t length) {
    if (fd_ < 0) return;
    release();
    // The parent of a canonical path is canonical.
    fd_ = openWithoutSymlinks(dir.text, O_DIRECTORY);
    if (fd_ >= 0) depth_ = componentCount(dir.text, length);
}

EntryKind WalkOrigin::probe(PathBuffer& dir, size_t length, unsigned level, const char* name, size_t nameLength,
                            struct stat* info) {
    // The fit rule is that of the full path, whichever way it is looked up.
    if (nameLength > kPathBufferSize - 2 || length > kPathBufferSize - 2 - nameLength) return EntryKind::Missing;
    struct stat local;
    struct stat* st = info ? info : &local;
    // Relative to the origin, the candidate `level` steps up is level + 1
    // components away; by its full path it is depth_ - level + 1 away.
    if (fd_ >= 0 && size_t{level} * 2 < depth_ &&
        upwardRelativeName(relative_, sizeof relative_, level, name, nameLength) != 0) {
        if (statRetry(fd_, relative_, st) == 0) return kindOf(*st);
        if (errno == ENOENT) return EntryKind::Missing;
        // The origin can be a directory that this process may not search
        // while its ancestors can be searched: ".." fails there, the full
        // path does not. Give up the shortcut for the rest of the walk.
        if (errno == EACCES) release();
    }
    return probeEntry(dir, length, name, nameLength, info);
}

size_t resolveStopPath(const char* input, PathBuffer& out) {
    int fd = -1;
    bool canOpen = true;
    struct stat info;
    size_t length = resolvePlainPath(input, out, fd, canOpen);
    if (length == 0 && canOpen) length = resolveThroughDescriptor(input, out, fd, info);
    if (fd >= 0) close(fd);
    if (length != 0) return length;
    bool ignored = true;
    return canOpen ? resolvePath(input, out, ignored) : resolveTextually(input, out, ignored);
}

}  // namespace velmor

#include "path_buffer.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

static_assert(velmor::kPathBufferSize >= PATH_MAX, "realpath writes up to PATH_MAX bytes");

namespace velmor {

namespace {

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
    if (!getcwd(out.text, kPathBufferSize)) return 0;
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
    struct stat info;
    // realpath writes at most PATH_MAX bytes, the size of the buffer; what
    // it leaves there on failure is overwritten below.
    if (realpath(input, out.text)) {
        size_t length = strnlen(out.text, kPathBufferSize - 1);
        out.text[length] = '\0';
        if (stat(out.text, &info) == 0) isDirectory = S_ISDIR(info.st_mode);
        return length;
    }

    size_t length = buildAbsolutePath(input, out);
    if (length == 0) return 0;
    if (stat(out.text, &info) == 0) {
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
        if (stat(out.text, &info) == 0 && S_ISDIR(info.st_mode)) return current;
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

}  // namespace velmor

#include "cache_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

namespace velmor {

namespace {

int openReadWrite(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int makeParentDirs(const char* path, size_t length) {
    if (length > 4095) return -1;
    char buffer[4096];
    std::memcpy(buffer, path, length);
    buffer[length] = '\0';
    for (size_t i = 1; i < length; i++) {
        if (buffer[i] != '/') continue;
        buffer[i] = '\0';
        int rc = ::mkdir(buffer, 0777);
        buffer[i] = '/';
        if (rc != 0 && errno != EEXIST) return -1;
    }
    if (::mkdir(buffer, 0777) != 0 && errno != EEXIST) return -1;
    return 0;
}

int openOrCreate(const char* path) {
    int fd = openReadWrite(path);
    if (fd >= 0 || errno != ENOENT) return fd;
    const char* slash = std::strrchr(path, '/');
    if (!slash || slash == path) return -1;
    if (makeParentDirs(path, static_cast<size_t>(slash - path)) != 0) return -1;
    return openReadWrite(path);
}

}  // namespace velmor

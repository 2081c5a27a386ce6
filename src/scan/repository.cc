#include "repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velmor::scan {

namespace {

// The first `limit` bytes of a small file, or "" when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return out;
    char buffer[4096];
    while (out.size() < limit) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string firstLine(const std::string& text) {
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

std::string resolve(const std::string& path, const std::string& from) {
    std::string joined = !path.empty() && path[0] == '/' ? path : from + "/" + path;
    char real[PATH_MAX];
    if (::realpath(joined.c_str(), real)) return real;
    return joined;
}

}  // namespace

std::string parseGitFile(const std::string& text, const std::string& from) {
    std::string line = firstLine(text);
    constexpr const char* kTag = "gitdir: ";
    if (line.compare(0, 8, kTag) != 0 || line.size() == 8) return {};
    return resolve(line.substr(8), from);
}

int findRepository(const std::string& root, Repository* out) {
    char real[PATH_MAX];
    if (!::realpath(root.c_str(), real)) return errno;
    struct stat st;
    if (::stat(real, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    std::string start = real;
    if (start == "/") start.clear();
    std::string dir = start;
    for (;;) {
        std::string dotGit = dir + "/.git";
        if (::stat(dotGit.c_str(), &st) == 0) {
            std::string gitDir;
            if (S_ISDIR(st.st_mode))
                gitDir = dotGit;
            else if (S_ISREG(st.st_mode))
                gitDir = parseGitFile(readSmallFile(dotGit, 65536), dir.empty() ? "/" : dir);
            if (!gitDir.empty()) {
                out->found = true;
                out->top = dir.empty() ? "/" : dir;
                out->gitDir = gitDir;
                std::string common = firstLine(readSmallFile(gitDir + "/commondir", 65536));
                out->commonDir = common.empty() ? gitDir : resolve(common, gitDir);
                out->prefix = start.size() > dir.size() ? start.substr(dir.size() + 1) + "/" : std::string();
                return 0;
            }
        }
        if (dir.empty()) break;
        dir.resize(dir.rfind('/'));
    }
    out->found = false;
    out->top = start.empty() ? "/" : start;
    out->prefix.clear();
    return 0;
}

}  // namespace velmor::scan

#include "walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "../hash/digest128.h"
#include "../hash/file_read.h"
#include "../runtime/worker_pool.h"
#include "git_config.h"
#include "git_index.h"
#include "ignore_rules.h"
#include "repository.h"

namespace velmor::scan {

namespace {

// Relative paths up to this many bytes are opened in one call; longer ones
// are opened a run of components at a time (the kernel refuses a path of
// PATH_MAX bytes or more).
constexpr size_t kOneOpenPath = 3072;
// getdents64 reads into a buffer of this size: a directory of a few hundred
// entries takes one call.
constexpr size_t kDentBufferSize = 65536;
// An open that fails for want of descriptors is tried again this many
// times, a millisecond apart (the process's other threads may give theirs
// back), before the failure stands.
constexpr int kDescriptorRetries = 5;

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

/// How many directories the walk's threads may hold open at once. Each
/// holder has at most two descriptors: its directory and one file in it.
/// Every thread starts with a slot; when an open fails for want of
/// descriptors, the walk gives up a slot for good and the thread waits for
/// a free one before it opens its directory again. So no thread ever waits
/// while it holds a descriptor, and the walk settles on as many directories
/// as the process has descriptors for, down to one.
struct DescriptorGate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freed = PTHREAD_COND_INITIALIZER;
    // Taking and giving back a slot are one atomic operation each while
    // slots are free; the lock is only for threads that wait, and for
    // those who wake them.
    std::atomic<int> slots{1};
    std::atomic<int> inUse{0};
    std::atomic<int> waiting{0};

    ~DescriptorGate() {
        pthread_cond_destroy(&freed);
        pthread_mutex_destroy(&mutex);
    }

    bool tryAcquire() {
        int used = inUse.load(std::memory_order_relaxed);
        while (used < slots.load(std::memory_order_relaxed))
            if (inUse.compare_exchange_weak(used, used + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }

    void acquire() {
        if (tryAcquire()) return;
        pthread_mutex_lock(&mutex);
        waiting.fetch_add(1, std::memory_order_seq_cst);
        // Checked again after counting itself as waiting: a release that
        // saw no waiter came before this check and left its slot free.
        while (!tryAcquire()) pthread_cond_wait(&freed, &mutex);
        waiting.fetch_sub(1, std::memory_order_relaxed);
        pthread_mutex_unlock(&mutex);
    }

    void release() {
        inUse.fetch_sub(1, std::memory_order_seq_cst);
        if (waiting.load(std::memory_order_seq_cst) == 0) return;
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        pthread_cond_broadcast(&freed);
    }

    /// Gives up one slot for good; false when only one is left (the
    /// process has fewer than two descriptors to spare).
    bool shrink() {
        int count = slots.load(std::memory_order_relaxed);
        while (count > 1)
            if (slots.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) return true;
        return false;
    }
};

// openat(2), repeated on EINTR, and kDescriptorRetries times on EMFILE or
// ENFILE.
int openAtRetry(int dirFd, const char* path, int flags, const StopCheck& stop) {
    for (int attempt = 0;; attempt++) {
        int fd = ::openat(dirFd, path, flags, 0);
        if (fd >= 0) return fd;
        int err = errno;
        if (err == EINTR) continue;
        if (!outOfDescriptors(err) || attempt >= kDescriptorRetries || stop.stopped()) return -1;
        usleep(1000);
        errno = err;
    }
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directory `rel` (relative to `baseFd`, no trailing '/'; empty
// for the base itself; its last component followed when it is a link and
// `followLast`). Paths longer than kOneOpenPath are opened a run of
// whole components at a time. Returns the descriptor, or -1 with errno set.
int openDirRelative(int baseFd, std::string_view rel, const StopCheck& stop, bool followLast = false) {
    if (rel.empty()) return openAtRetry(baseFd, ".", kDirFlags, stop);
    char part[kOneOpenPath + 1];
    int fd = baseFd;
    while (!rel.empty()) {
        size_t take = rel.size();
        if (take > kOneOpenPath) {
            // Cut at the last '/' that keeps the run short enough; one
            // component longer than that is no name the kernel takes.
            size_t cut = rel.rfind('/', kOneOpenPath);
            if (cut == std::string_view::npos || cut == 0) {
                if (fd != baseFd) ::close(fd);
                errno = ENAMETOOLONG;
                return -1;
            }
            take = cut;
        }
        std::memcpy(part, rel.data(), take);
        part[take] = '\0';
        bool last = take == rel.size();
        int next = openAtRetry(fd, part, last && followLast ? kDirFlags & ~O_NOFOLLOW : kDirFlags, stop);
        int err = errno;
        if (fd != baseFd) ::close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
        rel.remove_prefix(take < rel.size() ? take + 1 : take);
    }
    return fd;
}

// Reads the whole file open in `fd`, of `expected` bytes by its fstat, into
// `out`: straight into a buffer of that size (an index of a large work tree
// takes a megabyte, which growing by appends would copy twice over), then
// whatever it grew by since. Returns 0 or an errno.
int readAll(int fd, size_t expected, std::string& out) {
    out.clear();
    if (expected > 0) {
        out.resize(expected);
        size_t got = 0;
        while (got < expected) {
            ssize_t n = readRetry(fd, out.data() + got, expected - got);
            if (n < 0) return errno;
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        out.resize(got);
        if (got < expected) return 0;
    }
    char buffer[16384];
    for (;;) {
        ssize_t n = readRetry(fd, buffer, sizeof buffer);
        if (n < 0) return errno;
        if (n == 0) return 0;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// Reads the regular file `name` (relative to `dirFd`; not followed when it
// is a symbolic link and `noFollow`). Returns 0, or an errno (EISDIR for a
// directory, ENOENT for a file that is not there or not a regular file).
int readFileAt(int dirFd, const char* name, bool noFollow, std::string& out, const StopCheck& stop) {
    out.clear();
    int fd = openAtRetry(dirFd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0), stop);
    if (fd < 0) return errno == ELOOP ? ENOENT : errno;
    struct stat st;
    int err = 0;
    if (fstatRetry(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : ENOENT;
    else
        err = readAll(fd, static_cast<size_t>(st.st_size), out);
    ::close(fd);
    return err;
}

int readFile(const std::string& path, std::string& out, const StopCheck& stop) {
    return readFileAt(AT_FDCWD, path.c_str(), false, out, stop);
}

/// Reads the files a config file's include.path names: relative to the
/// directory of the including file, "~/" from $HOME.
class ConfigFiles final : public ConfigIncludes {
public:
    ConfigFiles(const std::string& home, const StopCheck& stop) : home_(home), stop_(stop) {}

    bool read(std::string_view path, std::string_view from, std::string& file, std::string& text) override {
        if (path.empty()) return false;
        if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
            if (home_.empty()) return false;
            file = home_;
            file.append(path.substr(1));
        } else if (path[0] == '/') {
            file.assign(path);
        } else {
            size_t slash = from.rfind('/');
            file.assign(slash == std::string_view::npos ? std::string_view(".") : from.substr(0, slash));
            file.push_back('/');
            file.append(path);
        }
        return readFile(file, text, stop_) == 0;
    }

private:
    const std::string& home_;
    const StopCheck& stop_;
};

/// One compiled rule file and the list it falls back to. Immutable once
/// made; owned by the walk and shared by every directory below its own.
struct RuleNode {
    RuleList list;
    const RuleNode* parent = nullptr;
};

// True when the first list of the chain with a verdict ignores `path`.
bool ignoredBy(const RuleNode* node, std::string_view path, bool isDir) {
    for (; node; node = node->parent) {
        Verdict verdict = node->list.match(path, isDir);
        if (verdict != Verdict::kNone) return verdict == Verdict::kIgnored;
    }
    return false;
}

// The same for an entry of a directory whose chain this is (every list's
// base is that directory or one above it), its name at `nameStart`.
bool entryIgnoredBy(const RuleNode* node, std::string_view path, size_t nameStart, bool isDir) {
    for (; node; node = node->parent) {
        Verdict verdict = node->list.matchBelowBase(path, nameStart, isDir);
        if (verdict != Verdict::kNone) return verdict == Verdict::kIgnored;
    }
    return false;
}

struct DirResult;

/// A piece of a directory's listing, in order: a run of its files (bytes
/// [begin, end) of one thread's arena, whose first digest is firstDigest),
/// or a directory below it.
struct Part {
    DirResult* child = nullptr;
    uint32_t thread = 0;
    size_t begin = 0;
    size_t end = 0;
    size_t firstDigest = 0;
    size_t count = 0;
};

/// What a directory lists, sorted by the thread that read it. Names are
/// ordered as their paths sort bytewise: a directory's name as if it ended
/// in '/', since every path below it does. The whole list is then one
/// depth-first pass, and no global sort is needed.
struct DirResult {
    std::vector<Part> parts;
};

/// A directory waiting to be read.
struct DirItem {
    /// Where its listing goes.
    DirResult* result = nullptr;
    /// Relative to the work-tree top: "" for the top, else ending in '/'.
    std::string path;
    const RuleNode* rules = nullptr;
    /// A directory that an include pattern matched, or one below it.
    bool included = false;
    /// Reached through a symbolic link (followSymlinks): opened following it.
    bool viaLink = false;
    /// With followSymlinks: the device and inode of every directory above,
    /// so that a link back to one of them is not followed round again.
    std::vector<std::pair<dev_t, ino_t>> ancestors;
};

/// What one thread of the walk gathers.
struct ThreadState {
    /// Root-relative paths of the files listed, each followed by a NUL.
    std::string arena;
    /// With hashing: 16 bytes per file of `arena`, in the same order.
    std::string digests;
    /// With stat: a stat record per file of `arena`, in the same order.
    std::string stats;
    size_t count = 0;
    uint32_t index = 0;
    /// The entries of the directory being read: names NUL-separated, and
    /// for each its offset, length, d_type and flags.
    std::string names;
    struct Entry {
        uint32_t name;
        uint16_t length;
        uint8_t kind;
        uint8_t flags;
    };
    std::vector<Entry> entries;
    /// The listings of the directories this thread found.
    std::vector<std::unique_ptr<DirResult>> results;
    std::string path;
    std::string text;
    char* dents = nullptr;
    uint8_t* block = nullptr;
    ~ThreadState() {
        std::free(dents);
        std::free(block);
    }
};

void* walkThread(void* arg);

struct Walk {
    const WalkOptions& options;
    StopCheck stop;
    DescriptorGate gate;
    int rootFd = -1;
    /// The root relative to the work-tree top: "" or ending in '/'.
    std::string prefix;
    bool ignoreCase = false;
    RuleList exclude;
    bool hasExclude = false;
    RuleList include;
    /// Set when the walk's result will not be used (the index cannot be
    /// read): the threads take no more directories.
    std::atomic<bool> abandoned{false};

    // The queue's lock and wake-up are pthread's own: std::condition_variable
    // would raise the C++ runtime the module needs (GLIBCXX_3.4.30).
    pthread_mutex_t queueMutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queueReady = PTHREAD_COND_INITIALIZER;
    std::vector<DirItem*> queue;
    int active = 0;
    int waiting = 0;

    std::mutex resultMutex;
    std::vector<std::unique_ptr<RuleNode>> nodes;
    std::vector<WalkFailure> failures;
    std::vector<std::string> nested;

    explicit Walk(const WalkOptions& options) : options(options), stop(options.stop) {}

    ~Walk() {
        for (DirItem* item : queue) delete item;
        pthread_cond_destroy(&queueReady);
        pthread_mutex_destroy(&queueMutex);
    }

    const RuleNode* addNode(RuleList&& list, const RuleNode* parent) {
        auto node = std::make_unique<RuleNode>();
        node->list = std::move(list);
        node->parent = parent;
        std::lock_guard<std::mutex> lock(resultMutex);
        nodes.push_back(std::move(node));
        return nodes.back().get();
    }

    void addFailure(std::string_view path, int err) {
        std::lock_guard<std::mutex> lock(resultMutex);
        failures.push_back({std::string(path), err});
    }

    void addNested(std::string_view path) {
        std::lock_guard<std::mutex> lock(resultMutex);
        nested.emplace_back(path);
    }

    /// The exclude and include options for a root-relative path whose
    /// directories above passed already; `included` tells whether one of
    /// them matched an include pattern. False when the path is left out.
    bool selected(std::string_view rel, bool isDir, bool included) const {
        if (hasExclude && exclude.match(rel, isDir) == Verdict::kIgnored) return false;
        if (isDir || !options.hasInclude || included) return true;
        return include.match(rel, false) == Verdict::kIgnored;
    }

    /// The same for a path whose directories above were not looked at:
    /// every directory on the way is asked first.
    bool selectedWithParents(std::string_view rel) const {
        bool included = false;
        for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
            std::string_view dir = rel.substr(0, slash);
            if (hasExclude && exclude.match(dir, true) == Verdict::kIgnored) return false;
            if (options.hasInclude && !included && include.match(dir, true) == Verdict::kIgnored) included = true;
        }
        return selected(rel, false, included);
    }

    /// Queues the directories found, and starts another thread for each
    /// one that no waiting thread will take, up to maxThreads: a small tree
    /// is read by one or two threads, and a wide one soon by all.
    void push(std::vector<DirItem*>& items) {
        if (items.empty()) return;
        pthread_mutex_lock(&queueMutex);
        for (DirItem* item : items) queue.push_back(item);
        bool wake = waiting > 0;
        size_t untaken = queue.size() > static_cast<size_t>(waiting) ? queue.size() - waiting : 0;
        while (untaken > 0 && startThread()) untaken--;
        pthread_mutex_unlock(&queueMutex);
        items.clear();
        if (wake) pthread_cond_broadcast(&queueReady);
    }

    /// Starts the next thread, with queueMutex held. False when all are
    /// running, or one could not be started (the others do its share).
    bool startThread() {
        if (started + 1 >= maxThreads) return false;
        int index = started + 1;
        threadArgs[index] = {this, &(*states)[index]};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kWorkerStackSize);
        bool ok = pthread_create(&threads[started], &attr, walkThread, &threadArgs[index]) == 0;
        pthread_attr_destroy(&attr);
        if (ok)
            started++;
        else
            maxThreads = started + 1;
        return ok;
    }

    /// Joins the started threads; once the calling thread's work() has
    /// returned, no thread starts any more.
    void joinThreads() {
        pthread_mutex_lock(&queueMutex);
        int count = started;
        pthread_mutex_unlock(&queueMutex);
        for (int t = 0; t < count; t++) pthread_join(threads[t], nullptr);
    }

    // The threads besides the calling one, changed under queueMutex.
    std::vector<ThreadState>* states = nullptr;
    int maxThreads = 1;
    int started = 0;
    pthread_t threads[kMaxWalkThreads];
    std::pair<Walk*, ThreadState*> threadArgs[kMaxWalkThreads];

    /// The worker loop: takes directories until none is queued and no
    /// thread is reading one (which could queue more).
    void work(ThreadState& state) {
        std::vector<DirItem*> found;
        for (;;) {
            pthread_mutex_lock(&queueMutex);
            while (queue.empty() && active > 0) {
                waiting++;
                pthread_cond_wait(&queueReady, &queueMutex);
                waiting--;
            }
            if (queue.empty()) {
                pthread_mutex_unlock(&queueMutex);
                break;
            }
            DirItem* item = queue.back();
            queue.pop_back();
            active++;
            pthread_mutex_unlock(&queueMutex);
            if (!stop.stopped() && !abandoned.load(std::memory_order_relaxed)) readDirectory(*item, state, found);
            delete item;
            push(found);
            pthread_mutex_lock(&queueMutex);
            active--;
            bool last = active == 0 && queue.empty();
            pthread_mutex_unlock(&queueMutex);
            if (last) pthread_cond_broadcast(&queueReady);
        }
    }

    void readDirectory(DirItem& item, ThreadState& state, std::vector<DirItem*>& found);
    int hashEntry(int dirFd, const char* name, bool asLink, bool follow, ThreadState& state, uint8_t* digest) const;
};

std::string_view rootRelative(std::string_view topRelative, size_t prefixLength) {
    return topRelative.substr(prefixLength);
}

// The digest of one entry of the directory `dirFd` into `digest`: of a
// symbolic link's text when `asLink`, else of the file's bytes (the link
// followed only when `follow`). Returns 0, or the errno of the failed call
// (ECANCELED when the stop check fired).
int Walk::hashEntry(int dirFd, const char* name, bool asLink, bool follow, ThreadState& state, uint8_t* digest) const {
    if (asLink) {
        char target[kPathCapacity];
        ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
        if (n < 0) return errno;
        digestBytes(target, static_cast<size_t>(n), digest);
        return 0;
    }
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
    int fd = openAtRetry(dirFd, name, flags | O_NOATIME, stop);
    if (fd < 0 && errno == EPERM) fd = openAtRetry(dirFd, name, flags, stop);
    if (fd < 0) return errno;
    struct stat st;
    int err = 0;
    if (fstatRetry(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else {
        FileSource source{fd, false, stop};
        XXH128_hash_t hash;
        errno = 0;
        // A file shorter than a block is read to the size fstat gave, in
        // one read and without a second one to find its end: its bytes as
        // they were when it was looked at. An empty one (or one that some
        // file systems report as empty) and longer ones are read to the end.
        uint64_t cap = st.st_size > 0 && static_cast<uint64_t>(st.st_size) < kReadBlockSize
                           ? static_cast<uint64_t>(st.st_size)
                           : kToEnd;
        FileStatus status = hashOpenFile(source, state.block, cap, &hash);
        if (status == FileStatus::ok)
            writeDigest128(digest, hash);
        else
            err = status == FileStatus::stopped ? ECANCELED : (errno ? errno : EIO);
    }
    ::close(fd);
    return err;
}

/// Appends the stat record of `name` in the directory `dirFd` to `out`
/// (all zero when it cannot be stat'ed).
void appendStatRecord(int dirFd, const char* name, std::string& out) {
    uint64_t fields[4] = {};
    struct stat st;
    if (statRetry(dirFd, name, &st) == 0) {
        fields[0] = static_cast<uint64_t>(st.st_ino);
        // Wrapping arithmetic, as the file hash cache records times.
        fields[1] =
            static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
        fields[2] =
            static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_ctim.tv_nsec);
        fields[3] = static_cast<uint64_t>(st.st_size);
    }
    static_assert(sizeof fields == kStatRecordSize);
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
}

void Walk::readDirectory(DirItem& item, ThreadState& state, std::vector<DirItem*>& found) {
    const size_t prefixLength = prefix.size();
    std::string_view dirRel = rootRelative(item.path, prefixLength);
    if (!dirRel.empty()) dirRel.remove_suffix(1);
    gate.acquire();
    struct SlotHolder {
        DescriptorGate& gate;
        ~SlotHolder() { gate.release(); }
    } slot{gate};
    int fd = -1;
    // Opens the directory, or after an open ran out of descriptors, closes
    // it, gives up a slot of the walk and opens it again once a slot is
    // free. False with errno set when that cannot be done.
    auto reopen = [&](bool outOfFds) {
        if (outOfFds) {
            if (!gate.shrink()) return false;
            ::close(fd);
            fd = -1;
            gate.release();
            gate.acquire();
        }
        for (;;) {
            fd = openDirRelative(rootFd, dirRel, stop, item.viaLink);
            if (fd >= 0 || !outOfDescriptors(errno) || !gate.shrink()) return fd >= 0;
            gate.release();
            gate.acquire();
        }
    };
    struct Closer {
        int& fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    if (!reopen(false)) {
        // A directory that vanished since its parent was read is no longer
        // part of the tree.
        if (errno != ENOENT && errno != ENOTDIR) addFailure(dirRel, errno);
        return;
    }
    std::vector<std::pair<dev_t, ino_t>>* ancestors = nullptr;
    std::pair<dev_t, ino_t> self{};
    if (options.followSymlinks) {
        struct stat st;
        if (fstatRetry(fd, &st) == 0) {
            self = {st.st_dev, st.st_ino};
            // A link back to a directory above: its files are listed there.
            if (std::find(item.ancestors.begin(), item.ancestors.end(), self) != item.ancestors.end()) {
                return;
            }
            ancestors = &item.ancestors;
        }
    }

    state.names.clear();
    state.entries.clear();
    bool hasGit = false;
    bool hasIgnoreFile = false;
    for (;;) {
        long n = ::syscall(SYS_getdents64, fd, state.dents, kDentBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            if (err != ENOENT) addFailure(dirRel, err);
            return;
        }
        if (n == 0) break;
        for (long offset = 0; offset < n;) {
            auto* dent = reinterpret_cast<struct dirent64*>(state.dents + offset);
            offset += dent->d_reclen;
            const char* name = dent->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            if (std::strcmp(name, ".git") == 0) {
                hasGit = true;
                continue;
            }
            if (std::strcmp(name, ".gitignore") == 0 && dent->d_type != DT_LNK && dent->d_type != DT_DIR)
                hasIgnoreFile = true;
            size_t length = std::strlen(name);
            state.entries.push_back(
                {static_cast<uint32_t>(state.names.size()), static_cast<uint16_t>(length), dent->d_type, 0});
            state.names.append(name, length + 1);
        }
    }

    // A directory with a .git of its own is another repository (the top
    // of this one is read before anything below it).
    if (hasGit && !item.path.empty()) {
        addNested(dirRel);
        return;
    }

    const RuleNode* rules = item.rules;
    if (options.gitRules && hasIgnoreFile) {
        int err = readFileAt(fd, ".gitignore", true, state.text, stop);
        while (outOfDescriptors(err)) {
            if (!reopen(true)) break;
            err = readFileAt(fd, ".gitignore", true, state.text, stop);
        }
        // A rule file that cannot be read is reported; git warns and goes on.
        if (err != 0 && err != ENOENT && err != EISDIR)
            addFailure(std::string(item.path.substr(prefixLength)) + ".gitignore", err);
        if (fd < 0) return;
        if (err == 0) {
            RuleList list = RuleList::parse(state.text, item.path, ignoreCase);
            if (!list.empty()) rules = addNode(std::move(list), rules);
        }
    }

    // The types d_type leaves open, and with followSymlinks where links
    // lead; entries that are not listed (sockets, FIFOs, devices) dropped.
    constexpr uint8_t kAsLink = 1, kFollowed = 2;
    size_t kept = 0;
    for (ThreadState::Entry entry : state.entries) {
        const char* name = state.names.data() + entry.name;
        if (entry.kind == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            entry.kind = S_ISDIR(st.st_mode)   ? DT_DIR
                         : S_ISREG(st.st_mode) ? DT_REG
                         : S_ISLNK(st.st_mode) ? DT_LNK
                                               : DT_FIFO;
        }
        if (entry.kind == DT_LNK) {
            entry.flags = kAsLink;
            struct stat st;
            if (options.followSymlinks && ::fstatat(fd, name, &st, 0) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    entry.kind = DT_DIR;
                    entry.flags = kFollowed;
                } else if (S_ISREG(st.st_mode)) {
                    entry.kind = DT_REG;
                    entry.flags = 0;
                }
            }
        }
        if (entry.kind != DT_DIR && entry.kind != DT_REG && entry.kind != DT_LNK) continue;
        state.entries[kept++] = entry;
    }
    state.entries.resize(kept);
    const char* names = state.names.data();
    std::sort(state.entries.begin(), state.entries.end(),
              [names](const ThreadState::Entry& a, const ThreadState::Entry& b) {
                  size_t common = a.length < b.length ? a.length : b.length;
                  int order = std::memcmp(names + a.name, names + b.name, common);
                  if (order != 0) return order < 0;
                  // One name is a prefix of the other: the next byte of the
                  // shorter one's path is '/' for a directory, else it ends.
                  if (a.length == b.length) return false;
                  if (a.length < b.length)
                      return a.kind != DT_DIR || '/' < static_cast<unsigned char>(names[b.name + common]);
                  return !(b.kind != DT_DIR || '/' < static_cast<unsigned char>(names[a.name + common]));
              });

    DirResult* out = item.result;
    Part run;
    bool inRun = false;
    auto endRun = [&] {
        if (inRun && run.end > run.begin) out->parts.push_back(run);
        inRun = false;
    };
    std::string& path = state.path;
    path.assign(item.path);
    const size_t base = path.size();
    for (const ThreadState::Entry& entry : state.entries) {
        const char* name = names + entry.name;
        path.resize(base);
        path.append(name, entry.length);
        bool isDir = entry.kind == DT_DIR;
        bool asLink = entry.flags & kAsLink;
        if (options.gitRules && entryIgnoredBy(rules, path, base, isDir)) continue;
        std::string_view rel = rootRelative(path, prefixLength);
        if (!selected(rel, isDir, item.included)) continue;
        if (isDir) {
            auto* child = new DirItem;
            child->path.reserve(path.size() + 1);
            child->path.assign(path).push_back('/');
            child->rules = rules;
            child->viaLink = entry.flags & kFollowed;
            child->included = item.included || (options.hasInclude && include.match(rel, true) == Verdict::kIgnored);
            if (ancestors) {
                child->ancestors = *ancestors;
                child->ancestors.push_back(self);
            }
            endRun();
            state.results.push_back(std::make_unique<DirResult>());
            child->result = state.results.back().get();
            out->parts.push_back(Part{child->result});
            found.push_back(child);
            continue;
        }
        if (options.hash) {
            uint8_t digest[kDigestSize] = {};
            int err = hashEntry(fd, name, asLink, options.followSymlinks, state, digest);
            while (outOfDescriptors(err) && reopen(true))
                err = hashEntry(fd, name, asLink, options.followSymlinks, state, digest);
            // Without the directory the rest of it cannot be read.
            if (fd < 0) {
                addFailure(rel, err);
                break;
            }
            // A file that vanished since the directory was read is no
            // longer part of the tree.
            if (err == ENOENT) continue;
            if (err == ECANCELED) break;
            if (err != 0) addFailure(rel, err);
            state.digests.append(reinterpret_cast<const char*>(digest), kDigestSize);
        }
        if (options.stat) appendStatRecord(fd, name, state.stats);
        if (!inRun) {
            run = Part{nullptr, state.index, state.arena.size(), state.arena.size(), state.count, 0};
            inRun = true;
        }
        state.arena.append(rel.data(), rel.size());
        state.arena.push_back('\0');
        run.end = state.arena.size();
        run.count++;
        state.count++;
    }
    endRun();
}

void* walkThread(void* arg) {
    auto* pair = static_cast<std::pair<Walk*, ThreadState*>*>(arg);
    pair->first->work(*pair->second);
    return nullptr;
}

bool allocateBuffers(ThreadState& state, bool hash) {
    state.dents = static_cast<char*>(std::malloc(kDentBufferSize));
    if (!state.dents) return false;
    if (!hash) return true;
    void* block = nullptr;
    if (posix_memalign(&block, 64, kReadBlockSize) != 0) return false;
    state.block = static_cast<uint8_t*>(block);
    return true;
}

bool fail(WalkResult* result, const char* message, int err, const char* code = nullptr, std::string path = {}) {
    result->error = message;
    result->errorErrno = err;
    result->errorCode = code;
    result->errorPath = std::move(path);
    return false;
}

// Expands a leading "~/" with $HOME; a relative path is taken from `from`.
std::string resolveSettingPath(const std::string& value, const std::string& home, const std::string& from) {
    if (value.size() >= 2 && value[0] == '~' && value[1] == '/') return home + value.substr(1);
    if (!value.empty() && value[0] != '/') return from + "/" + value;
    return value;
}

}  // namespace

bool walk(const WalkOptions& options, WalkResult* result) {
    Walk walk(options);
    const StopCheck& stop = walk.stop;

    Repository repo;
    if (options.gitRules) {
        int err = findRepository(options.root, &repo);
        if (err) return fail(result, "cannot open the directory", err, nullptr, options.root);
    } else {
        repo.top = options.root;
    }
    walk.prefix = repo.prefix;

    walk.rootFd = openAtRetry(AT_FDCWD, options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, stop);
    if (walk.rootFd < 0) return fail(result, "cannot open the directory", errno, nullptr, options.root);
    struct RootCloser {
        int fd;
        ~RootCloser() { ::close(fd); }
    } rootCloser{walk.rootFd};

    // The rules of every source that is not a .gitignore under the root.
    const RuleNode* rules = nullptr;
    bool rootIgnored = false;
    std::string text;
    if (options.gitRules) {
        GitSettings settings;
        ConfigFiles includes(options.home, stop);
        auto applyFile = [&](const std::string& file) {
            if (!file.empty() && readFile(file, text, stop) == 0) applyConfig(text, settings, includes, file);
        };
        applyFile(options.systemConfig);
        if (options.hasGlobalConfig) {
            applyFile(options.globalConfig);
        } else {
            if (!options.xdgConfigHome.empty())
                applyFile(options.xdgConfigHome + "/git/config");
            else if (!options.home.empty())
                applyFile(options.home + "/.config/git/config");
            if (!options.home.empty()) applyFile(options.home + "/.gitconfig");
        }
        if (repo.found) applyFile(repo.commonDir + "/config");
        walk.ignoreCase = settings.ignoreCase;
        result->quotePath = settings.quotePath;

        std::string excludesFile;
        if (settings.hasExcludesFile) {
            if (!settings.excludesFile.empty())
                excludesFile = resolveSettingPath(settings.excludesFile, options.home, repo.top);
        } else if (!options.xdgConfigHome.empty()) {
            excludesFile = options.xdgConfigHome + "/git/ignore";
        } else if (!options.home.empty()) {
            excludesFile = options.home + "/.config/git/ignore";
        }
        auto addRules = [&](const std::string& file, std::string_view base) {
            if (file.empty() || readFile(file, text, stop) != 0) return;
            RuleList list = RuleList::parse(text, base, walk.ignoreCase);
            if (!list.empty()) rules = walk.addNode(std::move(list), rules);
        };
        addRules(excludesFile, "");
        if (repo.found) addRules(repo.commonDir + "/info/exclude", "");

        // The .gitignore files of the directories between the top and the
        // root, and whether one of those directories (or the root) is
        // ignored: then git lists no untracked file below it.
        std::string dir = repo.top;
        std::string_view rest = walk.prefix;
        size_t done = 0;
        while (done < rest.size()) {
            if (readFileAt(AT_FDCWD, (dir + "/.gitignore").c_str(), true, text, stop) == 0) {
                RuleList list = RuleList::parse(text, rest.substr(0, done), walk.ignoreCase);
                if (!list.empty()) rules = walk.addNode(std::move(list), rules);
            }
            size_t slash = rest.find('/', done);
            std::string_view component = rest.substr(done, slash - done);
            if (!rootIgnored && ignoredBy(rules, rest.substr(0, slash), true)) rootIgnored = true;
            dir.append("/").append(component);
            done = slash + 1;
        }
    }

    if (options.hasInclude) walk.include = RuleList::parse(options.include, "", walk.ignoreCase);
    walk.exclude = RuleList::parse(options.exclude, "", walk.ignoreCase);
    walk.hasExclude = !walk.exclude.empty();

    // The index: tracked files under the root. It is read by the calling
    // thread while the others walk (its checksum takes about as long as a
    // walk of the directories git lists); submodules are taken out of the
    // walk's list afterwards.
    IndexEntries index;
    size_t trackedFirst = 0, trackedEnd = 0;
    std::string indexPath;
    const char* indexError = nullptr;
    int indexErrno = 0;
    auto readTracked = [&] {
        if (!options.gitRules || !options.tracked || !repo.found) return;
        indexPath = repo.gitDir + "/index";
        std::string image;
        // The walk's threads are running: the index takes a slot too.
        walk.gate.acquire();
        int err = readFile(indexPath, image, stop);
        while (outOfDescriptors(err) && walk.gate.shrink()) {
            walk.gate.release();
            walk.gate.acquire();
            err = readFile(indexPath, image, stop);
        }
        walk.gate.release();
        if (err != 0 && err != ENOENT) {
            indexError = "the index cannot be read";
            indexErrno = err;
            return;
        }
        if (err == 0) indexError = readIndex(reinterpret_cast<const uint8_t*>(image.data()), image.size(), index);
        if (indexError) return;
        // Entries are sorted, so those under the root are one run.
        size_t lo = 0, hi = index.size();
        while (lo < hi) {
            size_t mid = lo + (hi - lo) / 2;
            if (index.path(mid) < std::string_view(walk.prefix))
                lo = mid + 1;
            else
                hi = mid;
        }
        trackedFirst = trackedEnd = lo;
        while (trackedEnd < index.size() && index.path(trackedEnd).starts_with(walk.prefix)) trackedEnd++;
    };

    int threads = options.threads > 0 ? options.threads : std::min(usableCpus(), kMaxWalkThreads);
    std::vector<ThreadState> states(static_cast<size_t>(threads));
    walk.gate.slots.store(threads, std::memory_order_relaxed);
    for (size_t t = 0; t < states.size(); t++) {
        states[t].index = static_cast<uint32_t>(t);
        if (!allocateBuffers(states[t], options.hash)) return fail(result, "out of memory", ENOMEM);
    }
    DirResult topResult;

    if (!rootIgnored) {
        auto* top = new DirItem;
        top->path = walk.prefix;
        top->rules = rules;
        top->result = &topResult;
        walk.queue.push_back(top);
        walk.states = &states;
        walk.maxThreads = threads;
        // While this thread reads the index, another one walks.
        bool readsIndex = options.gitRules && options.tracked && repo.found;
        if (readsIndex) {
            pthread_mutex_lock(&walk.queueMutex);
            walk.startThread();
            pthread_mutex_unlock(&walk.queueMutex);
        }
        readTracked();
        // A walk whose index cannot be read has no use: the others stop.
        if (indexError) walk.abandoned.store(true, std::memory_order_relaxed);
        walk.work(states[0]);
        walk.joinThreads();
    } else {
        readTracked();
    }
    if (indexError) return fail(result, indexError, indexErrno, kIndexErrorCode, indexPath);
    if (stop.stopped()) return fail(result, "the scan was stopped", 0, kStoppedCode);

    // The walk's files in order: one depth-first pass over the sorted
    // listings of the directories, each run of files one copy.
    size_t walked = 0, walkedBytes = 0;
    for (const ThreadState& state : states) {
        walked += state.count;
        walkedBytes += state.arena.size();
    }
    std::string files(walkedBytes, '\0');
    std::string digests(options.hash ? walked * kDigestSize : 0, '\0');
    std::string stats(options.stat ? walked * kStatRecordSize : 0, '\0');
    {
        struct Frame {
            const DirResult* dir;
            size_t next;
        };
        char* out = files.data();
        char* outDigest = digests.data();
        char* outStat = stats.data();
        std::vector<Frame> frames{{&topResult, 0}};
        while (!frames.empty()) {
            Frame& frame = frames.back();
            if (frame.next == frame.dir->parts.size()) {
                frames.pop_back();
                continue;
            }
            const Part& part = frame.dir->parts[frame.next++];
            if (part.child) {
                frames.push_back({part.child, 0});
                continue;
            }
            const ThreadState& state = states[part.thread];
            std::memcpy(out, state.arena.data() + part.begin, part.end - part.begin);
            out += part.end - part.begin;
            if (options.hash) {
                std::memcpy(outDigest, state.digests.data() + part.firstDigest * kDigestSize, part.count * kDigestSize);
                outDigest += part.count * kDigestSize;
            }
            if (options.stat) {
                std::memcpy(outStat, state.stats.data() + part.firstDigest * kStatRecordSize,
                            part.count * kStatRecordSize);
                outStat += part.count * kStatRecordSize;
            }
        }
    }
    for (ThreadState& state : states) {
        state.arena = std::string();
        state.digests = std::string();
        state.stats = std::string();
    }

    // Submodules are not entered. One that is checked out has a .git of its
    // own and was not; what the walk found below one that has none (the
    // index was read while the walk ran) is taken out again, in one pass
    // over both sorted lists.
    std::vector<std::string> submodules;
    for (size_t i = trackedFirst; i < trackedEnd; i++)
        if (index.modes[i] == 0160000 && index.path(i).size() > walk.prefix.size())
            submodules.push_back(std::string(index.path(i).substr(walk.prefix.size())) + "/");
    if (!submodules.empty()) {
        std::sort(submodules.begin(), submodules.end());
        auto below = [&](std::string_view p) {
            auto at = std::upper_bound(submodules.begin(), submodules.end(), p,
                                       [](std::string_view x, const std::string& y) { return x < y; });
            return at != submodules.begin() && p.starts_with(*(at - 1));
        };
        std::erase_if(walk.nested, [&](const std::string& n) { return below(n); });
        std::erase_if(walk.failures, [&](const WalkFailure& f) { return below(f.path); });
        std::string kept;
        std::string keptDigests;
        std::string keptStats;
        kept.reserve(files.size());
        if (options.hash) keptDigests.reserve(digests.size());
        if (options.stat) keptStats.reserve(stats.size());
        size_t ordinal = 0, next = 0;
        for (const char* p = files.data(); p < files.data() + files.size(); ordinal++) {
            std::string_view name(p);
            p += name.size() + 1;
            while (next < submodules.size() && submodules[next] < name && !name.starts_with(submodules[next])) next++;
            if (next < submodules.size() && name.starts_with(submodules[next])) {
                walked--;
                continue;
            }
            kept.append(name.data(), name.size() + 1);
            if (options.hash) keptDigests.append(digests, ordinal * kDigestSize, kDigestSize);
            if (options.stat) keptStats.append(stats, ordinal * kStatRecordSize, kStatRecordSize);
        }
        files = std::move(kept);
        digests = std::move(keptDigests);
        stats = std::move(keptStats);
    }

    // Tracked files the walk left out (ignored, or below an ignored
    // directory) that exist: listed all the same, as git lists them. Both
    // lists are sorted, so one pass over each finds them.
    std::string extraDigests;
    std::string extraStats;
    std::vector<std::string_view> extra;
    const size_t prefixLength = walk.prefix.size();
    const char* cursor = files.data();
    const char* filesEnd = cursor + files.size();
    auto current = [&] { return cursor < filesEnd ? std::string_view(cursor) : std::string_view(); };
    for (size_t i = trackedFirst; i < trackedEnd; i++) {
        std::string_view rel = index.path(i).substr(prefixLength);
        if (rel.empty()) continue;
        if (index.modes[i] == 0160000) {
            // A submodule that is there (checked out or not) is nested.
            int dirFd = openDirRelative(walk.rootFd, rel, stop);
            if (dirFd >= 0) {
                ::close(dirFd);
                if (walk.selectedWithParents(rel)) walk.addNested(rel);
            }
            continue;
        }
        while (cursor < filesEnd && current() < rel) cursor += current().size() + 1;
        if (cursor < filesEnd && current() == rel) continue;
        if (stop.stopped()) return fail(result, "the scan was stopped", 0, kStoppedCode);
        size_t slash = rel.rfind('/');
        std::string_view dirPart = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
        std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
        int dirFd = dirPart.empty() ? walk.rootFd : openDirRelative(walk.rootFd, dirPart, stop);
        if (dirFd < 0) continue;
        struct stat st;
        bool present = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && walk.selectedWithParents(rel);
        if (present && options.hash) {
            bool asLink = S_ISLNK(st.st_mode);
            struct stat target;
            if (asLink && options.followSymlinks && ::fstatat(dirFd, name.c_str(), &target, 0) == 0 &&
                S_ISREG(target.st_mode))
                asLink = false;
            uint8_t digest[kDigestSize] = {};
            int err = walk.hashEntry(dirFd, name.c_str(), asLink, options.followSymlinks, states[0], digest);
            // A file that vanished meanwhile is not there; a stop is seen below.
            if (err == ENOENT || err == ECANCELED)
                present = false;
            else if (err != 0)
                walk.addFailure(rel, err);
            if (present) extraDigests.append(reinterpret_cast<const char*>(digest), kDigestSize);
        }
        if (present && options.stat) appendStatRecord(dirFd, name.c_str(), extraStats);
        if (dirFd != walk.rootFd) ::close(dirFd);
        if (present) extra.push_back(rel);
    }
    if (stop.stopped()) return fail(result, "the scan was stopped", 0, kStoppedCode);

    size_t total = walked + extra.size();
    if (extra.empty()) {
        result->files = std::move(files);
        result->digests = std::move(digests);
        result->stats = std::move(stats);
    } else {
        // The two sorted lists, merged.
        size_t bytes = files.size() + extra.size();
        for (std::string_view entry : extra) bytes += entry.size();
        result->files.clear();
        result->files.reserve(bytes);
        result->digests.clear();
        if (options.hash) result->digests.reserve(total * kDigestSize);
        result->stats.clear();
        if (options.stat) result->stats.reserve(total * kStatRecordSize);
        cursor = files.data();
        const char* digest = digests.data();
        const char* statRecord = stats.data();
        size_t b = 0;
        while (cursor < filesEnd || b < extra.size()) {
            bool takeWalked = b >= extra.size() || (cursor < filesEnd && current() < extra[b]);
            std::string_view p = takeWalked ? current() : extra[b];
            result->files.append(p.data(), p.size());
            result->files.push_back('\0');
            if (options.hash) {
                result->digests.append(takeWalked ? digest : extraDigests.data() + b * kDigestSize, kDigestSize);
                if (takeWalked) digest += kDigestSize;
            }
            if (options.stat) {
                result->stats.append(takeWalked ? statRecord : extraStats.data() + b * kStatRecordSize,
                                     kStatRecordSize);
                if (takeWalked) statRecord += kStatRecordSize;
            }
            if (takeWalked)
                cursor += p.size() + 1;
            else
                b++;
        }
    }
    result->fileCount = total;

    std::sort(walk.nested.begin(), walk.nested.end());
    walk.nested.erase(std::unique(walk.nested.begin(), walk.nested.end()), walk.nested.end());
    result->nested.clear();
    for (const std::string& n : walk.nested) result->nested.append(n).push_back('\0');

    // Which of the listed files and nested entries the index records: one
    // pass over the sorted list beside the index's sorted run.
    result->indexRead = options.gitRules && options.tracked && repo.found;
    result->tracked.clear();
    result->nestedTracked.clear();
    if (result->indexRead) {
        result->tracked.assign(total, '\0');
        const char* at = result->files.data();
        const char* end = at + result->files.size();
        size_t ordinal = 0;
        for (size_t i = trackedFirst; i < trackedEnd && at < end; i++) {
            if (index.modes[i] == 0160000) continue;
            std::string_view rel = index.path(i).substr(prefixLength);
            while (at < end && std::string_view(at) < rel) {
                at += std::strlen(at) + 1;
                ordinal++;
            }
            if (at < end && std::string_view(at) == rel) result->tracked[ordinal] = static_cast<char>(index.stages[i]);
        }
        result->nestedTracked.reserve(walk.nested.size());
        for (const std::string& n : walk.nested)
            result->nestedTracked.push_back(std::binary_search(submodules.begin(), submodules.end(), n + "/") ? 1 : 0);
    }
    std::sort(walk.failures.begin(), walk.failures.end(),
              [](const WalkFailure& x, const WalkFailure& y) { return x.path < y.path; });
    // One entry a path: an unreadable .gitignore is reported once, also when
    // it is hashed too.
    walk.failures.erase(std::unique(walk.failures.begin(), walk.failures.end(),
                                    [](const WalkFailure& x, const WalkFailure& y) { return x.path == y.path; }),
                        walk.failures.end());
    result->failures = std::move(walk.failures);
    return true;
}

}  // namespace velmor::scan

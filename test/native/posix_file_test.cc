// Unit tests of the runtime's file access and the file hasher over it: the
// path checks that need no system call, the regular-file opens that never
// block, reads of pipes that give way to a stop, and the hasher's sizes.
// SOURCES: src/runtime/posix_file.cc src/runtime/teardown_registry.cc src/hash/file_read.cc
// SOURCES: src/hash/wide_hash.cc src/hash/wide_hash_far.cc src/hash/wide_hash_ahead.cc
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../src/hash/file_read.h"
#include "../../src/runtime/posix_file.h"
#include "check.h"

using namespace velmor;

namespace {

std::string tempDir() {
    char pattern[] = "/tmp/velmor-posix-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? made : "/tmp";
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) CHECK(false);
    ::close(fd);
}

std::vector<uint8_t> patterned(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    return out;
}

bool sameHash(XXH128_hash_t a, XXH128_hash_t b) { return a.low64 == b.low64 && a.high64 == b.high64; }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    std::string dir = tempDir();
    std::string file = dir + "/file";
    writeFile(file, patterned(10));

    // Paths refused without a system call, and the ones that open.
    struct {
        std::string path;
        int error;  // 0: opens
    } opens[] = {
        {file, 0},
        {file + std::string(1, '\0') + "tail", ENOENT},
        {std::string(kPathCapacity, 'x'), ENAMETOOLONG},
        {"/" + std::string(kPathCapacity - 2, 'x'), ENAMETOOLONG},  // 4095 bytes reach the kernel
        {dir + "/missing", ENOENT},
    };
    for (const auto& c : opens) {
        errno = 0;
        int fd = openForRead(c.path.data(), c.path.size());
        CHECK((fd >= 0) == (c.error == 0));
        if (c.error) CHECK(errno == c.error);
        closeFile(fd);
        errno = 0;
        fd = openRegular(c.path.data(), c.path.size());
        CHECK((fd >= 0) == (c.error == 0));
        if (c.error) CHECK(fd == -1 && errno == c.error);
        closeFile(fd);
    }

    // Only regular files open through openRegular; a FIFO without a writer
    // is refused at once instead of blocking the open.
    std::string fifo = dir + "/fifo";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    struct stat st;
    int fd = openRegular(file.data(), file.size(), &st);
    CHECK(fd >= 0 && S_ISREG(st.st_mode) && st.st_size == 10);
    closeFile(fd);
    for (const std::string& odd : {dir, fifo, std::string("/dev/null"), std::string("/dev/zero")})
        CHECK(openRegular(odd.data(), odd.size()) == kNotRegularFile);

    // openSource: regular files read plainly, pipes and devices by polling.
    FileSource source;
    CHECK(openSource(file.data(), file.size(), &source) >= 0 && !source.pollable);
    closeFile(source.fd);
    CHECK(openSource(fifo.data(), fifo.size(), &source) >= 0 && source.pollable);

    // A FIFO read waits for its writer, takes everything it writes in pieces
    // and ends when it leaves.
    std::vector<uint8_t> sent = patterned(200000);
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t at = 0; at < sent.size(); at += 50000) {
            if (::write(w, sent.data() + at, 50000) != 50000) CHECK(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::close(w);
    });
    std::vector<uint8_t> received(sent.size() + 10);
    size_t got = 0;
    CHECK(readFull(source, received.data(), received.size(), &got) == ReadStatus::ok);
    writer.join();
    CHECK(got == sent.size() && std::memcmp(received.data(), sent.data(), got) == 0);
    closeFile(source.fd);

    // With nothing ever written, a stop ends the read within a poll interval
    // or two; a stop set before the read ends it before any byte.
    CancelToken token;
    CHECK(openSource(fifo.data(), fifo.size(), &source) >= 0);
    source.stop.token = &token;
    auto start = std::chrono::steady_clock::now();
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancelToken(&token);
    });
    CHECK(readFull(source, received.data(), 16, &got) == ReadStatus::stopped && got == 0);
    canceller.join();
    CHECK(secondsSince(start) < 2.0);
    closeFile(source.fd);
    std::atomic<uint32_t> stopping{1};
    FileSource plain{::open(file.c_str(), O_RDONLY | O_CLOEXEC), false, StopCheck{&stopping, nullptr}};
    CHECK(readFull(plain, received.data(), 10, &got) == ReadStatus::stopped && got == 0);
    closeFile(plain.fd);

    // The external cancel byte counts as well as the token's own flag.
    CancelToken external;
    uint8_t flag = 0;
    external.externalFlag = &flag;
    CHECK(!isCancelled(external));
    flag = 1;
    CHECK(isCancelled(external));

    // The hasher at every block boundary, to the end and capped, and the
    // streaming adder over the same files.
    std::vector<uint8_t> buffer(kReadBlockSize);
    for (size_t size : {size_t{0}, size_t{1}, kReadBlockSize - 1, kReadBlockSize, kReadBlockSize + 1,
                        3 * kReadBlockSize, 3 * kReadBlockSize + 77}) {
        std::vector<uint8_t> bytes = patterned(size);
        writeFile(file, bytes);
        FileSource f{::open(file.c_str(), O_RDONLY | O_CLOEXEC), false, StopCheck{}};
        XXH128_hash_t hash{};
        CHECK(hashOpenFile(f, buffer.data(), kToEnd, &hash) == FileStatus::ok);
        CHECK(sameHash(hash, XXH3_128bits(bytes.data(), size)));
        ::lseek(f.fd, 0, SEEK_SET);
        uint64_t cap = size / 2;
        CHECK(hashOpenFile(f, buffer.data(), cap, &hash) == FileStatus::ok);
        CHECK(sameHash(hash, XXH3_128bits(bytes.data(), size < 2 * kReadBlockSize ? cap : size)));
        ::lseek(f.fd, 0, SEEK_SET);
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_128bits_reset(&state);
        CHECK(addOpenFile(f, &state, buffer.data(), true) == FileStatus::ok);
        CHECK(sameHash(XXH3_128bits_digest(&state), XXH3_128bits(bytes.data(), size)));
        closeFile(f.fd);
        uint8_t digest[16] = {};
        CHECK(digestRegularFile(file.data(), file.size(), StopCheck{}, buffer.data(), digest) == FileStatus::ok);
    }
    // Each failure says why: the errno of the call that failed and its
    // name, or for a file that is not regular, EISDIR for a directory and
    // no errno for anything else.
    uint8_t digest[16] = {1};
    FileFailure failure;
    CHECK(digestRegularFile(fifo.data(), fifo.size(), StopCheck{}, buffer.data(), digest, &failure) ==
          FileStatus::notRegular);
    CHECK(failure.err == 0 && failure.syscall == nullptr);
    CHECK(digestRegularFile(dir.data(), dir.size(), StopCheck{}, buffer.data(), digest, &failure) ==
          FileStatus::notRegular);
    CHECK(failure.err == EISDIR);
    std::string missing = dir + "/missing";
    CHECK(digestRegularFile(missing.data(), missing.size(), StopCheck{}, buffer.data(), digest, &failure) ==
          FileStatus::cannotOpen);
    CHECK(failure.err == ENOENT && std::strcmp(failure.syscall, "open") == 0);
    CHECK(digest[0] == 1);  // untouched by the failures
    // A read that fails carries the read's errno: a directory opened as a
    // source reads with EISDIR.
    {
        FileSource source{::open(dir.c_str(), O_RDONLY | O_CLOEXEC), false, StopCheck{}};
        XXH128_hash_t hash{};
        FileFailure readFailure;
        CHECK(hashOpenFile(source, buffer.data(), kToEnd, &hash, &readFailure) == FileStatus::readError);
        CHECK(readFailure.err == EISDIR && std::strcmp(readFailure.syscall, "read") == 0);
        XXH3_state_t state;
        XXH3_INITSTATE(&state);
        XXH3_128bits_reset(&state);
        readFailure = FileFailure{};
        CHECK(addOpenFile(source, &state, buffer.data(), true, &readFailure) == FileStatus::readError);
        CHECK(readFailure.err == EISDIR && std::strcmp(readFailure.syscall, "read") == 0);
        closeFile(source.fd);
    }

    // openOrCreate makes the missing folders above a file.
    std::string nested = dir + "/a/b/c.bin";
    fd = openOrCreate(nested.c_str());
    CHECK(fd >= 0);
    closeFile(fd);

    std::string cleanup = "rm -rf '" + dir + "'";
    if (std::system(cleanup.c_str()) != 0) CHECK(false);
    return checkSummary("posix_file_test");
}

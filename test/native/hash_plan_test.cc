// Unit tests of the multi-file digests' plain parts: the encoded path list
// and the planning of jobs and chunks.
// SOURCES: src/hash/path_list.cc src/hash/batch_plan.cc src/runtime/worker_pool.cc
#include <cstring>
#include <string>
#include <vector>

#include "../../src/hash/batch_plan.h"
#include "../../src/hash/path_list.h"
#include "../../src/runtime/worker_pool.h"
#include "check.h"

using namespace velmor;

namespace {

// The entries of `bytes` as strings, parsed from a heap copy of exactly
// that many bytes so that ASan catches any read past the end.
std::vector<std::string> entries(const std::string& bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    PathTable table;
    CHECK(table.parse(copy.empty() ? nullptr : copy.data(), copy.size()));
    std::vector<std::string> out;
    for (size_t i = 0; i < table.count(); i++)
        out.emplace_back(reinterpret_cast<const char*>(table.entry(i)), table.entryLength(i));
    return out;
}

using List = std::vector<std::string>;

}  // namespace

int main() {
    using namespace std::string_literals;
    CHECK(entries("a\0b\0"s) == (List{"a", "b"}));
    CHECK(entries("a\0b"s) == (List{"a"}));
    CHECK(entries("ab"s).empty());
    CHECK(entries(""s).empty());
    CHECK(entries("\0"s) == (List{""}));
    CHECK(entries("\0a\0\0b\0\0"s) == (List{"", "a", "", "b", ""}));

    // Growth past the first 16 entries and several doublings.
    std::string many;
    for (int i = 0; i < 1000; i++) many += std::to_string(i) + '\0';
    List parsed = entries(many);
    CHECK(parsed.size() == 1000);
    CHECK(parsed.front() == "0" && parsed[16] == "16" && parsed.back() == "999");

    // Entries are copied with their NUL only when they fit.
    std::string two = "abc\0"s + std::string(20, 'x') + '\0';
    PathTable table;
    CHECK(table.parse(reinterpret_cast<const uint8_t*>(two.data()), two.size()));
    char out[20];
    CHECK(table.copyEntry(0, out, sizeof out) && std::strcmp(out, "abc") == 0);
    CHECK(!table.copyEntry(1, out, sizeof out));  // 20 bytes and a NUL
    char fits[21];
    CHECK(table.copyEntry(1, fits, sizeof fits) && std::strlen(fits) == 20);
    // Changing the bytes after parsing never makes a copy read past them.
    std::memset(&two[0], 'y', two.size());
    CHECK(table.copyEntry(0, out, sizeof out) && std::strcmp(out, "yyy") == 0);

    // planBatch(files, requestedThreads): {jobs, chunk}.
    struct {
        uint64_t files;
        int32_t threads;
        int jobs;
        uint64_t chunk;
    } plans[] = {
        {1, 0, 1, 1},          {5, 0, 2, 1},  {5, 2, 2, 1},    {5, 1, 1, 1},    {100000, 8, 8, 32},
        {40, 1, 1, 10},        {40, 4, 4, 2}, {39, 10, 10, 1}, {41, 10, 10, 1}, {80, 10, 10, 2},
        {1000000, 64, 10, 32}, {7, 3, 2, 1},  {8, -1, 2, 1},   {4, 10, 1, 1},   {330, 10, 10, 8},
    };
    for (const auto& p : plans) {
        BatchPlan plan = planBatch(p.files, p.threads);
        CHECK(plan.jobs == p.jobs && plan.chunk == p.chunk);
        if (plan.jobs != p.jobs || plan.chunk != p.chunk)
            std::fprintf(stderr, "  %llu files, %d threads: %d jobs, chunk %llu\n",
                         static_cast<unsigned long long>(p.files), p.threads, plan.jobs,
                         static_cast<unsigned long long>(plan.chunk));
    }
    // Automatic thread counts follow the online processors, at least 2.
    int cpus = onlineCpus() < 2 ? 2 : onlineCpus();
    BatchPlan automatic = planBatch(100000, 0);
    CHECK(automatic.jobs == (cpus < 10 ? cpus : 10) && automatic.chunk == 32);
    return checkSummary("hash_plan_test");
}

// Unit tests of the pool's process-wide settings and job planning.
// SOURCES: src/runtime/worker_pool.cc
#include "../../src/runtime/worker_pool.h"

#include "check.h"

using namespace velmor;

int main() {
    struct {
        const char* value;
        uint32_t expected;
    } timeouts[] = {
        {nullptr, 15000},
        {"", 15000},
        {"0", 15000},
        {"-5", 15000},
        {"3600001", 15000},
        {"abc", 15000},
        {"3600000", 3600000},
        {"250ms", 250},
        {"  42", 42},
        {"+7", 7},
        {"1", 1},
        {"99999999999999999999", 15000},
    };
    for (const auto& row : timeouts) CHECK(parseIdleTimeout(row.value) == row.expected);

    // laneCount(requested, items, cap, perLane)
    CHECK(laneCount(4, 0, 10, 32) == 1);
    CHECK(laneCount(4, 1, 10, 32) == 1);
    CHECK(laneCount(4, 33, 10, 32) == 2);
    CHECK(laneCount(4, 10000, 10, 32) == 4);
    CHECK(laneCount(100, 10000, 10, 32) == 10);
    CHECK(laneCount(1, 10000, 10, 32) == 1);
    int cpus = onlineCpus() < 2 ? 2 : onlineCpus();
    int expected = cpus < 10 ? cpus : 10;
    CHECK(laneCount(0, 10000, 10, 32) == expected);

    CHECK(maxThreads() >= 2 && maxThreads() <= 32);
    return checkSummary("pool_test");
}

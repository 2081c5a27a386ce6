// Unit tests of the pool's process-wide settings and job planning, of its
// wake-ups (bursts of single jobs put in the way submitTask does), and of
// taking a job back out of the queue.
// SOURCES: src/runtime/worker_pool.cc
#include "../../src/runtime/worker_pool.h"

#include <time.h>

#include <cstring>
#include <new>

#include "check.h"

using namespace velmor;

namespace {

struct CountJob final : PoolJob {
    std::atomic<int>* done = nullptr;
    void run() override { done->fetch_add(1, std::memory_order_release); }
};

int64_t nowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void pauseUs(long us) {
    timespec t{0, us * 1000};
    nanosleep(&t, nullptr);
}

// Bursts of 1 to 24 jobs with pauses of 0 to 300 us between them, so that
// workers are found busy, spinning or asleep. Every burst must be run well
// within the idle timeout (15 s): a lost wake-up would leave its jobs until a
// sleeping worker's deadline. Returns 1 at the first burst that stalled.
int runBursts(WorkerPool* pool, int bursts) {
    static CountJob jobs[24];
    static std::atomic<int> done{0};
    for (auto& job : jobs) job.done = &done;
    uint32_t seed = 12345;
    int stalled = 0;
    for (int b = 0; b < bursts; b++) {
        seed = seed * 1103515245 + 12345;
        int n = 1 + static_cast<int>((seed >> 16) % 24);
        done.store(0);
        for (int i = 0; i < n; i++) {
            enqueueJob(pool, &jobs[i]);
            growForBacklog(pool);
            wakeIdle(pool, 1);
        }
        int64_t deadline = nowMs() + 5000;
        while (done.load(std::memory_order_acquire) < n && nowMs() < deadline) cpuPause();
        if (done.load() < n) {
            stalled++;
            // Let the idle deadline finish them before the jobs go away.
            while (done.load(std::memory_order_acquire) < n) pauseUs(1000);
            break;
        }
        pauseUs(static_cast<long>((seed >> 8) % 300));
    }
    return stalled;
}

// The jobs left in the queue, in the order workers would take them.
int drainOrder(WorkerPool* pool, PoolJob* const* jobs, int count, int* order) {
    int n = 0;
    while (PoolJob* job = popJob(pool)) {
        for (int i = 0; i < count; i++)
            if (jobs[i] == job) order[n] = i;
        n++;
    }
    return n;
}

// removeJob from the head, middle and tail of a queue with no workers: the
// others keep their order, the tail stays right for later pushes, and a job
// that is not queued is reported as gone.
void checkRemoveJob() {
    alignas(64) static WorkerPool pool;
    std::memset(static_cast<void*>(&pool), 0, sizeof pool);
    new (&pool) WorkerPool();
    initPool(&pool);
    static CountJob jobs[4];
    PoolJob* const all[4] = {&jobs[0], &jobs[1], &jobs[2], &jobs[3]};
    struct {
        int remove;
        int left[3];
    } rows[] = {{0, {1, 2, 3}}, {1, {0, 2, 3}}, {3, {0, 1, 2}}};
    for (const auto& row : rows) {
        for (PoolJob* job : all) enqueueJob(&pool, job);
        CHECK(removeJob(&pool, all[row.remove]));
        CHECK(!removeJob(&pool, all[row.remove]));
        CHECK(pool.queued.load() == 3);
        int order[4] = {-1, -1, -1, -1};
        CHECK(drainOrder(&pool, all, 4, order) == 3);
        CHECK(order[0] == row.left[0] && order[1] == row.left[1] && order[2] == row.left[2]);
        CHECK(pool.queued.load() == 0 && pool.hasWork.load() == 0);
    }
    // After the tail was removed, a push lands behind the new tail.
    enqueueJob(&pool, all[0]);
    enqueueJob(&pool, all[1]);
    CHECK(removeJob(&pool, all[1]));
    enqueueJob(&pool, all[2]);
    int order[4] = {-1, -1, -1, -1};
    CHECK(drainOrder(&pool, all, 4, order) == 2);
    CHECK(order[0] == 0 && order[1] == 2);
    // The only job: the queue is empty afterwards.
    enqueueJob(&pool, all[3]);
    CHECK(removeJob(&pool, all[3]));
    CHECK(pool.head == nullptr && pool.tail == nullptr && pool.hasWork.load() == 0);
    CHECK(popJob(&pool) == nullptr);
    destroyPool(&pool);
}

}  // namespace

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
    CHECK(usableCpus() >= 1 && usableCpus() <= onlineCpus());

    checkRemoveJob();

    // No burst waits for an idle deadline; afterwards nothing is left queued
    // and, once the pool is shut, nobody spins.
    alignas(64) static WorkerPool pool;
    std::memset(static_cast<void*>(&pool), 0, sizeof pool);
    new (&pool) WorkerPool();
    initPool(&pool);
    CHECK(runBursts(&pool, 3000) == 0);
    CHECK(pool.threadCount.load() >= 1 && pool.threadCount.load() <= maxThreads());
    CHECK(pool.queued.load() == 0);
    destroyPool(&pool);
    CHECK(pool.spinning.load() == 0);
    return checkSummary("pool_test");
}

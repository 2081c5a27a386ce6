#include "worker_pool.h"

#include <errno.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmor {

namespace {

std::once_flag cpuOnce;
int cpuCount = 1;
int threadLimit = 2;

std::once_flag timeoutOnce;
uint32_t timeoutMs = 15000;

int usableCount = 1;

// How long a worker keeps looking for work before it sleeps. Between a batch
// of completions and the tasks JavaScript puts in in reply lie some tens of
// microseconds; a worker still looking then takes them without a semaphore
// round trip. A post that wakes a sleeper costs its producer more than that
// (measured: about 20 us per post on a virtual machine, against under 2 us
// for the rest of a task's path on the JavaScript thread).
constexpr int64_t kSpinNs = 100000;

void computeCpus() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    cpuCount = n > 0 ? static_cast<int>(n) : 1;
    int limit = cpuCount > kMaxPoolThreads ? kMaxPoolThreads : cpuCount;
    threadLimit = limit < 2 ? 2 : limit;
    cpu_set_t set;
    CPU_ZERO(&set);
    int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : cpuCount;
    usableCount = usable < 1 ? 1 : usable;
}

int64_t monotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void lockThreads(WorkerPool* pool) {
    // A mutex failure means corrupted state; nothing sensible can follow.
    if (pthread_mutex_lock(&pool->threadsMutex) != 0) {
        std::fputs("velmor: pthread_mutex_lock failed\n", stderr);
        std::abort();
    }
}

void unlockThreads(WorkerPool* pool) { pthread_mutex_unlock(&pool->threadsMutex); }

void lockQueue(WorkerPool* pool) {
    for (;;) {
        if (pool->queueLock.exchange(1, std::memory_order_acquire) == 0) return;
        while (pool->queueLock.load(std::memory_order_relaxed) != 0) cpuPause();
    }
}

void unlockQueue(WorkerPool* pool) { pool->queueLock.store(0, std::memory_order_release); }

// popJob for spinning workers: while someone holds queueLock (a producer
// putting work in, most often) a spinner looks again later instead of
// queueing up behind it, so that spinners never hold the producer up.
PoolJob* tryPopJob(WorkerPool* pool) {
    if (pool->queueLock.load(std::memory_order_relaxed) != 0) return nullptr;
    return popJob(pool);
}

bool queueHasJob(WorkerPool* pool) {
    lockQueue(pool);
    bool any = pool->head != nullptr;
    unlockQueue(pool);
    return any;
}

bool isStopping(WorkerPool* pool) { return pool->stopping.load(std::memory_order_acquire) == 1; }

void drainQueue(WorkerPool* pool) {
    while (PoolJob* job = popJob(pool)) job->run();
}

// A worker that takes a job and leaves more behind wakes the next idle worker
// before it starts: wake-ups then fan out from worker to worker, and the
// producer, which posted at most once, never pays for the rest.
void runJob(WorkerPool* pool, PoolJob* job) {
    if (pool->queued.load(std::memory_order_relaxed) > 0) wakeIdle(pool, 1);
    job->run();
}

// The long look for work before sleeping, by at most half the usable
// processors at a time (none on two or fewer), so that spinning never crowds
// out the JavaScript thread. A producer posts nobody while a worker spins here;
// the spinner lowers `spinning` before it counts itself idle and looks at the
// queue a last time, so either it sees the job or the producer sees it gone.
PoolJob* spinForJob(WorkerPool* pool) {
    int limit = usableCpus() > 2 ? usableCpus() / 2 : 0;
    int32_t now = pool->spinning.load(std::memory_order_relaxed);
    do {
        if (now >= limit) return nullptr;
    } while (!pool->spinning.compare_exchange_weak(now, now + 1, std::memory_order_seq_cst, std::memory_order_relaxed));
    PoolJob* found = nullptr;
    int64_t deadline = monotonicNs() + kSpinNs;
    for (uint32_t spin = 1; !found; spin++) {
        cpuPause();
        if (pool->hasWork.load(std::memory_order_relaxed)) found = tryPopJob(pool);
        if ((spin & 63) == 0 && (isStopping(pool) || monotonicNs() > deadline)) break;
    }
    pool->spinning.fetch_sub(1, std::memory_order_seq_cst);
    return found;
}

// Called after every wake-up by a post: that post is taken.
void takeWake(WorkerPool* pool) {
    int32_t pending = pool->wakesPending.load(std::memory_order_relaxed);
    while (pending > 0 && !pool->wakesPending.compare_exchange_weak(pending, pending - 1, std::memory_order_seq_cst,
                                                                    std::memory_order_relaxed)) {
    }
}

// A worker removes itself from the thread list when it has nothing to do.
// Returns true when the calling thread has been detached and must end now.
bool tryRetire(WorkerPool* pool) {
    lockThreads(pool);
    if (isStopping(pool) || queueHasJob(pool)) {
        unlockThreads(pool);
        return false;
    }
    pthread_t self = pthread_self();
    int index = -1;
    for (int i = 0; i < pool->threadCount; i++) {
        if (pthread_equal(pool->threads[i], self)) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        unlockThreads(pool);
        return false;
    }
    pool->threadCount--;
    pool->threads[index] = pool->threads[pool->threadCount];
    // A job may have been queued between the first look and the removal; the
    // producer saw this thread in the list and started nobody, so stay.
    if (queueHasJob(pool)) {
        pool->threads[pool->threadCount] = self;
        pool->threadCount++;
        unlockThreads(pool);
        return false;
    }
    pthread_detach(self);
    unlockThreads(pool);
    return true;
}

// Lock order: threadsMutex, then queueLock (only in tryRetire); nothing takes
// them the other way round. A worker counts itself idle before its last look
// at the queue, and a producer reads idleCount after releasing queueLock, so
// either the worker sees the job or the producer sees the worker and posts.
// The same holds for `spinning` (lowered before that last look) and for
// `wakesPending` (lowered after the wake-up, before the next look).
void* workerLoop(void* arg) {
    auto* pool = static_cast<WorkerPool*>(arg);
    // Named so that the pool's threads can be told apart from node's own.
    pthread_setname_np(pthread_self(), "velmor-pool");
    uint32_t gen = pool->generation.load(std::memory_order_acquire);
    for (;;) {
        if (pool->hasWork.load(std::memory_order_relaxed)) {
            if (PoolJob* job = popJob(pool)) {
                runJob(pool, job);
                continue;
            }
        }
        if (isStopping(pool)) {
            drainQueue(pool);
            return nullptr;
        }
        PoolJob* found = nullptr;
        for (int spin = 0; spin < 32 && !found; spin++) {
            cpuPause();
            if (pool->hasWork.load(std::memory_order_relaxed)) found = popJob(pool);
        }
        if (!found) found = spinForJob(pool);
        if (found) {
            runJob(pool, found);
            continue;
        }
        pool->idleCount.fetch_add(1, std::memory_order_seq_cst);
        if (PoolJob* job = popJob(pool)) {
            pool->idleCount.fetch_sub(1, std::memory_order_seq_cst);
            runJob(pool, job);
            continue;
        }
        uint32_t ms = idleTimeoutMs();
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += ms / 1000;
        deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
        if (deadline.tv_nsec > 999999999L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        int rc;
        do {
            rc = sem_timedwait(&pool->wakeSem, &deadline);
        } while (rc != 0 && errno == EINTR);
        pool->idleCount.fetch_sub(1, std::memory_order_seq_cst);
        if (rc == 0) takeWake(pool);
        if (rc != 0) {
            if (tryRetire(pool)) return nullptr;
            continue;
        }
        if (isStopping(pool)) {
            drainQueue(pool);
            return nullptr;
        }
        uint32_t now = pool->generation.load(std::memory_order_acquire);
        if (now == gen) continue;
        if (tryRetire(pool)) return nullptr;
        gen = now;
    }
}

}  // namespace

void initPool(WorkerPool* pool) { sem_init(&pool->wakeSem, 0, 0); }

void enqueueJob(WorkerPool* pool, PoolJob* job) {
    job->next = nullptr;
    lockQueue(pool);
    if (pool->tail)
        pool->tail->next = job;
    else
        pool->head = job;
    pool->tail = job;
    pool->queued.store(pool->queued.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    pool->hasWork.store(1, std::memory_order_relaxed);
    unlockQueue(pool);
}

PoolJob* popJob(WorkerPool* pool) {
    lockQueue(pool);
    PoolJob* job = pool->head;
    if (job) {
        pool->head = job->next;
        pool->queued.store(pool->queued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (!pool->head) {
            pool->tail = nullptr;
            pool->hasWork.store(0, std::memory_order_relaxed);
        }
        job->next = nullptr;
    } else {
        pool->hasWork.store(0, std::memory_order_relaxed);
    }
    unlockQueue(pool);
    return job;
}

bool removeJob(WorkerPool* pool, PoolJob* job) {
    lockQueue(pool);
    PoolJob* previous = nullptr;
    PoolJob* at = pool->head;
    while (at && at != job) {
        previous = at;
        at = at->next;
    }
    if (at) {
        if (previous)
            previous->next = at->next;
        else
            pool->head = at->next;
        if (pool->tail == at) pool->tail = previous;
        pool->queued.store(pool->queued.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (!pool->head) pool->hasWork.store(0, std::memory_order_relaxed);
        at->next = nullptr;
    }
    unlockQueue(pool);
    return at != nullptr;
}

int ensureThreads(WorkerPool* pool, int n) {
    if (isStopping(pool)) return 0;
    lockThreads(pool);
    if (isStopping(pool)) {
        unlockThreads(pool);
        return 0;
    }
    int target = n < maxThreads() ? n : maxThreads();
    if (target <= pool->threadCount) {
        unlockThreads(pool);
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // File jobs keep a 128 KiB read buffer on their stack.
    pthread_attr_setstacksize(&attr, kWorkerStackSize);
    int count = pool->threadCount;
    int failure = 0;
    while (count < target) {
        // pthread_create reports its error as its result, not in errno.
        failure = pthread_create(&pool->threads[count], &attr, workerLoop, pool);
        if (failure != 0) break;
        count++;
    }
    pool->threadCount = count;
    pthread_attr_destroy(&attr);
    unlockThreads(pool);
    return failure;
}

void wakeIdle(WorkerPool* pool, int count) {
    // A worker in its long spin takes one of the jobs without a post.
    count -= pool->spinning.load(std::memory_order_seq_cst);
    if (count <= 0) return;
    int pending = pool->wakesPending.load(std::memory_order_seq_cst);
    // For a single job, a post on its way is enough: the worker it wakes
    // looks at the queue after this push, and wakes the next sleeper itself
    // if it leaves jobs behind (runJob). A burst of jobs thus costs the
    // producer one post, not one per job.
    if (count == 1 && pending > 0) return;
    // Idle workers that a post is already on its way to are not counted.
    int sleepers = pool->idleCount.load(std::memory_order_seq_cst) - pending;
    if (count > sleepers) count = sleepers;
    if (count <= 0) return;
    // Counted before the posts, so that the count never falls behind them.
    // Two producers racing here may both post; the extra wake-up finds the
    // queue empty and the worker goes back to sleep.
    pool->wakesPending.fetch_add(count, std::memory_order_seq_cst);
    for (int i = 0; i < count; i++) sem_post(&pool->wakeSem);
}

int growForBacklog(WorkerPool* pool) {
    int32_t threads = pool->threadCount.load(std::memory_order_relaxed);
    // Single jobs gain nothing from more workers than processors to run them.
    int limit = usableCpus() < maxThreads() ? usableCpus() : maxThreads();
    if (limit < 2) limit = 2;
    if (threads >= limit) return 0;
    if (threads > 0 &&
        pool->queued.load(std::memory_order_relaxed) <= pool->idleCount.load(std::memory_order_seq_cst) + 1)
        return 0;
    return ensureThreads(pool, threads + 1);
}

void shutdownPool(WorkerPool* pool) {
    uint32_t expected = 0;
    if (!pool->stopping.compare_exchange_strong(expected, 1)) return;
    pthread_t local[kMaxPoolThreads];
    lockThreads(pool);
    int count = pool->threadCount;
    for (int i = 0; i < count; i++) {
        sem_post(&pool->wakeSem);
        local[i] = pool->threads[i];
    }
    pool->threadCount = 0;
    unlockThreads(pool);
    for (int i = 0; i < count; i++) pthread_join(local[i], nullptr);
}

void destroyPool(WorkerPool* pool) {
    shutdownPool(pool);
    sem_destroy(&pool->wakeSem);
}

int laneCount(uint32_t requested, uint64_t items, int cap, uint64_t perLane) {
    uint64_t limit = requested > 0 ? requested : static_cast<uint64_t>(onlineCpus() < 2 ? 2 : onlineCpus());
    uint64_t lanes = perLane ? (items + perLane - 1) / perLane : items;
    if (lanes > static_cast<uint64_t>(cap)) lanes = static_cast<uint64_t>(cap);
    if (lanes > limit) lanes = limit;
    return lanes == 0 ? 1 : static_cast<int>(lanes);
}

int onlineCpus() {
    std::call_once(cpuOnce, computeCpus);
    return cpuCount;
}

int maxThreads() {
    std::call_once(cpuOnce, computeCpus);
    return threadLimit;
}

int usableCpus() {
    std::call_once(cpuOnce, computeCpus);
    return usableCount;
}

uint32_t parseIdleTimeout(const char* value) {
    if (!value || !*value) return 15000;
    long ms = std::strtol(value, nullptr, 10);
    return ms >= 1 && ms <= 3600000 ? static_cast<uint32_t>(ms) : 15000;
}

uint32_t idleTimeoutMs() {
    std::call_once(timeoutOnce, [] { timeoutMs = parseIdleTimeout(std::getenv("VELMOR_POOL_IDLE_TIMEOUT_MS")); });
    return timeoutMs;
}

}  // namespace velmor

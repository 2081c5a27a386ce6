// The module's own pool of POSIX worker threads: an intrusive FIFO of jobs
// guarded by a spin lock, and up to 32 workers started on demand that retire
// after an idle timeout or when JavaScript calls poolTrim.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>

namespace velmor {

/// One unit of work for the pool. Whoever puts a job in owns it: the pool
/// calls `run` and never destroys the job itself.
struct PoolJob {
    virtual void run() = 0;
    virtual ~PoolJob() = default;

    /// Queue link while the job waits; the same field links a finished
    /// PromiseTask into the completion list, so a job is in one list at a time.
    PoolJob* next = nullptr;
};

constexpr int kMaxPoolThreads = 32;
constexpr size_t kWorkerStackSize = 262144;

struct WorkerPool {
    std::atomic<uint8_t> queueLock{0};
    std::atomic<uint8_t> hasWork{0};
    PoolJob* head = nullptr;
    PoolJob* tail = nullptr;
    /// Jobs in the queue; changed under queueLock, read without it.
    std::atomic<int32_t> queued{0};
    /// Posts of wakeSem made by wakeIdle and not yet taken by a worker. Never
    /// above the semaphore's real count of untaken posts (workers lower it
    /// on every wake-up, never below 0), so a producer that skips its post
    /// because of it leaves the job to a worker that is about to wake.
    std::atomic<int32_t> wakesPending{0};
    /// Workers in the long spin before sleep; a job put in now is theirs.
    std::atomic<int32_t> spinning{0};
    sem_t wakeSem;
    pthread_mutex_t threadsMutex = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<uint32_t> stopping{0};
    std::atomic<uint32_t> generation{0};
    // Changed under threadsMutex; read without it by submitTask.
    std::atomic<int32_t> threadCount{0};
    std::atomic<int32_t> idleCount{0};
    pthread_t threads[kMaxPoolThreads];
};

/// Initialises the wake semaphore of a zero-filled pool. Starts no thread.
void initPool(WorkerPool* pool);

/// Appends `job` at the tail of the queue. Starts no thread and wakes nobody.
void enqueueJob(WorkerPool* pool, PoolJob* job);

/// Removes and returns the first queued job, or null when the queue is empty.
PoolJob* popJob(WorkerPool* pool);

/// Removes `job` from the queue if it is still there. Returns true when it
/// was removed (no worker will run it), false when a worker took it first.
/// Walks the queue: meant for the rare job that cannot be run.
bool removeJob(WorkerPool* pool, PoolJob* job);

/// Makes sure at least min(n, maxThreads) workers exist. Never stops one.
/// Returns 0, or the error of the pthread_create that failed (EAGAIN when
/// the process or user may start no more threads), in which case fewer
/// threads exist than asked for, possibly none.
int ensureThreads(WorkerPool* pool, int n);

/// Posts the wake semaphore `count` times, but only as many times as there
/// are idle workers not already being woken (producers never post for busy
/// workers, nor twice for one sleeper). A woken worker that leaves jobs in
/// the queue wakes the next idle one itself.
void wakeIdle(WorkerPool* pool, int count);

/// For a producer of single jobs: when the queue holds more jobs than the
/// idle workers can take and the pool is below maxThreads, starts one more
/// worker. A lone job in the queue never starts one, so calls awaited one
/// after another keep sharing a single worker. Returns what ensureThreads
/// returned, or 0 when no thread was started.
int growForBacklog(WorkerPool* pool);

/// Stops the pool: every queued job still runs, then all workers are joined.
/// Idempotent.
void shutdownPool(WorkerPool* pool);

/// Shuts the pool down (if not yet done) and destroys its semaphore.
void destroyPool(WorkerPool* pool);

/// Number of parallel jobs for an operation over `items` items:
/// ceil(items / perLane), capped at `cap` and at `requested` (or the online
/// CPUs, at least 2, when requested is 0); never below 1.
int laneCount(uint32_t requested, uint64_t items, int cap, uint64_t perLane);

/// Process-wide values, computed once per process.
int onlineCpus();
int maxThreads();
/// The processors this process may run on (its affinity mask), at least 1.
int usableCpus();
uint32_t idleTimeoutMs();

/// Parses a VELMOR_POOL_IDLE_TIMEOUT_MS value: null or empty, or anything
/// outside 1..3600000 after strtol, gives 15000.
uint32_t parseIdleTimeout(const char* value);

/// A processor pause hint for spin loops.
inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace velmor

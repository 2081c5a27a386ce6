/*
 * Sizes claims so that a job has about four to take, or more once the cap of 32 files applies.
 */
#include "batch_plan.h"

#include "../runtime/worker_pool.h"

namespace velmor {

BatchPlan planBatch(uint64_t count, int32_t requested) {
    uint32_t limit = requested > 0 ? static_cast<uint32_t>(requested) : 0;
    uint64_t jobs = static_cast<uint64_t>(laneCount(limit, count, kMaxBatchJobs, kFilesPerJob));
    uint64_t chunk = 1;
    if (count >= kFilesPerJob * jobs) {
        // With 1,000 files and 10 jobs, 1000 / 40 gives chunks of 25.
        chunk = count / (kFilesPerJob * jobs);
        if (chunk > kMaxChunk) chunk = kMaxChunk;
    }
    uint64_t chunks = (count + chunk - 1) / chunk;
    if (jobs > chunks) jobs = chunks;
    if (jobs < 1) jobs = 1;
    return BatchPlan{static_cast<int>(jobs), chunk};
}

}  // namespace velmor

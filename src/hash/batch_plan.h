// How a parallel multi-file digest divides its files between pool jobs.
// Plain C++.
#pragma once

#include <cstdint>

namespace velmor {

/// At most this many jobs per operation, and about one job per this many
/// files.
constexpr int kMaxBatchJobs = 10;
constexpr uint64_t kFilesPerJob = 4;
/// A job claims at most this many files at a time.
constexpr uint64_t kMaxChunk = 32;

struct BatchPlan {
    int jobs;
    uint64_t chunk;
};

/// Plans `count` files (at least 1) for `requested` threads (0 or less:
/// one per online processor, at least 2). jobs = ceil(count / 4) capped at
/// 10 and at the thread limit; chunk = count / (4 × jobs) capped at 32, or 1
/// for fewer than 4 × jobs files; then no more jobs than chunks.
BatchPlan planBatch(uint64_t count, int32_t requested);

}  // namespace velmor

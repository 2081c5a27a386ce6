// The pool-side half of cacheWrite and cacheWriteNew: the write tasks, the
// parallel jobs that refresh or build the entries of an image, and the
// payload item lists the calls pin for them.
#pragma once

#include <napi.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "../runtime/args.h"
#include "../runtime/kept_bytes.h"
#include "../runtime/promise_task.h"
#include "cache_lock.h"
#include "cache_tasks.h"
#include "cache_writer.h"

namespace velmor {

/// The payload items of one kind read from a write call's argument, with
/// one strong reference per item's typed array so that the bytes stay
/// valid while the pool uses them. Released on the JavaScript thread.
struct PayloadItems {
    std::vector<PayloadSpan> items;
    /// Each item's typed array, or a private copy of one whose buffer is
    /// resizable or growable.
    std::vector<KeptBytes> kept;

    PayloadList list() const { return {items.empty() ? nullptr : items.data(), static_cast<uint32_t>(items.size())}; }
    /// More items than the format can record (a write must not happen).
    bool tooMany() const { return items.size() > kMaxItems; }
};

/// Reads argument `index` as an array of typed arrays. Anything that is not
/// a non-empty array gives no items. An element that is not a typed array
/// throws the TypeError "FileHashCache: <kind> payload items must be
/// Uint8Array"; more than 134,217,728 bytes in total throw the RangeError
/// "FileHashCache: total <kind> payload size exceeds 128 MiB". An item over a
/// resizable or growable buffer is copied; a copy that cannot be allocated
/// throws "FileHashCache: out of memory". Returns false with the exception
/// pending (and `out` emptied) on any of these.
bool readPayloadItems(const Napi::CallbackInfo& info, size_t index, const char* kind, PayloadItems& out);

/// How many jobs examine `work` entries of an image with `entryCount`
/// entries, and how many entries each claim takes: jobs = one per four
/// entries of work, at most 8 and at most the online CPUs (at least 2);
/// chunk = entryCount / (8 × jobs) kept within 4..64; jobs lowered to the
/// number of chunks. Both at least 1.
void planRefresh(uint32_t work, uint32_t entryCount, int& jobs, uint32_t& chunk);

/// The shared state of one parallel examination of an image's entries.
/// The bytes of one given stat record: inode, modification and change time
/// (nanoseconds since the epoch, wrapping) and size, each 8 bytes in host
/// order, from a stat that follows a symbolic link; all zero for none.
constexpr size_t kGivenStatSize = 32;

struct RefreshScan {
    uint8_t* entries = nullptr;
    const uint8_t* pathEnds = nullptr;
    const uint8_t* pathText = nullptr;
    uint32_t pathBytes = 0;
    uint32_t entryCount = 0;
    uint32_t chunk = 4;
    /// Next entry index to claim.
    std::atomic<uint32_t> claim{0};
    /// Jobs that have not finished their run.
    std::atomic<int32_t> running{0};
    /// The root directory, or -1: jobs then use full paths.
    int rootFd = -1;
    const uint8_t* rootPath = nullptr;
    size_t rootLength = 0;
    /// A fresh image: every entry is built as new, no changed mark is set
    /// and failures leave the entry all zero.
    bool freshImage = false;
    const CancelToken* token = nullptr;
    const WorkerPool* pool = nullptr;
    /// Stat records the caller took already (the project scan's), one per
    /// entry, kGivenStatSize bytes each, or null. A pending entry whose
    /// record equals what it recorded is verified without a stat of its
    /// own; any other goes the usual way. Used only when there are exactly
    /// entryCount records.
    const uint8_t* givenStats = nullptr;
    size_t givenStatsLength = 0;

    /// Opens the root directory when there are more than three entries.
    void openRoot();
    void closeRoot();
    /// Cancelled, or the environment is shutting down.
    bool stopped() const;
    /// One job's run: examines claimed chunks until none is left or the
    /// scan must stop, then counts the job down. True for the job that
    /// finished last, which then owns the completion.
    bool runLane();
};

/// Puts `jobs` of `slots` on the pool, asks for threads and wakes idle
/// workers. `scan.running` must already count them.
void startJobs(WorkerPool* pool, PoolJob* const* slots, int jobs);

class CacheWriteTask;
class CacheWriteNewTask;

struct RefreshJob : PoolJob {
    CacheWriteTask* task = nullptr;
    void run() override;
};

struct NewEntryJob : PoolJob {
    CacheWriteNewTask* task = nullptr;
    void run() override;
};

/// cacheWrite: refreshes the entries of a dataBuf that are not verified,
/// rebuilds it first for a changed file list, and writes it.
class alignas(64) CacheWriteTask : public CacheTask {
public:
    CacheWriteTask(napi_env env, uint8_t* state, size_t stateLength, KeptValue&& stateRef)
        : CacheTask(env, "cacheWrite", state, stateLength, std::move(stateRef)) {}
    ~CacheWriteTask() override;

    void execute() override;
    void onComplete() override;
    /// The last refresh job: writes (or, refresh-only, just finishes).
    void finishScan();

    uint8_t* dataBuf = nullptr;
    size_t dataLength = 0;
    const uint8_t* fileList = nullptr;
    size_t fileListLength = 0;
    uint32_t expectedCount = 0;
    bool refreshOnly = false;
    /// More payload items of one kind than the format can record: nothing
    /// is done, and the call resolves -1 even in refresh-only mode.
    bool refused = false;
    LockHolder lock;
    const uint8_t* rootPath = nullptr;
    size_t rootLength = 0;
    PayloadItems compressed;
    PayloadItems uncompressed;
    bool written = false;
    /// The errno of the call that made the write fail, 0 for none.
    int failure = 0;
    Hash128 statHash;
    /// The image for a changed file list, owned by the task.
    uint8_t* rebuilt = nullptr;
    size_t rebuiltLength = 0;
    /// The image being refreshed and written, with its header and layout as
    /// they were checked once; later steps never re-read the header.
    uint8_t* image = nullptr;
    CacheHeader header;
    ImageLayout layout;
    RefreshScan scan;
    RefreshJob jobs[8];
    /// The dataBuf is kept as it is (the refresh writes into it); the file
    /// list and root as the pool reads them.
    KeptBytes dataKeep;
    KeptBytes listKeep;
    KeptBytes rootKeep;
    KeptBytes statsKeep;

private:
    bool rebuildForFileList();
    void releaseAndFinish();
    void writeAndFinish();
};

/// cacheWriteNew: builds a fresh image for a file list, hashes every entry
/// and writes it.
class alignas(64) CacheWriteNewTask : public CacheTask {
public:
    CacheWriteNewTask(napi_env env, uint8_t* state, size_t stateLength, KeptValue&& stateRef)
        : CacheTask(env, "cacheWriteNew", state, stateLength, std::move(stateRef)) {}
    ~CacheWriteNewTask() override;

    void execute() override;
    void onComplete() override;
    void finishScan();

    const uint8_t* fileList = nullptr;
    size_t fileListLength = 0;
    uint32_t expectedCount = 0;
    uint32_t version = 0;
    bool fingerprintGiven = false;
    int32_t lockTimeout = 0;
    uint8_t fingerprint[16] = {};
    uint8_t userData[32] = {};
    const uint8_t* rootPath = nullptr;
    size_t rootLength = 0;
    PayloadItems compressed;
    PayloadItems uncompressed;
    LockHolder lock;
    /// The wait for the lock when the task takes it itself, one attempt per
    /// run of execute().
    LockWait lockWait;
    bool written = false;
    /// The errno of the call that made the lock or the write fail, 0 for
    /// none.
    int failure = 0;
    Hash128 statHash;
    uint8_t* image = nullptr;
    size_t imageLength = 0;
    CacheHeader header;
    ImageLayout layout;
    RefreshScan scan;
    NewEntryJob jobs[8];
    KeptBytes listKeep;
    KeptBytes rootKeep;

private:
    void releaseAndFinish();
    void writeAndFinish();
};

/// Carries entries from `oldImage` over to `newImage` where their paths
/// match, walking both path lists in ascending byte order; a carried entry
/// keeps its stat fields and hash and is flagged pending. Stops at the end
/// of either list or at the first path end offset that decreases or exceeds
/// its image's pathBytes. Returns the number of entries carried.
uint32_t carryEntriesOver(const uint8_t* oldImage, const ImageLayout& oldLayout, uint8_t* newImage,
                          const ImageLayout& newLayout);

}  // namespace velmor

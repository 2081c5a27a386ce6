// Module registration: the per-environment initialisation and the export
// table, in the order JavaScript sees the properties.
#include <napi.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "addon_data.h"
#include "exports.h"
#include "external_buffer.h"
#include "kept_bytes.h"
#include "promise_task.h"
#include "teardown_registry.h"

namespace velmor {

namespace {

// Sets up one environment of the addon and fills its exports object. The registration entry point
// calls init, which first has createAddonData build the state the exported functions later fetch
// through getAddonData, then walks a static table and sets one property per entry. An entry with a
// function becomes a callable, and one with a null function becomes a number. The state owns the
// worker pool and the async handle through which finished tasks reach the JavaScript thread, and
// it lives until the cleanup hook registered here has run its course.
struct ExportEntry {
    const char* name;
    Export function;  // null for the numbers
    // Read only when function is null, so the 0 in the function entries is never exported.
    double number;
};

// Version and sizes of the cache format, for the JavaScript cache layer.
constexpr double kCacheAbiVersion = 1;
constexpr double kCacheAbiStateHeaderSize = 96;
constexpr double kCacheAbiHeaderSize = 80;

// Table order is property order, because init sets the entries one by one. For example,
// cacheAbiHeaderSize has a null function and so becomes the number 80.
const ExportEntry kExports[] = {
    {"getCpuFeatures", getCpuFeatures, 0},
    {"digestBufferTo", digestBufferTo, 0},
    {"digestBufferRangeTo", digestBufferRangeTo, 0},
    {"digestStringTo", digestStringTo, 0},
    {"encodedPathsDigestFilesParallelTo", encodedPathsDigestFilesParallelTo, 0},
    {"encodedPathsDigestFilesSequentialTo", encodedPathsDigestFilesSequentialTo, 0},
    {"digestFileTo", digestFileTo, 0},
    {"streamAllocState", streamAllocState, 0},
    {"streamReset", streamReset, 0},
    {"streamAddBuffer", streamAddBuffer, 0},
    {"streamAddString", streamAddString, 0},
    {"streamDigestTo", streamDigestTo, 0},
    {"streamAddFile", streamAddFile, 0},
    {"streamAddFilesParallel", streamAddFilesParallel, 0},
    {"streamAddFilesSequential", streamAddFilesSequential, 0},
    {"streamIsBusy", streamIsBusy, 0},
    {"streamClone", streamClone, 0},
    {"cacheOpen", cacheOpen, 0},
    {"cacheOpenLockOnly", cacheOpenLockOnly, 0},
    {"cacheWrite", cacheWrite, 0},
    {"cacheWriteNew", cacheWriteNew, 0},
    {"cacheAbiVersion", nullptr, kCacheAbiVersion},
    {"cacheAbiStateHeaderSize", nullptr, kCacheAbiStateHeaderSize},
    {"cacheAbiHeaderSize", nullptr, kCacheAbiHeaderSize},
    {"cacheClose", cacheClose, 0},
    {"cacheIsLocked", cacheIsLocked, 0},
    {"cacheWaitUnlocked", cacheWaitUnlocked, 0},
    {"cacheFireCancel", cacheFireCancel, 0},
    {"cacheStatHash", cacheStatHash, 0},
    {"cacheFileStatGet", cacheFileStatGet, 0},
    {"filesEqual", filesEqual, 0},
    {"findProjectRoot", findProjectRoot, 0},
    {"findProjectRootSync", findProjectRootSync, 0},
    {"findNearestProjectFiles", findNearestProjectFiles, 0},
    {"findNearestProjectFilesSync", findNearestProjectFilesSync, 0},
    {"poolTrim", poolTrim, 0},
    {"lz4CompressBlock", lz4CompressBlock, 0},
    {"lz4CompressBlockTo", lz4CompressBlockTo, 0},
    {"lz4CompressBlockAsync", lz4CompressBlockAsync, 0},
    {"lz4DecompressBlock", lz4DecompressBlock, 0},
    {"lz4DecompressBlockTo", lz4DecompressBlockTo, 0},
    {"lz4DecompressBlockAsync", lz4DecompressBlockAsync, 0},
    {"lz4CompressBound", lz4CompressBound, 0},
    {"lz4ReadAndCompress", lz4ReadAndCompress, 0},
    {"lz4DecompressAndWrite", lz4DecompressAndWrite, 0},
};

#if defined(__x86_64__)
// Runs CPUID once, when the module file is loaded.
[[maybe_unused]] const bool kCpuDetected = [] {
    __builtin_cpu_init();
    return true;
}();
#endif

}  // namespace

// Creates the environment's AddonData, or throws and returns null.
AddonData* createAddonData(napi_env env) {
    void* memory = std::aligned_alloc(alignof(AddonData), sizeof(AddonData));
    if (!memory) {
        napi_throw_error(env, nullptr, "velmor: out of memory allocating AddonData");
        return nullptr;
    }
    std::memset(memory, 0, sizeof(AddonData));
    auto* addon = new (memory) AddonData();
    initPool(&addon->pool);

    auto* handle = static_cast<uv_async_t*>(std::calloc(1, sizeof(uv_async_t)));
    if (!handle) {
        destroyPool(&addon->pool);
        addon->~AddonData();
        std::free(memory);
        napi_throw_error(env, nullptr, "velmor: out of memory allocating async handle");
        return nullptr;
    }
    uv_loop_t* loop = nullptr;
    napi_get_uv_event_loop(env, &loop);
    handle->data = addon;
    addon->asyncHandle = handle;
    uv_async_init(loop, handle, drainCompletions);
    // An idle module never keeps the event loop alive; submitTask references
    // the handle only while tasks are pending.
    uv_unref(reinterpret_cast<uv_handle_t*>(handle));
    addon->env = env;

    napi_value resource = nullptr;
    napi_value name = nullptr;
    napi_create_object(env, &resource);
    napi_create_string_utf8(env, "velmor", NAPI_AUTO_LENGTH, &name);
    napi_async_init(env, resource, name, &addon->asyncContext);
    napi_create_reference(env, resource, 1, &addon->resourceRef);
    captureResizeGetters(env, &addon->resizableGetter, &addon->growableGetter);
    addon->bufferAllocator = captureBufferAllocator(env);
    napi_set_instance_data(env, addon, nullptr, nullptr);
    napi_add_async_cleanup_hook(env, beginTeardown, addon, nullptr);
    environmentStarted();
    return addon;
}

napi_value initModule(napi_env env, napi_value exportsValue) {
    createAddonData(env);
    Napi::Env napiEnv(env);
    Napi::Object exports(env, exportsValue);
    for (const ExportEntry& entry : kExports) {
        if (entry.function)
            exports.Set(entry.name, Napi::Function::New(napiEnv, entry.function));
        else
            exports.Set(entry.name, Napi::Number::New(napiEnv, entry.number));
    }
    return exportsValue;
}

Napi::Value getCpuFeatures(const Napi::CallbackInfo& info) {
    // Both flags stay false on architectures other than x86-64. The avx512 flag covers the
    // foundation subset (avx512f) only.
    bool avx2 = false;
    bool avx512 = false;
#if defined(__x86_64__)
    __builtin_cpu_init();
    avx2 = __builtin_cpu_supports("avx2") != 0;
    avx512 = __builtin_cpu_supports("avx512f") != 0;
#endif
    Napi::Object result = Napi::Object::New(info.Env());
    result.Set("avx2", Napi::Boolean::New(info.Env(), avx2));
    result.Set("avx512", Napi::Boolean::New(info.Env(), avx512));
    return result;
}

Napi::Value poolTrim(const Napi::CallbackInfo& info) {
    AddonData* addon = getAddonData(info.Env());
    if (!addon || addon->pool.stopping.load() == 1) return info.Env().Undefined();
    // Raised before the posts, so that a worker woken by one of them already sees the new
    // generation.
    addon->pool.generation.fetch_add(1);
    int idle = addon->pool.idleCount.load();
    // One post per worker counted idle: with idleCount at 3, the semaphore is posted three times,
    // and with 0 not at all.
    for (int i = 0; i < idle; i++) sem_post(&addon->pool.wakeSem);
    return info.Env().Undefined();
}

}  // namespace velmor

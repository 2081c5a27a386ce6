// Every JavaScript function the module exports, grouped by the folder that
// implements it. module.cc attaches them in the export table's order.
#pragma once

#include <napi.h>

namespace velmor {

using Export = Napi::Value (*)(const Napi::CallbackInfo&);

struct AddonData;

/// Creates the environment's AddonData (pool, completion handle, cleanup
/// hook) and makes it the environment's instance data. Returns null, with a
/// JavaScript exception pending, when memory runs out. Every native entry
/// calls it once at registration.
AddonData* createAddonData(napi_env env);

/// The main entry: creates the environment's AddonData and attaches the
/// module's exports to `exports`, in the export table's order.
napi_value initModule(napi_env env, napi_value exports);

// runtime
Napi::Value getCpuFeatures(const Napi::CallbackInfo& info);
// Each function here has the signature of Export, so its address can be stored in a table of that
// type. Changing the parameters in a definition alone would create an overload, and the declared
// function would then be missing at link time.
Napi::Value poolTrim(const Napi::CallbackInfo& info);

// hash
Napi::Value digestBufferTo(const Napi::CallbackInfo& info);
Napi::Value digestBufferRangeTo(const Napi::CallbackInfo& info);
Napi::Value digestStringTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesParallelTo(const Napi::CallbackInfo& info);
Napi::Value encodedPathsDigestFilesSequentialTo(const Napi::CallbackInfo& info);
Napi::Value digestFileTo(const Napi::CallbackInfo& info);
Napi::Value streamAllocState(const Napi::CallbackInfo& info);
Napi::Value streamReset(const Napi::CallbackInfo& info);
// An implementation that returns an empty Napi::Value with no exception pending gives JavaScript
// undefined.
Napi::Value streamAddBuffer(const Napi::CallbackInfo& info);
Napi::Value streamAddString(const Napi::CallbackInfo& info);
Napi::Value streamDigestTo(const Napi::CallbackInfo& info);
Napi::Value streamAddFile(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesParallel(const Napi::CallbackInfo& info);
Napi::Value streamAddFilesSequential(const Napi::CallbackInfo& info);
Napi::Value streamIsBusy(const Napi::CallbackInfo& info);
Napi::Value streamClone(const Napi::CallbackInfo& info);
Napi::Value filesEqual(const Napi::CallbackInfo& info);

// cache
Napi::Value cacheOpen(const Napi::CallbackInfo& info);
Napi::Value cacheOpenLockOnly(const Napi::CallbackInfo& info);
Napi::Value cacheWrite(const Napi::CallbackInfo& info);
Napi::Value cacheWriteNew(const Napi::CallbackInfo& info);
Napi::Value cacheClose(const Napi::CallbackInfo& info);
Napi::Value cacheIsLocked(const Napi::CallbackInfo& info);
Napi::Value cacheWaitUnlocked(const Napi::CallbackInfo& info);
Napi::Value cacheFireCancel(const Napi::CallbackInfo& info);
Napi::Value cacheStatHash(const Napi::CallbackInfo& info);
Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info);

// project
Napi::Value findProjectRoot(const Napi::CallbackInfo& info);
// Defined in unbuilt_exports.cc with the rest of this group. The searches in project_search.h use
// plain C strings and result structs, so they do not have this signature and cannot be exported
// directly.
Napi::Value findProjectRootSync(const Napi::CallbackInfo& info);
Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info);
Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info);

// lz4
Napi::Value lz4CompressBlock(const Napi::CallbackInfo& info);
Napi::Value lz4CompressBlockTo(const Napi::CallbackInfo& info);
// The info object and the handles read from it are valid only during the call. Work that continues
// on a pool thread therefore needs its own hold on its input: a KeptValue for a buffer's memory,
// or a copy such as PathText for a path.
Napi::Value lz4CompressBlockAsync(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlock(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlockTo(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressBlockAsync(const Napi::CallbackInfo& info);
Napi::Value lz4CompressBound(const Napi::CallbackInfo& info);
Napi::Value lz4ReadAndCompress(const Napi::CallbackInfo& info);
Napi::Value lz4DecompressAndWrite(const Napi::CallbackInfo& info);

}  // namespace velmor

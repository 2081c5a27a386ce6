// cacheWrite and cacheWriteNew: read and check the arguments, pin the
// buffers and payload items, take the lock over, and queue the write task.
#include <cstdio>
#include <cstring>
#include <new>

#include "../runtime/addon_data.h"
#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "cache_format.h"
#include "cache_registry.h"
#include "cache_write_tasks.h"

namespace velmor {

namespace {

/// The bytes of a typed-array argument, for every element type.
bool readTypedBytes(napi_env env, napi_value value, ByteView& out) {
    return velmor::readTypedBytes(env, value, &out.data, &out.length);
}

Napi::Value resolvedWith(napi_env env, double value) { return resolvedPromise(env, Napi::Number::New(env, value)); }

/// Takes the lock named by the state's lockHandle out of the registry and
/// sets lockHandle to -1. An unknown handle gives no lock.
LockHolder takeStateLock(AddonData* addon, uint8_t* state) {
    const int32_t handle = loadI32(state + kStateLockHandle);
    storeI32(state + kStateLockHandle, -1);
    if (handle == -1) return LockHolder();
    return takeLock(addon, handle);
}

bool truthy(napi_env env, napi_value value) {
    napi_value coerced = nullptr;
    bool result = false;
    if (napi_coerce_to_bool(env, value, &coerced) != napi_ok) return false;
    napi_get_value_bool(env, coerced, &result);
    return result;
}

}  // namespace

bool readPayloadItems(const Napi::CallbackInfo& info, size_t index, const char* kind, PayloadItems& out) {
    out.items.clear();
    out.kept.clear();
    if (index >= info.Length()) return true;
    napi_env env = info.Env();
    napi_value value = info[index];
    bool isArray = false;
    if (!value || napi_is_array(env, value, &isArray) != napi_ok || !isArray) return true;
    uint32_t length = 0;
    if (napi_get_array_length(env, value, &length) != napi_ok || length == 0) return true;
    // A sparse array can claim any length; its holes fail below, so room is
    // reserved only for a modest number up front.
    out.items.reserve(length < 65536 ? length : 65536);
    out.kept.reserve(length < 65536 ? length : 65536);
    uint64_t total = 0;
    ResizeMemo memo;
    for (uint32_t i = 0; i < length; i++) {
        napi_value element = nullptr;
        KeptBytes bytes;
        KeepStatus status = KeepStatus::notTypedArray;
        if (napi_get_element(env, value, i, &element) == napi_ok)
            status = keepBytes(env, element, &bytes, ResizePolicy::copy, LengthRule::bytes, &memo);
        if (status != KeepStatus::ok) {
            out.items.clear();
            out.kept.clear();
            // A throwing getter leaves its own exception, which ends the call.
            if (exceptionPending(env)) return false;
            if (status == KeepStatus::outOfMemory) {
                throwError(env, "FileHashCache: out of memory");
            } else {
                char message[96];
                std::snprintf(message, sizeof message, "FileHashCache: %s payload items must be Uint8Array", kind);
                throwTypeError(env, message);
            }
            return false;
        }
        out.items.push_back({bytes.data(), bytes.length()});
        total += bytes.length();
        out.kept.push_back(std::move(bytes));
        if (total > kMaxSectionBytes) {
            out.items.clear();
            out.kept.clear();
            char message[96];
            std::snprintf(message, sizeof message, "FileHashCache: total %s payload size exceeds 128 MiB", kind);
            throwRangeError(env, message);
            return false;
        }
    }
    return true;
}

namespace {

/// Keeps a typed-array argument for the pool, copying a view over a
/// resizable or growable buffer. False only when that copy cannot be had.
bool keepInput(napi_env env, napi_value value, KeptBytes* out) {
    return keepBytes(env, value, out, ResizePolicy::copy, LengthRule::bytes) == KeepStatus::ok;
}

}  // namespace

Napi::Value cacheWrite(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    KeptValue stateRef;
    size_t stateLength = 0;
    uint8_t* state = getStateBuffer(info, stateRef, &stateLength);
    ByteView data, list, root;
    if (!state || info.Length() <= 5 || !readTypedBytes(env, info[1], data) || !readTypedBytes(env, info[3], root))
        return resolvedWith(env, -1);
    if (refuseResizableState(info, "cacheWrite")) return Napi::Value();
    const bool hasList = readTypedBytes(env, info[2], list);
    // The refresh writes its results into the dataBuf itself, so a copy
    // cannot stand in for it.
    KeptBytes dataKeep;
    if (keepBytes(env, info[1], &dataKeep, ResizePolicy::refuse, LengthRule::bytes) == KeepStatus::resizable)
        return throwTypeError(env,
                              "cacheWrite: dataBuf must not be a view of a resizable ArrayBuffer or a growable "
                              "SharedArrayBuffer");

    PayloadItems compressed, uncompressed;
    if (!readPayloadItems(info, 4, "compressed", compressed)) return Napi::Value();
    if (!readPayloadItems(info, 5, "uncompressed", uncompressed)) return Napi::Value();

    KeptBytes listKeep, rootKeep;
    if ((hasList && !keepInput(env, info[2], &listKeep)) || !keepInput(env, info[3], &rootKeep))
        return rejectedPromise(env, "cacheWrite: out of memory");
    // Stat records taken by the caller's scan, for a refresh of the image's
    // own list only (a new list would not line up with them).
    ByteView stats;
    KeptBytes statsKeep;
    const bool givenStats = !hasList && info.Length() > 6 && readTypedBytes(env, info[6], stats) && stats.length > 0;
    if (givenStats && !keepInput(env, info[6], &statsKeep)) return rejectedPromise(env, "cacheWrite: out of memory");
    auto* task = new (std::nothrow) CacheWriteTask(env, state, stateLength, std::move(stateRef));
    if (!task) return rejectedPromise(env, "cacheWrite: out of memory");
    task->dataKeep = std::move(dataKeep);
    task->dataBuf = task->dataKeep.data();
    task->dataLength = task->dataKeep.length();
    if (hasList) {
        task->listKeep = std::move(listKeep);
        task->fileList = task->listKeep.data();
        task->fileListLength = task->listKeep.length();
    }
    task->expectedCount = load32(state + kStateFileCount);
    task->refreshOnly = (load32(state + kStateWriteFlags) & kWriteFlagRefreshOnly) != 0;
    task->rootKeep = std::move(rootKeep);
    task->rootPath = task->rootKeep.data();
    task->rootLength = root.length ? root.length - 1 : 0;
    if (givenStats) {
        task->statsKeep = std::move(statsKeep);
        task->scan.givenStats = task->statsKeep.data();
        task->scan.givenStatsLength = task->statsKeep.length();
    }
    task->compressed = std::move(compressed);
    task->uncompressed = std::move(uncompressed);
    // A refresh writes no file and needs no lock; every other write takes
    // the state's lock with it, so lockHandle is -1 from here on.
    if (!task->refreshOnly) task->lock = takeStateLock(task->addon, state);
    Napi::Value promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value cacheWriteNew(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    KeptValue stateRef;
    size_t stateLength = 0;
    uint8_t* state = getStateBuffer(info, stateRef, &stateLength);
    ByteView list, root;
    if (!state || info.Length() <= 4 || !readTypedBytes(env, info[1], list) || !readTypedBytes(env, info[2], root))
        return resolvedWith(env, -1);
    if (refuseResizableState(info, "cacheWriteNew")) return Napi::Value();

    PayloadItems compressed, uncompressed;
    if (!readPayloadItems(info, 3, "compressed", compressed)) return Napi::Value();
    if (!readPayloadItems(info, 4, "uncompressed", uncompressed)) return Napi::Value();

    KeptBytes listKeep, rootKeep;
    if (!keepInput(env, info[1], &listKeep) || !keepInput(env, info[2], &rootKeep))
        return rejectedPromise(env, "cacheWriteNew: out of memory");
    auto* task = new (std::nothrow) CacheWriteNewTask(env, state, stateLength, std::move(stateRef));
    if (!task) return rejectedPromise(env, "cacheWriteNew: out of memory");
    task->listKeep = std::move(listKeep);
    task->fileList = task->listKeep.data();
    task->fileListLength = task->listKeep.length();
    task->rootKeep = std::move(rootKeep);
    task->rootPath = task->rootKeep.data();
    task->rootLength = root.length ? root.length - 1 : 0;
    std::memcpy(task->fingerprint, state + kStateFingerprint, 16);
    for (uint8_t byte : task->fingerprint) task->fingerprintGiven |= byte != 0;
    task->expectedCount = load32(state + kStateFileCount);
    task->version = load32(state + kStateVersion);
    task->lockTimeout = loadI32(state + kStateLockTimeout);
    task->lockWait = LockWait(task->lockTimeout);
    std::memcpy(task->userData, state + kStateUserData, 32);
    task->compressed = std::move(compressed);
    task->uncompressed = std::move(uncompressed);
    if (info.Length() > 5 && truthy(env, info[5])) task->lock = takeStateLock(task->addon, state);
    Napi::Value promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

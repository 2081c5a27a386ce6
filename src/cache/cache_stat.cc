// cacheStatHash and cacheFileStatGet: the cache file's own stat identity,
// compared with or stored into the state header, without taking the lock.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "cache_file_read.h"
#include "cache_format.h"

namespace velmor {

namespace {

/// The fileStatHash of the cache file named in the state, or false when it
/// cannot be opened or stat'ed. A cache file is a regular file: anything
/// else counts as none (a FIFO would block a plain read-only open, and with
/// it the JavaScript thread, until a writer came).
bool currentStatHash(const uint8_t* state, size_t stateLength, Hash128* out) {
    char path[kPathBufferSize];
    size_t length = 0;
    if (!copyCachePath(state, stateLength, path, &length) || length == 0) return false;
    struct stat st;
    int fd = openRegular(path, length, &st);
    if (fd < 0) return false;
    closeFile(fd);
    *out = fileStatHash(st);
    return true;
}

}  // namespace

Napi::Value cacheStatHash(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    size_t length = 0;
    uint8_t* state = peekStateBuffer(info, &length);
    Hash128 hash;
    if (!state || !currentStatHash(state, length, &hash)) return Napi::Boolean::New(env, true);
    return Napi::Boolean::New(env, !stateHashMatches(state, hash));
}

Napi::Value cacheFileStatGet(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    size_t length = 0;
    uint8_t* state = peekStateBuffer(info, &length);
    if (!state) return Napi::Env(env).Undefined();
    Hash128 hash;
    if (!currentStatHash(state, length, &hash)) hash = Hash128{};
    storeStateHash(state, hash);
    return Napi::Env(env).Undefined();
}

}  // namespace velmor

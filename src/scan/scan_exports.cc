// The scanner's exports: the arguments are read into WalkOptions on the
// JavaScript thread, the walk runs on a pool worker (or the calling thread),
// and the raw result is handed back as a few Buffers:
//   { files, digests, failures, failureErrnos, nested, tracked,
//     nestedTracked, quotePath }
// files, failures and nested hold names each followed by a NUL; digests
// holds 16 bytes per file, or is null; failureErrnos holds positive errnos;
// tracked and nestedTracked hold a byte per file and per nested entry (its
// number of index entries, see walker.h), or are null when no index was read;
// quotePath is the repository's core.quotePath. With kListForm, also
// `text` (the names one after another, without their NULs) and `ends` (a
// uint32 in host order per file: where its name ends in `text`), the form
// the file hash cache keeps its list in.
#include "scan_exports.h"

#include <cstring>
#include <new>
#include <string>

#include "../runtime/args.h"
#include "../runtime/error_value.h"
#include "../runtime/external_buffer.h"
#include "../runtime/promise_task.h"
#include "walker.h"

namespace velmor::scan {

namespace {

// Flags of the native calls; lib/scan.js sets the same bits.
constexpr uint32_t kGitRules = 1;
constexpr uint32_t kTracked = 2;
constexpr uint32_t kFollowSymlinks = 4;
constexpr uint32_t kHash = 8;
constexpr uint32_t kHasInclude = 16;
constexpr uint32_t kListForm = 32;
constexpr uint32_t kStatFiles = 64;

bool readString(const Napi::CallbackInfo& info, size_t index, std::string& out) {
    if (index >= info.Length() || !info[index].IsString()) {
        throwTypeError(info.Env(), "scan: a string was expected");
        return false;
    }
    out = info[index].As<Napi::String>().Utf8Value();
    return true;
}

// Reads the arguments shared by both forms into `options`. Returns false
// with an exception pending.
bool readOptions(const Napi::CallbackInfo& info, WalkOptions& options, bool& listForm) {
    if (!readString(info, 0, options.root)) return false;
    uint32_t flags = readUint32(info, 1, kGitRules | kTracked);
    listForm = flags & kListForm;
    options.gitRules = flags & kGitRules;
    options.tracked = flags & kTracked;
    options.followSymlinks = flags & kFollowSymlinks;
    options.hash = flags & kHash;
    options.hasInclude = flags & kHasInclude;
    options.stat = flags & kStatFiles;
    if (!readString(info, 2, options.exclude) || !readString(info, 3, options.include)) return false;
    if (info.Length() <= 4 || !info[4].IsArray()) {
        throwTypeError(info.Env(), "scan: an array of settings was expected");
        return false;
    }
    Napi::Array settings = info[4].As<Napi::Array>();
    std::string* fields[] = {&options.home, &options.xdgConfigHome, &options.systemConfig, &options.globalConfig};
    for (uint32_t i = 0; i < 4; i++) {
        Napi::Value value = settings.Get(i);
        if (!value.IsString()) {
            throwTypeError(info.Env(), "scan: settings must be strings");
            return false;
        }
        *fields[i] = value.As<Napi::String>().Utf8Value();
    }
    options.hasGlobalConfig = options.globalConfig != std::string(1, '\0');
    if (!options.hasGlobalConfig) options.globalConfig.clear();
    return true;
}

napi_value bufferOf(napi_env env, const std::string& bytes) { return newBufferCopy(env, bytes.data(), bytes.size()); }

// The names of `files` without their NULs, and where each ends, as the
// file hash cache lists them. False when memory runs out. A name cannot end
// past 4 GiB: the cache refuses lists that large before it reads these.
bool listFormOf(const WalkResult& result, std::string& text, std::string& ends) {
    if (result.files.size() - result.fileCount > UINT32_MAX) return false;
    text.resize(result.files.size() - result.fileCount);
    ends.resize(result.fileCount * sizeof(uint32_t));
    char* out = text.data();
    const char* at = result.files.data();
    const char* end = at + result.files.size();
    for (size_t i = 0; at < end; i++) {
        size_t length = std::strlen(at);
        std::memcpy(out, at, length);
        out += length;
        uint32_t offset = static_cast<uint32_t>(out - text.data());
        std::memcpy(ends.data() + i * sizeof offset, &offset, sizeof offset);
        at += length + 1;
    }
    return true;
}

// The raw result object, or null with an exception pending.
napi_value resultObject(napi_env env, const WalkResult& result, bool hash, bool listForm, bool stat) {
    Napi::Env e(env);
    Napi::Object object = Napi::Object::New(e);
    std::string failurePaths;
    for (const WalkFailure& failure : result.failures) failurePaths.append(failure.path).push_back('\0');
    napi_value files = bufferOf(env, result.files);
    napi_value digests = hash ? bufferOf(env, result.digests) : e.Null();
    napi_value failures = bufferOf(env, failurePaths);
    napi_value nested = bufferOf(env, result.nested);
    napi_value tracked = result.indexRead ? bufferOf(env, result.tracked) : e.Null();
    napi_value nestedTracked = result.indexRead ? bufferOf(env, result.nestedTracked) : e.Null();
    if (!files || !digests || !failures || !nested || !tracked || !nestedTracked) {
        if (!exceptionPending(env)) throwError(env, "scan: out of memory");
        return nullptr;
    }
    Napi::Array errnos = Napi::Array::New(e, result.failures.size());
    for (size_t i = 0; i < result.failures.size(); i++)
        errnos.Set(static_cast<uint32_t>(i), Napi::Number::New(e, result.failures[i].err));
    object.Set("files", Napi::Value(e, files));
    object.Set("digests", Napi::Value(e, digests));
    object.Set("failures", Napi::Value(e, failures));
    object.Set("failureErrnos", errnos);
    object.Set("nested", Napi::Value(e, nested));
    object.Set("tracked", Napi::Value(e, tracked));
    object.Set("nestedTracked", Napi::Value(e, nestedTracked));
    object.Set("quotePath", Napi::Boolean::New(e, result.quotePath));
    if (listForm) {
        std::string text, ends;
        napi_value textValue = listFormOf(result, text, ends) ? bufferOf(env, text) : nullptr;
        napi_value endsValue = textValue ? bufferOf(env, ends) : nullptr;
        if (!textValue || !endsValue) {
            if (!exceptionPending(env)) throwError(env, "scan: out of memory");
            return nullptr;
        }
        object.Set("text", Napi::Value(e, textValue));
        object.Set("ends", Napi::Value(e, endsValue));
    }
    if (stat) {
        napi_value stats = bufferOf(env, result.stats);
        if (!stats) {
            if (!exceptionPending(env)) throwError(env, "scan: out of memory");
            return nullptr;
        }
        object.Set("stats", Napi::Value(e, stats));
    }
    return object;
}

// The Error of a failed walk: makeError's, with the `path` it concerns.
napi_value errorObject(napi_env env, const WalkResult& result) {
    napi_value error = makeError(env, result.error, result.errorErrno, result.errorCode);
    if (error && !result.errorPath.empty()) {
        napi_value path = nullptr;
        if (napi_create_string_utf8(env, result.errorPath.data(), result.errorPath.size(), &path) == napi_ok)
            napi_set_named_property(env, error, "path", path);
    }
    return error;
}

class ScanTask final : public PromiseTask {
public:
    explicit ScanTask(napi_env env) : PromiseTask(env, "scan") {}

    void execute() override {
        options.stop.poolStopping = &addon->pool.stopping;
        options.stop.token = &token;
        if (!walk(options, &result)) fail(result.error, result.errorErrno, result.errorCode);
        finishTask(this);
    }

    void onComplete() override {
        napi_value value = resultObject(env, result, options.hash, listForm, options.stat);
        if (!value) {
            napi_value exception = nullptr;
            napi_get_and_clear_last_exception(env, &exception);
            deferred.Reject(exception);
            return;
        }
        deferred.Resolve(value);
    }

    void onError(Napi::Value error) override {
        if (!result.errorPath.empty() && error.IsObject())
            error.As<Napi::Object>().Set("path", Napi::String::New(env, result.errorPath));
        deferred.Reject(error);
    }

    WalkOptions options;
    bool listForm = false;
    WalkResult result;
    CancelToken token;
    KeptValue cancelRef;
};

}  // namespace

Napi::Value scanAsync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    auto* task = new (std::nothrow) ScanTask(env);
    if (!task) return throwError(env, "scan: out of memory");
    if (!readOptions(info, task->options, task->listForm)) {
        delete task;
        return Napi::Value();
    }
    // The cancel byte lives in a Uint8Array that JavaScript sets on abort;
    // the reference keeps its memory while the walk reads it.
    ByteView cancel = readByteView(info, 5);
    if (cancel.length >= 1) {
        task->cancelRef = KeptValue(env, info[5]);
        task->token.externalFlag = cancel.data;
    }
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value scanSync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    WalkOptions options;
    bool listForm = false;
    if (!readOptions(info, options, listForm)) return Napi::Value();
    WalkResult result;
    if (!walk(options, &result)) {
        napi_value error = errorObject(env, result);
        if (error) napi_throw(env, error);
        return Napi::Value();
    }
    napi_value value = resultObject(env, result, options.hash, listForm, options.stat);
    return value ? Napi::Value(env, value) : Napi::Value();
}

}  // namespace velmor::scan

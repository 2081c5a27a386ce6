// The project search exports: findProjectRoot(Sync) and
// findNearestProjectFiles(Sync). The searches themselves live in
// project_search.cc; this file reads arguments and builds result objects.
#include <napi.h>

#include <new>

#include "../runtime/args.h"
#include "../runtime/exports.h"
#include "../runtime/promise_task.h"
#include "project_search.h"

namespace velmor {

namespace {

// A string argument of a search: its text read into the argument's own
// storage, so that reading it allocates nothing; anything but a string reads
// as the empty string, a string too long to be a path as the stand-in every
// open refuses.
PathText pathArgument(const Napi::CallbackInfo& info, size_t index) {
    PathText text;
    if (index < info.Length()) readPathText(info.Env(), info[index], &text);
    return text;
}

bool isStringArgument(const Napi::CallbackInfo& info, size_t index) {
    return index < info.Length() && info[index].IsString();
}

// The value of one result key: the path, or null when it is absent or the
// string cannot be made.
napi_value pathOrNull(napi_env env, const FoundPath& found) {
    napi_value value = nullptr;
    if (!found.empty() && napi_create_string_utf8(env, found.text, found.length, &value) == napi_ok) return value;
    napi_get_null(env, &value);
    return value;
}

struct ResultField {
    const char* key;
    const FoundPath* value;
};

// Builds an object with every key present, in the order given. Returns
// null when the object cannot be made.
template <size_t N>
napi_value buildResultObject(napi_env env, const ResultField (&fields)[N]) {
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return nullptr;
    for (const ResultField& field : fields) {
        if (napi_set_named_property(env, object, field.key, pathOrNull(env, *field.value)) != napi_ok) return nullptr;
    }
    return object;
}

napi_value buildProjectRootObject(napi_env env, const ProjectRootResult& result) {
    const ResultField fields[] = {
        {"gitRoot", &result.gitRoot},
        {"gitSuperRoot", &result.gitSuperRoot},
        {"nearestPackageJson", &result.nearestPackageJson},
        {"rootPackageJson", &result.rootPackageJson},
        {"nearestTsconfigJson", &result.nearestTsconfigJson},
        {"rootTsconfigJson", &result.rootTsconfigJson},
        {"nearestNodeModules", &result.nearestNodeModules},
        {"rootNodeModules", &result.rootNodeModules},
        {"rootLockfile", &result.rootLockfile},
    };
    return buildResultObject(env, fields);
}

napi_value buildNearestFilesObject(napi_env env, const NearestFilesResult& result) {
    const ResultField fields[] = {
        {"packageJson", &result.packageJson},
        {"tsconfigJson", &result.tsconfigJson},
        {"nodeModules", &result.nodeModules},
    };
    return buildResultObject(env, fields);
}

Napi::Value rejectedPromise(napi_env env, Napi::Error error) {
    TaskDeferred deferred(env);
    deferred.Reject(error.Value());
    return deferred.Promise();
}

// The promise forms: the task owns copies of its three strings and the
// result, which the pool thread fills and the JavaScript thread reads after
// the task has come back.
class FindProjectRootTask final : public PromiseTask {
public:
    FindProjectRootTask(napi_env env, const Napi::CallbackInfo& info)
        : PromiseTask(env, "findProjectRoot"),
          startPath(pathArgument(info, 0)),
          stopPath1(pathArgument(info, 1)),
          stopPath2(pathArgument(info, 2)) {}

    void execute() override {
        searchProjectRoot(startPath.c_str(), stopPath1.c_str(), stopPath2.c_str(), result);
        if (result.error) errorMessage = result.error;
        finishTask(this);
    }

    void onComplete() override {
        napi_value object = buildProjectRootObject(env, result);
        if (object)
            deferred.Resolve(Napi::Value(env, object));
        else
            deferred.Reject(Napi::Error::New(env, "findProjectRoot: failed to build result object").Value());
    }

private:
    PathText startPath, stopPath1, stopPath2;
    ProjectRootResult result;
};

class FindNearestProjectFilesTask final : public PromiseTask {
public:
    FindNearestProjectFilesTask(napi_env env, const Napi::CallbackInfo& info)
        : PromiseTask(env, "findNearestProjectFiles"),
          startPath(pathArgument(info, 0)),
          stopPath1(pathArgument(info, 1)),
          stopPath2(pathArgument(info, 2)) {}

    void execute() override {
        searchNearestProjectFiles(startPath.c_str(), stopPath1.c_str(), stopPath2.c_str(), result);
        if (result.error) errorMessage = result.error;
        finishTask(this);
    }

    void onComplete() override {
        napi_value object = buildNearestFilesObject(env, result);
        if (object)
            deferred.Resolve(Napi::Value(env, object));
        else
            deferred.Reject(Napi::Error::New(env, "findNearestProjectFiles: failed to build result object").Value());
    }

private:
    PathText startPath, stopPath1, stopPath2;
    NearestFilesResult result;
};

}  // namespace

Napi::Value findProjectRootSync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    if (!isStringArgument(info, 0)) return throwTypeError(env, "findProjectRootSync: startPath must be a string");
    PathText start = pathArgument(info, 0), stop1 = pathArgument(info, 1), stop2 = pathArgument(info, 2);
    ProjectRootResult result;
    searchProjectRoot(start.c_str(), stop1.c_str(), stop2.c_str(), result);
    if (result.error) return throwError(env, result.error);
    napi_value object = buildProjectRootObject(env, result);
    if (!object) return throwError(env, "findProjectRoot: failed to build result object");
    return Napi::Value(env, object);
}

Napi::Value findProjectRoot(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    if (!isStringArgument(info, 0))
        return rejectedPromise(env, Napi::TypeError::New(env, "findProjectRoot: startPath must be a string"));
    auto* task = new (std::nothrow) FindProjectRootTask(env, info);
    if (!task) return rejectedPromise(env, Napi::Error::New(env, "findProjectRoot: out of memory"));
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

Napi::Value findNearestProjectFilesSync(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    if (!isStringArgument(info, 0))
        return throwTypeError(env, "findNearestProjectFilesSync: startPath must be a string");
    PathText start = pathArgument(info, 0), stop1 = pathArgument(info, 1), stop2 = pathArgument(info, 2);
    NearestFilesResult result;
    searchNearestProjectFiles(start.c_str(), stop1.c_str(), stop2.c_str(), result);
    if (result.error) return throwError(env, result.error);
    napi_value object = buildNearestFilesObject(env, result);
    if (!object) return throwError(env, "findNearestProjectFiles: failed to build result object");
    return Napi::Value(env, object);
}

Napi::Value findNearestProjectFiles(const Napi::CallbackInfo& info) {
    napi_env env = info.Env();
    if (!isStringArgument(info, 0))
        return rejectedPromise(env, Napi::TypeError::New(env, "findNearestProjectFiles: startPath must be a string"));
    auto* task = new (std::nothrow) FindNearestProjectFilesTask(env, info);
    if (!task) return rejectedPromise(env, Napi::Error::New(env, "findNearestProjectFiles: out of memory"));
    Napi::Promise promise = task->promise();
    submitTask(task);
    return promise;
}

}  // namespace velmor

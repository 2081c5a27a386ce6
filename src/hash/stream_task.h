// The base of the asynchronous stream feeders: it keeps the stream's
// external alive and gives the state back (idle tag) before the promise is
// settled, on success and on failure alike.
#pragma once

#include "../runtime/args.h"
#include "../runtime/promise_task.h"
#include "hash_stream.h"

namespace velmor {

class StreamTask : public PromiseTask {
public:
    /// `external` is the stream argument that claimStream marked busy;
    /// `functionName` the export's (see PromiseTask).
    StreamTask(napi_env env, const char* functionName, napi_value external, HashStreamState* state)
        : PromiseTask(env, functionName), stateRef(env, external), state(state) {}

    void onError(Napi::Value error) override {
        releaseStream(state);
        deferred.Reject(error);
    }

protected:
    /// Gives the state back, then resolves with `value`.
    void resolveWith(napi_value value) {
        releaseStream(state);
        deferred.Resolve(value ? Napi::Value(env, value) : Napi::Env(env).Undefined());
    }

    KeptValue stateRef;
    /// Written only by the pool thread between the claim and the settling.
    HashStreamState* state;
};

}  // namespace velmor

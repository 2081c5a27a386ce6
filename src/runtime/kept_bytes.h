// Keeping a typed array's bytes for pool work: a strong reference that keeps
// the array alive, and a byte view the pool reads (or writes) in place. A
// view over a resizable ArrayBuffer or a growable SharedArrayBuffer can lose
// or move its memory under a running job; such inputs are copied at the
// call (or refused, where the pool must write in place).
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

#include "args.h"

namespace velmor {

/// How keepBytes treats a view whose buffer may change its length.
enum class ResizePolicy {
    /// Copy its bytes into memory the KeptBytes owns (inputs pool jobs read).
    copy,
    /// Refuse it (memory pool jobs write into in place).
    refuse,
};

/// Which length of the typed array is the byte count.
enum class LengthRule {
    /// The element count, used as a byte count (the module's convention for
    /// arguments callers pass as Uint8Array or Buffer).
    elements,
    /// Element size times element count.
    bytes,
};

enum class KeepStatus { ok, notTypedArray, resizable, outOfMemory };

/// The answer of the resize check for the buffer asked last, for callers
/// that keep many views within one call. Valid only inside the handle scope
/// it was filled in; start each call with an empty one.
struct ResizeMemo {
    napi_value buffer = nullptr;
    bool resizable = false;
};

/// The bytes of one typed array, kept for pool work: either the array's own
/// memory with a strong reference to the array, or a private copy. Built and
/// destroyed on the JavaScript thread; data() and length() may be used on
/// any thread in between. Move-only.
class KeptBytes {
public:
    KeptBytes() = default;
    KeptBytes(const KeptBytes&) = delete;
    KeptBytes& operator=(const KeptBytes&) = delete;
    KeptBytes(KeptBytes&& other) noexcept;
    KeptBytes& operator=(KeptBytes&& other) noexcept;
    ~KeptBytes() { reset(); }

    /// Drops the reference or frees the copy; then empty. JavaScript thread.
    void reset();

    /// The bytes (null for an empty view), writable when not a copy.
    uint8_t* data() const { return data_; }
    size_t length() const { return length_; }
    /// True when the bytes are a private copy (the view's buffer was
    /// resizable or growable).
    bool copied() const { return copy_ != nullptr; }
    /// The kept array, or null for a copy or an empty holder.
    napi_value value() const { return ref_.value(); }

private:
    friend KeepStatus keepBytes(napi_env, napi_value, KeptBytes*, ResizePolicy, LengthRule, ResizeMemo*);
    KeptValue ref_;
    uint8_t* data_ = nullptr;
    size_t length_ = 0;
    uint8_t* copy_ = nullptr;
};

/// Keeps the typed array `value` for pool work. On ok `*out` holds either a
/// reference and the array's memory, or (policy copy, resizable or growable
/// buffer) a copy of its bytes; results for such an input are those of a
/// fixed-length one with the same bytes. Returns notTypedArray (nothing
/// thrown), resizable (policy refuse; nothing thrown), or outOfMemory (the
/// copy could not be had; nothing thrown); `*out` is then left as it was.
/// Detaching or transferring the buffer while a task runs remains the
/// caller's contract. Never reads the bytes when it does not copy them.
/// `memo`, when given, remembers the answer for the last buffer asked.
KeepStatus keepBytes(napi_env env, napi_value value, KeptBytes* out, ResizePolicy policy = ResizePolicy::copy,
                     LengthRule rule = LengthRule::elements, ResizeMemo* memo = nullptr);

/// True when the typed array `value` is a view over a resizable ArrayBuffer
/// or a growable SharedArrayBuffer; false for fixed-length buffers and for
/// anything that is not a typed array. Asks the intrinsic getters the
/// module took at load, so a patched prototype does not change the answer.
/// Leaves no exception pending.
bool viewsResizableBuffer(napi_env env, napi_value value);

/// Takes the intrinsic `resizable` and `growable` getters at load, for
/// viewsResizableBuffer. Called once per environment by module
/// registration; a runtime without them leaves the references null.
void captureResizeGetters(napi_env env, napi_ref* resizableGetter, napi_ref* growableGetter);

}  // namespace velmor

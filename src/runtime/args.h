// Readers for the kinds of arguments the exports take, and the guards that
// throw argument errors. None of the readers throws on a wrong type unless
// its comment says so; the defaults stand instead.
#pragma once

#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor {

/// A data pointer and a length read from a typed array. The length is the
/// element count, used as a byte count (callers pass Uint8Array or Buffer).
struct ByteView {
    uint8_t* data = nullptr;
    size_t length = 0;
};

/// Reads a typed array directly; anything else gives {null, 0} and no error.
ByteView readByteView(napi_env env, napi_value value);
inline ByteView readByteView(const Napi::CallbackInfo& info, size_t index) {
    return index < info.Length() ? readByteView(info.Env(), info[index]) : ByteView{};
}

/// ToUint32 of a number argument; any other value (or none) keeps `fallback`.
uint32_t readUint32(const Napi::CallbackInfo& info, size_t index, uint32_t fallback = 0);
/// ToInt32 of a number argument; any other value (or none) keeps `fallback`.
int32_t readInt32(const Napi::CallbackInfo& info, size_t index, int32_t fallback = 0);
/// true or false exactly; any other value keeps `fallback`.
bool readBool(const Napi::CallbackInfo& info, size_t index, bool fallback);

/// Length of the stand-in readPathString gives for a string too long to be
/// a path.
constexpr size_t kTooLongPathLength = 4096;

/// Reads a path given as bytes: a Uint8Array (a Buffer too) holds the path's
/// bytes as the system takes them, for names that are not UTF-8. True, with
/// `*out` over the array's bytes (not copied), for a Uint8Array; false, with
/// {null, 0}, for anything else. Throws nothing.
bool readPathBytes(napi_env env, napi_value value, ByteView* out);

/// True when `value` is a path argument: a string, or a Uint8Array of the
/// path's bytes. Throws nothing.
bool isPathArgument(napi_env env, napi_value value);

/// Reads a path string into `out` as UTF-8, or a Uint8Array's bytes as they
/// are (see readPathBytes). A string of 4096 UTF-16 units
/// or more cannot name a file (the kernel takes at most 4095 bytes): it is
/// not copied, and `out` receives a stand-in of kTooLongPathLength bytes
/// that every open refuses with ENAMETOOLONG, as it would the string, so
/// the caller answers as for any too-long path. A non-string leaves
/// node-addon-api's TypeError pending and returns false; the caller must
/// then stop.
bool readPathString(const Napi::CallbackInfo& info, size_t index, std::string& out);

/// The stand-in readPathString gives for such a string: kTooLongPathLength
/// bytes that no open accepts (a relative name longer than any the kernel
/// takes). NUL-terminated.
const char* tooLongPathStandIn();

/// Bytes a PathText holds in place: the longest path the kernel takes (4095
/// bytes) and its NUL.
constexpr size_t kPathTextCapacity = 4096;

/// A path string as UTF-8, held in place so that reading it allocates
/// nothing (an allocation failure under -fno-exceptions would end the
/// process). A string whose UTF-8 form is longer than 4095 bytes cannot
/// name a file; it is not copied, and the text is the stand-in of
/// tooLongPathStandIn, which every open refuses with ENAMETOOLONG, as it
/// would the string. Copyable; data() is NUL-terminated at size().
class PathText {
public:
    PathText() { text_[0] = '\0'; }

    const char* data() const { return tooLong_ ? tooLongPathStandIn() : text_; }
    const char* c_str() const { return data(); }
    size_t size() const { return tooLong_ ? kTooLongPathLength : length_; }

private:
    friend bool readPathText(napi_env env, napi_value value, PathText* out);
    char text_[kPathTextCapacity];
    size_t length_ = 0;
    bool tooLong_ = false;
};

/// Reads the string `value` into `*out`, or the bytes of a Uint8Array
/// `value` (4096 bytes or more read as the too-long stand-in). False, with
/// nothing thrown and `*out` empty, when `value` is neither. Never allocates.
bool readPathText(napi_env env, napi_value value, PathText* out);

/// Reads a path string argument into `out` as readPathText does. A
/// non-string throws TypeError "A string was expected" and returns false;
/// the caller must then stop.
bool readPathString(const Napi::CallbackInfo& info, size_t index, PathText& out);

/// True when `value` is a string of 4096 UTF-16 units or more: too long to
/// name a file whatever its characters. O(1); copies nothing, throws
/// nothing. For readers of path strings of their own.
bool isTooLongPathString(napi_env env, napi_value value);

/// True when a JavaScript exception is pending in `env`.
bool exceptionPending(napi_env env);

/// A strong reference (count 1) that keeps a JavaScript value alive while a
/// pool thread uses its memory. Released by its destructor, which must run on
/// the JavaScript thread. Move-only.
class KeptValue {
public:
    KeptValue() = default;
    KeptValue(napi_env env, napi_value value);
    KeptValue(const KeptValue&) = delete;
    KeptValue& operator=(const KeptValue&) = delete;
    KeptValue(KeptValue&& other) noexcept : env_(other.env_), ref_(other.ref_) { other.ref_ = nullptr; }
    KeptValue& operator=(KeptValue&& other) noexcept;
    ~KeptValue() { reset(); }

    void reset();
    bool empty() const { return ref_ == nullptr; }
    /// The referenced value, or null when the reference is empty.
    napi_value value() const;

private:
    napi_env env_ = nullptr;
    napi_ref ref_ = nullptr;
};

/// Byte size of one element of a typed-array type, or 0 for an unknown type.
size_t typedArrayElementSize(napi_typedarray_type type);

/// A typed array's data and byte length (element size x element count),
/// also for views that are not byte views. False, with {null, 0}, when
/// `value` is not a typed array of a known element type.
bool readTypedBytes(napi_env env, napi_value value, uint8_t** data, size_t* byteLength);

/// Reads argument 0 as a cache state buffer: a typed array of a known
/// element type with a byte length of at least 96. On success the holder
/// keeps a reference to it and `byteLength` receives its size; otherwise
/// returns null and leaves the holder as it was.
uint8_t* getStateBuffer(const Napi::CallbackInfo& info, KeptValue& holder, size_t* byteLength = nullptr);

/// Like getStateBuffer without keeping a reference: for synchronous calls.
uint8_t* peekStateBuffer(const Napi::CallbackInfo& info, size_t* byteLength = nullptr);

/// Throws an argument error and returns the empty value, so that
/// `return throwTypeError(env, "...")` ends an export.
Napi::Value throwError(napi_env env, const char* message);
Napi::Value throwTypeError(napi_env env, const char* message);
Napi::Value throwRangeError(napi_env env, const char* message);

}  // namespace velmor

#include "args.h"

#include "posix_file.h"

#include <cstring>

namespace velmor {

ByteView readByteView(napi_env env, napi_value value) {
    ByteView view;
    void* data = nullptr;
    size_t length = 0;
    if (value && napi_get_typedarray_info(env, value, nullptr, &length, &data, nullptr, nullptr) == napi_ok) {
        view.data = static_cast<uint8_t*>(data);
        // A null pointer forces the length to 0, so a caller that loops up to length never touches
        // it. The length counts elements: a Uint16Array over 6 bytes gives 3 here, where
        // readTypedBytes gives 6.
        view.length = data ? length : 0;
    }
    return view;
}

uint32_t readUint32(const Napi::CallbackInfo& info, size_t index, uint32_t fallback) {
    if (index >= info.Length()) return fallback;
    uint32_t out = fallback;
    // Numbers out of range wrap instead of falling back: -1 reads as 4294967295 and 4294967297 as
    // 1. NaN and the infinities read as 0.
    if (napi_get_value_uint32(info.Env(), info[index], &out) != napi_ok) return fallback;
    return out;
}

int32_t readInt32(const Napi::CallbackInfo& info, size_t index, int32_t fallback) {
    if (index >= info.Length()) return fallback;
    int32_t out = fallback;
    // Keeps the low 32 bits as a signed value, so 3000000000 reads as -1294967296.
    if (napi_get_value_int32(info.Env(), info[index], &out) != napi_ok) return fallback;
    return out;
}

bool readBool(const Napi::CallbackInfo& info, size_t index, bool fallback) {
    if (index >= info.Length()) return fallback;
    bool out = fallback;
    // There is no truthiness conversion: 0, an empty string or an explicit undefined leaves the
    // fallback in place.
    if (napi_get_value_bool(info.Env(), info[index], &out) != napi_ok) return fallback;
    return out;
}

bool readPathString(const Napi::CallbackInfo& info, size_t index, std::string& out) {
    Napi::Value value = info[index];
    ByteView bytes;
    if (readPathBytes(info.Env(), value, &bytes)) {
        if (bytes.length >= kPathCapacity)
            out.assign(tooLongPathStandIn(), kTooLongPathLength);
        else
            out.assign(reinterpret_cast<const char*>(bytes.data), bytes.length);
        return true;
    }
    if (isTooLongPathString(info.Env(), value)) {
        out.assign(tooLongPathStandIn(), kTooLongPathLength);
        return true;
    }
    Napi::String text(info.Env(), value);
    out = text.Utf8Value();
    return !exceptionPending(info.Env());
}

bool readPathText(napi_env env, napi_value value, PathText* out) {
    out->text_[0] = '\0';
    out->length_ = 0;
    out->tooLong_ = false;
    ByteView bytes;
    if (readPathBytes(env, value, &bytes)) {
        // A name that is not UTF-8 comes as its bytes; they are copied as
        // they are, within the same capacity as a string's UTF-8 form.
        if (bytes.length >= sizeof out->text_) {
            out->tooLong_ = true;
            return true;
        }
        if (bytes.length) std::memcpy(out->text_, bytes.data, bytes.length);
        out->text_[bytes.length] = '\0';
        out->length_ = bytes.length;
        return true;
    }
    napi_valuetype type = napi_undefined;
    if (!value || napi_typeof(env, value, &type) != napi_ok || type != napi_string) return false;
    if (isTooLongPathString(env, value)) {
        out->tooLong_ = true;
        return true;
    }
    size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, out->text_, sizeof out->text_, &copied) != napi_ok) return false;
    // Whole characters are copied, at most 4095 bytes. A copy that leaves
    // less room than the longest character may have stopped short: only the
    // full UTF-8 length tells (the string is under 4096 units, so asking is
    // cheap).
    if (copied + 4 >= sizeof out->text_ - 1) {
        size_t full = 0;
        if (napi_get_value_string_utf8(env, value, nullptr, 0, &full) != napi_ok) return false;
        if (full > copied) {
            out->text_[0] = '\0';
            out->tooLong_ = true;
            return true;
        }
    }
    out->length_ = copied;
    return true;
}

bool readPathString(const Napi::CallbackInfo& info, size_t index, PathText& out) {
    if (readPathText(info.Env(), info[index], &out)) return true;
    // readPathText fails silently, so the error is raised here, unless one is already pending,
    // which is then kept.
    if (!exceptionPending(info.Env())) throwTypeError(info.Env(), "A string was expected");
    return false;
}

bool readPathBytes(napi_env env, napi_value value, ByteView* out) {
    *out = ByteView{};
    napi_typedarray_type type = napi_int8_array;
    void* data = nullptr;
    size_t length = 0;
    bool isTypedArray = false;
    if (!value || napi_is_typedarray(env, value, &isTypedArray) != napi_ok || !isTypedArray) return false;
    if (napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr) != napi_ok ||
        type != napi_uint8_array)
        return false;
    out->data = static_cast<uint8_t*>(data);
    out->length = data ? length : 0;
    return true;
}

bool isPathArgument(napi_env env, napi_value value) {
    ByteView bytes;
    napi_valuetype type = napi_undefined;
    return readPathBytes(env, value, &bytes) ||
           (value && napi_typeof(env, value, &type) == napi_ok && type == napi_string);
}

bool isTooLongPathString(napi_env env, napi_value value) {
    // Every UTF-16 unit takes at least one UTF-8 byte, so a string of
    // kPathCapacity units or more is too long to name a file. Its length
    // comes without a pass over the characters; copying it could take
    // hundreds of MiB, and failing to would end the process.
    napi_valuetype type = napi_undefined;
    size_t units = 0;
    // This catches only what is certain from the unit count. A string of 4095 two-byte characters
    // passes although it needs 8190 bytes; readPathText finds that by its own byte count.
    return value && napi_typeof(env, value, &type) == napi_ok && type == napi_string &&
           napi_get_value_string_utf16(env, value, nullptr, 0, &units) == napi_ok && units >= kPathCapacity;
}

const char* tooLongPathStandIn() {
    static_assert(kTooLongPathLength >= kPathCapacity, "the stand-in must be too long for the kernel");
    static_assert(kPathTextCapacity == kPathCapacity, "a PathText holds every path the kernel takes");
    // Built at compile time: the first too-long path allocates nothing.
    struct StandIn {
        char text[kTooLongPathLength + 1] = {};
        constexpr StandIn() {
            // The loop stops one short of the array's end, so the last byte keeps its zero from
            // the initialiser and terminates the string.
            for (size_t i = 0; i < kTooLongPathLength; i++) text[i] = 'x';
        }
    };
    static constexpr StandIn standIn;
    return standIn.text;
}

bool exceptionPending(napi_env env) {
    bool pending = false;
    napi_is_exception_pending(env, &pending);
    return pending;
}

KeptValue::KeptValue(napi_env env, napi_value value) : env_(env) {
    if (napi_create_reference(env, value, 1, &ref_) != napi_ok) ref_ = nullptr;
}

KeptValue& KeptValue::operator=(KeptValue&& other) noexcept {
    if (this != &other) {
        // The reference held so far must be deleted before ref_ is overwritten, or it would leak.
        // Clearing other.ref_ afterwards leaves a single owner, so the two destructors do not
        // delete the same reference.
        reset();
        env_ = other.env_;
        ref_ = other.ref_;
        other.ref_ = nullptr;
    }
    return *this;
}

void KeptValue::reset() {
    if (ref_) napi_delete_reference(env_, ref_);
    ref_ = nullptr;
}

napi_value KeptValue::value() const {
    napi_value out = nullptr;
    if (ref_) napi_get_reference_value(env_, ref_, &out);
    return out;
}

size_t typedArrayElementSize(napi_typedarray_type type) {
    switch (type) {
        case napi_int8_array:
        case napi_uint8_array:
        case napi_uint8_clamped_array:
            return 1;
        case napi_int16_array:
        case napi_uint16_array:
            return 2;
        case napi_int32_array:
        case napi_uint32_array:
        case napi_float32_array:
            return 4;
        case napi_float64_array:
        case napi_bigint64_array:
        case napi_biguint64_array:
            return 8;
        default:
            // Zero makes readTypedBytes refuse the array, so an element type missing from this
            // switch is rejected rather than measured wrongly.
            return 0;
    }
}

bool readTypedBytes(napi_env env, napi_value value, uint8_t** data, size_t* byteLength) {
    *data = nullptr;
    *byteLength = 0;
    bool isTyped = false;
    if (!value || napi_is_typedarray(env, value, &isTyped) != napi_ok || !isTyped) return false;
    napi_typedarray_type type;
    size_t count = 0;
    void* ptr = nullptr;
    if (napi_get_typedarray_info(env, value, &type, &count, &ptr, nullptr, nullptr) != napi_ok) return false;
    size_t size = typedArrayElementSize(type);
    if (size == 0) return false;
    *data = static_cast<uint8_t*>(ptr);
    *byteLength = ptr ? count * size : 0;
    return true;
}

uint8_t* peekStateBuffer(const Napi::CallbackInfo& info, size_t* byteLength) {
    if (info.Length() < 1) return nullptr;
    uint8_t* data = nullptr;
    size_t length = 0;
    // The minimum is in bytes, so a Uint32Array of 24 elements (24 x 4 = 96) passes and one of 23
    // does not. On refusal the caller's byteLength is not written.
    if (!readTypedBytes(info.Env(), info[0], &data, &length) || !data || length < 96) return nullptr;
    if (byteLength) *byteLength = length;
    return data;
}

uint8_t* getStateBuffer(const Napi::CallbackInfo& info, KeptValue& holder, size_t* byteLength) {
    uint8_t* data = peekStateBuffer(info, byteLength);
    // Assigned only after the checks pass; the move assignment then releases whatever the holder
    // kept before.
    if (data) holder = KeptValue(info.Env(), info[0]);
    return data;
}

Napi::Value throwError(napi_env env, const char* message) {
    // This only marks the exception as pending; C++ execution goes on, so the caller has to return
    // at once.
    Napi::Error::New(env, message).ThrowAsJavaScriptException();
    return Napi::Value();
}

Napi::Value throwTypeError(napi_env env, const char* message) {
    Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
    return Napi::Value();
}

Napi::Value throwRangeError(napi_env env, const char* message) {
    Napi::RangeError::New(env, message).ThrowAsJavaScriptException();
    return Napi::Value();
}

}  // namespace velmor

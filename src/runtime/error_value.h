// Errors that carry what failed beside their message: the errno of the
// system call that failed, taken where it failed, and a stable code. The
// JavaScript layer maps codes from these properties, never from the text.
#pragma once

#include <node_api.h>

namespace velmor {

/// Makes an Error with `message`. When `err` (a positive errno) is not 0 it
/// gets `errno` = -err and `code` = the errno's name ("ENOENT", also for
/// errnos libuv does not know, such as "ESTALE"), as Node's own system
/// errors have; a non-null `code` then replaces that code (a
/// stable code of the module's own, such as "ERR_VELMOR_LZ4_CORRUPT").
/// A non-null `syscall` (the failed call's name, "open", "read") becomes
/// the Error's `syscall`, as node:fs errors have it. Returns null only when
/// the engine cannot make the Error (no exception is left pending then).
/// JavaScript thread only.
napi_value makeError(napi_env env, const char* message, int err = 0, const char* code = nullptr,
                     const char* syscall = nullptr);

/// Sets `errno` (-err, when err is not 0), `code` (`code`, else the errno's
/// name) and `syscall` (when not null) on `object`, as makeError does for
/// its Error. For objects that describe one failure among several (the
/// files of a list). JavaScript thread only.
void setErrorFields(napi_env env, napi_value object, int err, const char* code, const char* syscall = nullptr);

/// makeError, thrown; returns null so that an export can `return` it.
napi_value throwErrorWith(napi_env env, const char* message, int err, const char* code = nullptr);

}  // namespace velmor

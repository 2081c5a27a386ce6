'use strict';
// Errors of the JavaScript layer. Every message starts with the public
// function's name; argument errors use Node's own codes, file errors the
// errno name with the `path`, as fs does.
const os = require('os');
const util = require('util');

/** Node's "Received ..." tail for a wrong value. */
function received(value) {
  if (value == null) return ` Received ${value}`;
  if (typeof value === 'function') return ` Received function ${value.name || '<anonymous>'}`;
  if (typeof value === 'object') {
    if (value.constructor && value.constructor.name) return ` Received an instance of ${value.constructor.name}`;
    return ` Received ${util.inspect(value, { depth: -1 })}`;
  }
  let shown = util.inspect(value, { colors: false });
  if (shown.length > 28) shown = `${shown.slice(0, 25)}...`;
  return ` Received type ${typeof value} (${shown})`;
}

function withCode(error, code, props) {
  Object.defineProperty(error, 'code', { value: code, enumerable: true, writable: true, configurable: true });
  if (props) Object.assign(error, props);
  return error;
}

/** TypeError ERR_INVALID_ARG_TYPE: `name` is not of the `expected` kind. */
function invalidArgType(fn, name, expected, actual) {
  return withCode(new TypeError(`${fn}: The "${name}" argument must be ${expected}.${received(actual)}`), 'ERR_INVALID_ARG_TYPE');
}

/** TypeError ERR_INVALID_ARG_VALUE: `name` has the right type but an unusable value. */
function invalidArgValue(fn, name, reason, actual) {
  return withCode(new TypeError(`${fn}: The argument '${name}' ${reason}.${received(actual)}`), 'ERR_INVALID_ARG_VALUE');
}

/** RangeError ERR_OUT_OF_RANGE: `name` lies outside `range` (e.g. ">= 0 and <= 4294967295"). */
function outOfRange(fn, name, range, actual) {
  return withCode(new RangeError(`${fn}: The value of "${name}" is out of range. It must be ${range}.${received(actual)}`), 'ERR_OUT_OF_RANGE');
}

/** The negative errno of a system error's code ('ENOENT' gives -2), as node:fs errors carry it; undefined for other codes. */
function errnoFor(code) {
  const number = typeof code === 'string' && Object.hasOwn(os.constants.errno, code) ? os.constants.errno[code] : undefined;
  return number === undefined ? undefined : -number;
}

/**
 * Error for a file: `${fn}: ${what} '${path}' (${code})`, with `code`,
 * `path`, `syscall` (the call that failed, 'open' unless given; none when
 * null) and, for a system error, `errno`, as node:fs errors have them.
 */
function fileError(fn, what, path, code, syscall = 'open') {
  const props = { path };
  if (syscall !== null) props.syscall = syscall;
  const errno = errnoFor(code);
  if (errno !== undefined) props.errno = errno;
  return withCode(new Error(`${fn}: ${what} '${path}' (${code})`), code, props);
}

/**
 * Failures of a native call that are not about its files: no worker thread
 * could be started to run it, or it ran out of memory. Returns the public
 * error for `fn`, or null for any other failure.
 */
function runtimeError(fn, err) {
  const code = err && err.code;
  if (code === 'ERR_VELMOR_NO_WORKER_THREAD') return withCode(new Error(`${fn}: cannot start a worker thread`), code, { errno: err.errno });
  if (code === 'ERR_VELMOR_OUT_OF_MEMORY') return withCode(new Error(`${fn}: out of memory`), code);
  return null;
}

/**
 * The public error for a native file call's rejection `err`: a file error
 * with the errno, code and call that the native task took where the call
 * failed (a file that is not a regular file has the code
 * 'ERR_VELMOR_NOT_REGULAR_FILE' and no errno). Nothing is looked up again.
 */
function nativeFileError(fn, what, path, err) {
  const runtime = runtimeError(fn, err);
  if (runtime) return runtime;
  // A native file failure always has a code; EIO stands in for one that
  // came without (which would be a fault of the native side).
  const code = err && typeof err.code === 'string' ? err.code : 'EIO';
  // A file refused before any read has no failed call; a directory refused
  // so has the EISDIR that its read gives.
  const syscall = err && err.syscall ? err.syscall : errnoFor(code) !== undefined ? 'read' : null;
  return fileError(fn, what, path, code, syscall);
}

/** AbortError as Node makes it: name 'AbortError', code 'ABORT_ERR', the reason as cause. */
function abortError(signal) {
  const err = new Error('The operation was aborted', signal && signal.reason !== undefined ? { cause: signal.reason } : undefined);
  err.name = 'AbortError';
  return withCode(err, 'ABORT_ERR');
}

/** Error ERR_VELMOR_BUSY: an object is still working on a file. */
function busyError(fn, what) {
  return withCode(new Error(`${fn}: ${what}`), 'ERR_VELMOR_BUSY');
}

/** Error with a `code` of the package's own (ERR_VELMOR_...). */
function velmorError(fn, message, code, props) {
  return withCode(new Error(`${fn}: ${message}`), code, props);
}

module.exports = { invalidArgType, invalidArgValue, outOfRange, errnoFor, fileError, nativeFileError, runtimeError, abortError, busyError, velmorError, received };

/**
 * Error for a list of files of which some could not be read. `failures` is
 * [{path, code}] in list order (each with `errno` for a system error); the
 * message names the first few, `code`, `errno` and `path` are the first
 * one's, and the whole list is the `failures` property. With no failure
 * known, code is 'EIO'.
 */
function filesError(fn, failures) {
  if (failures.length === 0) {
    return withCode(new Error(`${fn}: one or more files could not be read`), 'EIO', { errno: errnoFor('EIO'), failures });
  }
  for (const failure of failures) {
    const errno = errnoFor(failure.code);
    if (errno !== undefined && failure.errno === undefined) failure.errno = errno;
  }
  const shown = failures.slice(0, 3).map((f) => `'${f.path}' (${f.code})`).join(', ');
  const more = failures.length > 3 ? ` and ${failures.length - 3} more` : '';
  const count = failures.length === 1 ? '1 file' : `${failures.length} files`;
  const props = { path: failures[0].path, failures };
  if (failures[0].errno !== undefined) props.errno = failures[0].errno;
  return withCode(new Error(`${fn}: ${count} could not be read: ${shown}${more}`), failures[0].code, props);
}

/**
 * The public error for a native list call's rejection `err` over the paths
 * `list`: every failing file named with the code the native run recorded
 * for it (its `failures`, by index), without looking at any file again.
 */
function nativeFilesError(fn, list, err) {
  const runtime = runtimeError(fn, err);
  if (runtime) return runtime;
  const failures = err && Array.isArray(err.failures)
    ? err.failures.map((f) => ({ path: list[f.index], code: f.code || 'EIO' }))
    : [];
  return filesError(fn, failures);
}

/** RangeError with a code of Node's or the package's own. */
function rangeError(fn, message, code, props) {
  return withCode(new RangeError(`${fn}: ${message}`), code, props);
}

module.exports.filesError = filesError;
module.exports.nativeFilesError = nativeFilesError;
module.exports.rangeError = rangeError;

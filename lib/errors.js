'use strict';
// Errors of the JavaScript layer. Every message starts with the public
// function's name; argument errors use Node's own codes, file errors the
// errno name with the `path`, as fs does.
const fs = require('fs');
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

/**
 * Finds the errno name for a file that the native side could not read: a
 * stat and, for a file that exists, an open. Called only after a failure.
 * Returns 'ENOENT', 'EACCES', 'EISDIR', ... or 'EIO' when nothing fails now.
 */
function errnoOf(path) {
  try {
    const st = fs.statSync(path);
    if (st.isDirectory()) return 'EISDIR';
    fs.closeSync(fs.openSync(path, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
  } catch (err) {
    return err.code || 'EIO';
  }
  return 'EIO';
}

/** Error for a file: `${fn}: ${what} '${path}'`, code the errno name, `path` set. */
function fileError(fn, what, path, code = errnoOf(path)) {
  return withCode(new Error(`${fn}: ${what} '${path}' (${code})`), code, { path, syscall: 'open' });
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

module.exports = { invalidArgType, invalidArgValue, outOfRange, errnoOf, fileError, abortError, busyError, velmorError, received };

/**
 * Error for a list of files of which some could not be read. `failures` is
 * [{path, code}] in list order; the message names the first few, `code` and
 * `path` are the first one's, and the whole list is the `failures` property.
 * With no failure found any more (the files changed since), code is 'EIO'.
 */
function filesError(fn, failures) {
  if (failures.length === 0) {
    return withCode(new Error(`${fn}: one or more files could not be read (each of them opens now: a read failed part-way, or the files changed since)`), 'EIO', { failures });
  }
  const shown = failures.slice(0, 3).map((f) => `'${f.path}' (${f.code})`).join(', ');
  const more = failures.length > 3 ? ` and ${failures.length - 3} more` : '';
  const count = failures.length === 1 ? '1 file' : `${failures.length} files`;
  return withCode(new Error(`${fn}: ${count} could not be read: ${shown}${more}`), failures[0].code, { path: failures[0].path, failures });
}

/**
 * The errno name for a file that could not be opened for writing, found
 * without creating anything: the path itself when it exists, else its
 * nearest existing ancestor. Returns 'EIO' when nothing fails now.
 */
function writeErrnoOf(file) {
  const path = require('path');
  try {
    const st = fs.statSync(file);
    if (st.isDirectory()) return 'EISDIR';
    fs.accessSync(file, fs.constants.W_OK);
    return 'EIO';
  } catch (err) {
    if (err.code !== 'ENOENT') return err.code || 'EIO';
  }
  for (let dir = path.dirname(path.resolve(file)); ; dir = path.dirname(dir)) {
    try {
      if (!fs.statSync(dir).isDirectory()) return 'ENOTDIR';
      fs.accessSync(dir, fs.constants.W_OK);
      return 'EIO';
    } catch (err) {
      if (err.code !== 'ENOENT') return err.code || 'EIO';
    }
    if (dir === path.dirname(dir)) return 'ENOENT';
  }
}

/** RangeError with a code of Node's or the package's own. */
function rangeError(fn, message, code, props) {
  return withCode(new RangeError(`${fn}: ${message}`), code, props);
}

module.exports.filesError = filesError;
module.exports.writeErrnoOf = writeErrnoOf;
module.exports.rangeError = rangeError;

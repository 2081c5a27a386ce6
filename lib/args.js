'use strict';
// Argument checks shared by the public functions. Each check either returns
// the value in the form the native exports take or throws the error that
// names the public function and the argument, in Node's vocabulary.
const { fileURLToPath } = require('url');
const { invalidArgType, invalidArgValue, outOfRange, abortError } = require('./errors');

const kBytesTypes = 'an instance of Buffer, TypedArray, DataView or ArrayBuffer';

/**
 * The bytes of `value` as a Uint8Array over the same memory: a Buffer or
 * Uint8Array as it is, any other TypedArray or a DataView over all of its
 * bytes, an ArrayBuffer or SharedArrayBuffer whole. Anything else (a string
 * too) is a TypeError; returns undefined never.
 */
function bytesOf(fn, name, value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer || (typeof SharedArrayBuffer === 'function' && value instanceof SharedArrayBuffer)) {
    return new Uint8Array(value);
  }
  throw invalidArgType(fn, name, kBytesTypes, value);
}

/** Like bytesOf, but a string is taken as text in `encoding` (default UTF-8). */
function dataOf(fn, name, value, encoding) {
  if (typeof value === 'string') {
    if (encoding !== undefined && !Buffer.isEncoding(encoding)) throw invalidArgValue(fn, 'inputEncoding', 'is not a known encoding', encoding);
    return Buffer.from(value, encoding);
  }
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer || (typeof SharedArrayBuffer === 'function' && value instanceof SharedArrayBuffer)) {
    return bytesOf(fn, name, value);
  }
  throw invalidArgType(fn, name, `of type string or ${kBytesTypes}`, value);
}

/**
 * A file path as the native side takes it: a non-empty string without NUL
 * bytes, or a file: URL. A NUL would cut the path short in the system call
 * and name another file, so it is refused as fs refuses it.
 */
function pathOf(fn, name, value) {
  if (typeof value !== 'string') {
    if (value instanceof URL) value = fileURLToPath(value);
    else throw invalidArgType(fn, name, 'of type string or an instance of URL', value);
  }
  if (value.length === 0) throw invalidArgValue(fn, name, 'must be a non-empty path', value);
  if (value.includes('\u0000')) throw invalidArgValue(fn, name, 'must be a string without null bytes', value);
  return value;
}

/** The bytes of a percent-encoded URL path. */
function percentDecoded(text) {
  const out = Buffer.allocUnsafe(Buffer.byteLength(text));
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    if (text[i] === '%' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 1, i + 3))) {
      out[n++] = parseInt(text.slice(i + 1, i + 3), 16);
      i += 2;
    } else {
      n += out.write(text[i], n);
    }
  }
  return out.subarray(0, n);
}

/**
 * The path of a file: URL: a string, or a Buffer of its bytes where its
 * percent-escapes do not spell UTF-8 (file:///tmp/lat%E9.txt), which
 * fileURLToPath cannot give. Wrong schemes, hosts and escaped slashes are
 * refused by fileURLToPath with Node's own errors.
 */
function urlPathOf(url) {
  try {
    return fileURLToPath(url);
  } catch (err) {
    if (!(err instanceof URIError)) throw err;
    return percentDecoded(url.pathname);
  }
}

/**
 * A path of a file to read, as fs takes it: a string, a Buffer or other
 * Uint8Array of the path's bytes (for names that are not UTF-8), or a file:
 * URL. Returns a string or a Uint8Array, which the native side reads as the
 * name's bytes. Empty paths and NUL bytes are refused.
 */
function filePathOf(fn, name, value) {
  if (typeof value === 'string') return pathOf(fn, name, value);
  if (value instanceof URL) value = urlPathOf(value);
  if (typeof value === 'string') return pathOf(fn, name, value);
  if (!(value instanceof Uint8Array)) throw invalidArgType(fn, name, 'of type string or an instance of Buffer or URL', value);
  if (value.length === 0) throw invalidArgValue(fn, name, 'must be a non-empty path', value);
  if (value.includes(0)) throw invalidArgValue(fn, name, 'must be of type string or Uint8Array without null bytes', value);
  return Buffer.isBuffer(value) ? value : Buffer.from(value.buffer, value.byteOffset, value.byteLength);
}

/** An array of paths, each checked as filePathOf; returns a new array. */
function pathListOf(fn, name, value) {
  if (!Array.isArray(value)) throw invalidArgType(fn, name, 'an instance of Array', value);
  const out = new Array(value.length);
  for (let i = 0; i < value.length; i++) {
    const p = value[i];
    out[i] = typeof p === 'string' && p.length > 0 && !p.includes('\u0000') ? p : filePathOf(fn, `${name}[${i}]`, p);
  }
  return out;
}

const kNoOptions = Object.freeze({});

/** An options argument: undefined or null gives `{}`; anything but an object is a TypeError. */
function optionsOf(fn, value) {
  if (value === undefined || value === null) return kNoOptions;
  if (typeof value !== 'object') throw invalidArgType(fn, 'options', 'of type object', value);
  return value;
}

/** An optional boolean option. */
function boolOf(fn, name, value, fallback) {
  if (value === undefined) return fallback;
  if (typeof value !== 'boolean') throw invalidArgType(fn, name, 'of type boolean', value);
  return value;
}

/** An optional AbortSignal option; returns it or undefined. */
function signalOf(fn, name, value) {
  if (value === undefined) return undefined;
  if (value === null || typeof value !== 'object' || typeof value.aborted !== 'boolean' || typeof value.addEventListener !== 'function') {
    throw invalidArgType(fn, name, 'an instance of AbortSignal', value);
  }
  return value;
}

/** An integer in [min, max]; a non-number is a TypeError, anything else out of range a RangeError. */
function integerOf(fn, name, value, min, max) {
  if (typeof value !== 'number') throw invalidArgType(fn, name, 'of type number', value);
  if (!Number.isInteger(value) || value < min || value > max) {
    throw outOfRange(fn, name, Number.isInteger(value) ? `>= ${min} && <= ${max}` : 'an integer', value);
  }
  return value;
}

/**
 * Settles with `work`'s outcome, or rejects with an AbortError as soon as
 * `signal` aborts, after calling `onAbort` (if given) to stop what can be
 * stopped. Work that cannot be stopped goes on; its outcome is then dropped
 * (a rejection of it is caught so that it is not reported as unhandled).
 */
function abortable(work, signal, onAbort) {
  if (signal === undefined) return work;
  return new Promise((resolve, reject) => {
    const abort = () => {
      if (onAbort) onAbort();
      reject(abortError(signal));
    };
    signal.addEventListener('abort', abort, { once: true });
    work.then(
      (value) => { signal.removeEventListener('abort', abort); resolve(value); },
      (err) => { signal.removeEventListener('abort', abort); reject(err); },
    );
  });
}

module.exports = { bytesOf, dataOf, pathOf, filePathOf, pathListOf, optionsOf, boolOf, signalOf, integerOf, abortable };

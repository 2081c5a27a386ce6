'use strict';
// xxHash3-128 digests: one-shot over bytes and strings, the streaming
// hasher, files and lists of files, and file comparison. A digest is the
// 16-byte canonical form (high half first, each half big-endian, as xxhsum
// prints it) as a Buffer, or that value as hex, base64, base64url or BigInt.
const fs = require('fs');
const native = require('./native');
const { invalidArgType, invalidArgValue, abortError, busyError, fileError, filesError, errnoOf } = require('./errors');
const { bytesOf, dataOf, filePathOf, pathListOf, optionsOf, boolOf, signalOf, abortable } = require('./args');

// One digest's worth of room for the string forms, which need no Buffer of
// their own: the digest is written here and formatted at once.
const scratch = Buffer.alloc(16);

// The streaming hasher gathers inputs of up to kGatherUpTo bytes in a
// buffer of kPendingSize before it hands them to the native state.
const kGatherUpTo = 512;
const kPendingSize = 4096;

// Files whose digests are in flight at once in hashFiles: enough that the
// pool's workers never wait for the JavaScript thread to hand out more
// (small windows such as 64 ran at a third of the speed of the list
// digest), while the tasks in flight stay bounded for long lists.
const kFileWindow = 4096;
// From this many files on, hashFiles first asks the pool for its parallel
// workers; single-file digests alone would wait for one worker.
const kWarmFrom = 8;

/** Checks an output encoding; returns it (undefined for a Buffer). */
function encodingOf(fn, value) {
  if (value === undefined || value === 'buffer') return undefined;
  if (value === 'hex' || value === 'base64' || value === 'base64url' || value === 'bigint') return value;
  if (typeof value !== 'string') throw invalidArgType(fn, 'encoding', 'of type string', value);
  throw invalidArgValue(fn, 'encoding', "must be one of 'hex', 'base64', 'base64url', 'bigint' or 'buffer'", value);
}

/** Options of a digest function; a string alone is the encoding, as fs takes it. */
function digestOptionsOf(fn, options) {
  return typeof options === 'string' ? { encoding: options } : optionsOf(fn, options);
}

/** The digest at buf[offset .. offset + 16) in `encoding` (a new Buffer when undefined). */
function formatDigest(buf, offset, encoding) {
  if (encoding === undefined) return Buffer.from(buf.subarray(offset, offset + 16));
  if (encoding === 'bigint') return (buf.readBigUInt64BE(offset) << 64n) | buf.readBigUInt64BE(offset + 8);
  return buf.toString(encoding, offset, offset + 16);
}

/**
 * xxHash3-128 of `data`: a string (its UTF-8 bytes), a Buffer, any
 * TypedArray or DataView (all of its bytes) or an ArrayBuffer.
 */
function xxh128(data, encoding) {
  if (encoding === undefined) {
    const out = Buffer.allocUnsafe(16);
    if (data instanceof Uint8Array) native.digestBufferTo(data, out);
    else if (typeof data === 'string') native.digestStringTo(data, out);
    else native.digestBufferTo(dataOf('xxh128', 'data', data), out);
    return out;
  }
  const enc = encodingOf('xxh128', encoding);
  if (typeof data === 'string') native.digestStringTo(data, scratch);
  else native.digestBufferTo(dataOf('xxh128', 'data', data), scratch);
  return formatDigest(scratch, 0, enc);
}

/** The failures of a list of files: [{path, code}] for those that fail now. */
function probeFailures(paths) {
  const failures = [];
  for (const path of paths) {
    const code = probeFile(path);
    if (code) failures.push({ path, code });
  }
  return failures;
}

/** The errno name for a file that cannot be read now, or null. */
function probeFile(path) {
  let fd = -1;
  try {
    fd = fs.openSync(path, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    if (fs.fstatSync(fd).isDirectory()) return 'EISDIR';
    return null;
  } catch (err) {
    return err.code || 'EIO';
  } finally {
    if (fd >= 0) fs.closeSync(fd);
  }
}

/** An encoded path list: each path's bytes (a string's UTF-8) followed by one NUL. */
function encodePaths(paths) {
  if (paths.length === 0) return Buffer.alloc(0);
  if (paths.every((p) => typeof p === 'string')) return Buffer.from(`${paths.join('\u0000')}\u0000`);
  const kNul = Buffer.alloc(1);
  return Buffer.concat(paths.flatMap((p) => [typeof p === 'string' ? Buffer.from(p) : p, kNul]));
}

/**
 * A streaming xxHash3-128 hasher. update() and digest() work on the calling
 * thread; updateFile() and updateFiles() read on the module's worker pool,
 * and until they settle the hasher refuses every other call.
 *
 * Unlike crypto.Hash, digest() does not end the hash: more input may follow
 * and digest() may be called again.
 */
class XxHash128Stream {
  #state;
  // Small inputs are gathered here and reach the native state in one call
  // when it is full: a call costs more than copying a few hundred bytes.
  #pending = null;
  #pendingLength = 0;
  // Whether the native state holds input; until it does, digest() is the
  // one-shot digest of the pending bytes, which gives the same value.
  #dirty = false;
  // The file operation in progress (an object of its own), or null.
  #busy = null;
  // A view of the first #view.length pending bytes, made once digests of
  // the same length repeat (reset, update, digest in a loop): the digest of
  // a whole view reads two arguments fewer than the digest of a range, which
  // is a good part of the cost of digesting a few bytes.
  #view = null;
  #lastLength = -1;

  constructor() {
    this.#state = native.streamAllocState();
  }

  #checkIdle(fn) {
    if (this.#busy !== null) throw busyError(fn, 'the hash is still reading files: await updateFile() or updateFiles() first');
  }

  /** Hands the pending bytes to the native state. */
  #flush() {
    if (this.#pendingLength === 0) return;
    native.streamAddBuffer(this.#state, this.#pending, 0, this.#pendingLength);
    this.#pendingLength = 0;
    this.#dirty = true;
  }

  #addBytes(bytes) {
    const length = bytes.length;
    if (length > kGatherUpTo) {
      this.#flush();
      native.streamAddBuffer(this.#state, bytes);
      this.#dirty = true;
      return;
    }
    if (this.#pending === null) this.#pending = Buffer.allocUnsafeSlow(kPendingSize);
    else if (this.#pendingLength + length > kPendingSize) this.#flush();
    const pending = this.#pending;
    const at = this.#pendingLength;
    if (length <= 16) for (let i = 0; i < length; i++) pending[at + i] = bytes[i];
    else pending.set(bytes, at);
    this.#pendingLength = at + length;
  }

  /** Adds `data` (a string in `inputEncoding`, default UTF-8, or bytes); returns this. */
  update(data, inputEncoding) {
    if (this.#busy !== null) this.#checkIdle('XxHash128Stream.update');
    if (data instanceof Uint8Array) this.#addBytes(data);
    else if (typeof data === 'string' && (inputEncoding === undefined || inputEncoding === 'utf8' || inputEncoding === 'utf-8')) {
      // A UTF-8 form has at most 3 bytes per UTF-16 unit.
      if (data.length * 3 <= kGatherUpTo) {
        if (this.#pending === null) this.#pending = Buffer.allocUnsafeSlow(kPendingSize);
        else if (this.#pendingLength + data.length * 3 > kPendingSize) this.#flush();
        this.#pendingLength += this.#pending.write(data, this.#pendingLength);
      } else {
        this.#flush();
        native.streamAddString(this.#state, data);
        this.#dirty = true;
      }
    } else this.#addBytes(dataOf('XxHash128Stream.update', 'data', data, inputEncoding));
    return this;
  }

  #digestTo(out) {
    if (this.#dirty) {
      this.#flush();
      native.streamDigestTo(this.#state, out);
      return out;
    }
    const view = this.#view;
    if (view !== null && view.length === this.#pendingLength) native.digestBufferTo(view, out);
    else this.#digestPending(out);
    return out;
  }

  /** The one-shot digest of the pending bytes into `out`. */
  #digestPending(out) {
    const length = this.#pendingLength;
    const pending = this.#pending;
    if (pending === null) {
      native.digestBufferRangeTo(out, 0, 0, out);
      return;
    }
    native.digestBufferRangeTo(pending, 0, length, out);
    if (length === this.#lastLength) this.#view = pending.subarray(0, length);
    this.#lastLength = length;
  }

  /** The digest of everything added so far; the hash goes on. */
  digest(encoding) {
    if (this.#busy !== null) this.#checkIdle('XxHash128Stream.digest');
    if (encoding === undefined) return this.#digestTo(Buffer.allocUnsafe(16));
    const enc = encodingOf('XxHash128Stream.digest', encoding);
    return formatDigest(this.#digestTo(scratch), 0, enc);
  }

  /** A new hasher in the same state as this one. */
  copy() {
    this.#checkIdle('XxHash128Stream.copy');
    const twin = new XxHash128Stream();
    if (this.#dirty) {
      native.streamClone(twin.#state, this.#state);
      twin.#dirty = true;
    }
    if (this.#pendingLength > 0) {
      twin.#pending = Buffer.allocUnsafeSlow(kPendingSize);
      this.#pending.copy(twin.#pending, 0, 0, this.#pendingLength);
      twin.#pendingLength = this.#pendingLength;
    }
    return twin;
  }

  /** Forgets all input; returns this. */
  reset() {
    if (this.#busy !== null) this.#checkIdle('XxHash128Stream.reset');
    this.#pendingLength = 0;
    if (this.#dirty) {
      native.streamReset(this.#state);
      this.#dirty = false;
    }
    return this;
  }

  /** Adds the contents of the file at `path`; resolves to this. */
  updateFile(path, options) {
    const fn = 'XxHash128Stream.updateFile';
    try {
      path = filePathOf(fn, 'path', path);
      const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
      this.#checkIdle(fn);
      return this.#feed((work) => native.streamAddFile(work, path, true), signal,
        () => fileError(fn, 'cannot read file', path));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  /**
   * Adds a list of files; resolves to this. By default their contents, one
   * after another (as if the files were one); with `parallel` the files are
   * hashed on their own in parallel and their 16-byte digests, in list
   * order, are added instead.
   */
  updateFiles(paths, options) {
    const fn = 'XxHash128Stream.updateFiles';
    try {
      const list = pathListOf(fn, 'paths', paths);
      const opts = optionsOf(fn, options);
      const parallel = boolOf(fn, 'options.parallel', opts.parallel, false);
      const signal = signalOf(fn, 'options.signal', opts.signal);
      this.#checkIdle(fn);
      const encoded = encodePaths(list);
      return this.#feed((work) => (parallel ? native.streamAddFilesParallel(work, encoded, 0, true) : native.streamAddFilesSequential(work, encoded, true)),
        signal, () => filesError(fn, probeFailures(list)));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  /**
   * Runs a file operation on a copy of the state and takes the copy over
   * when it succeeds, so that a failure leaves the hash as it was and an
   * abort gives the hasher back at once while the pool finishes reading.
   */
  #feed(start, signal, failure) {
    if (signal !== undefined && signal.aborted) return Promise.reject(abortError(signal));
    this.#flush();
    const work = native.streamAllocState();
    native.streamClone(work, this.#state);
    const job = {};
    this.#busy = job;
    const done = start(work).then(() => {
      if (this.#busy !== job) return this;
      this.#state = work;
      this.#dirty = true;
      this.#busy = null;
      return this;
    }, () => {
      // After an abort the outcome is dropped: nothing to look up.
      if (this.#busy !== job) return this;
      this.#busy = null;
      throw failure();
    });
    return abortable(done, signal, () => {
      if (this.#busy === job) this.#busy = null;
    });
  }
}

/** A new XxHash128Stream. */
function createXxHash128() {
  return new XxHash128Stream();
}

/** Digest of everything `readable` yields (Buffers or strings); resolves when it ends. */
async function hashStream(readable, options) {
  const fn = 'hashStream';
  if (readable === null || typeof readable !== 'object' || typeof readable[Symbol.asyncIterator] !== 'function') {
    throw invalidArgType(fn, 'readable', 'an async iterable such as a stream.Readable', readable);
  }
  const opts = digestOptionsOf(fn, options);
  const encoding = encodingOf(fn, opts.encoding);
  const signal = signalOf(fn, 'options.signal', opts.signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const hash = new XxHash128Stream();
  const onAbort = () => { if (typeof readable.destroy === 'function') readable.destroy(abortError(signal)); };
  if (signal !== undefined) signal.addEventListener('abort', onAbort, { once: true });
  try {
    for await (const chunk of readable) {
      if (signal !== undefined && signal.aborted) throw abortError(signal);
      if (typeof chunk !== 'string' && !(chunk instanceof Uint8Array)) throw invalidArgType(fn, 'chunk', 'of type string or an instance of Buffer or Uint8Array', chunk);
      hash.update(chunk);
    }
  } catch (err) {
    if (signal !== undefined && signal.aborted) throw abortError(signal);
    throw err;
  } finally {
    if (signal !== undefined) signal.removeEventListener('abort', onAbort);
  }
  return hash.digest(encoding);
}

/** Digest of the file at `path`, read on the worker pool. */
async function hashFile(path, options) {
  const fn = 'hashFile';
  path = filePathOf(fn, 'path', path);
  const opts = digestOptionsOf(fn, options);
  const encoding = encodingOf(fn, opts.encoding);
  const signal = signalOf(fn, 'options.signal', opts.signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const out = Buffer.allocUnsafe(16);
  const done = native.digestFileTo(path, out, 0, true).catch(() => { throw fileError(fn, 'cannot read file', path); });
  await abortable(done, signal);
  return encoding === undefined ? out : formatDigest(out, 0, encoding);
}

// Reads of hashFileSync: one block, the size of the pool's own reads.
const kSyncBlock = 131072;
let syncBlock = null;

/** Digest of the file at `path`, read on the calling thread (for scripts). */
function hashFileSync(path, options) {
  const fn = 'hashFileSync';
  path = filePathOf(fn, 'path', path);
  const encoding = encodingOf(fn, digestOptionsOf(fn, options).encoding);
  if (syncBlock === null) syncBlock = Buffer.allocUnsafeSlow(kSyncBlock);
  const block = syncBlock;
  let fd;
  try {
    fd = fs.openSync(path, 'r');
  } catch (err) {
    throw fileError(fn, 'cannot read file', path, err.code || 'EIO');
  }
  const out = Buffer.allocUnsafe(16);
  try {
    let filled = 0;
    let n;
    // Files that fit one block take the one-shot digest.
    while (filled < kSyncBlock && (n = fs.readSync(fd, block, filled, kSyncBlock - filled, null)) > 0) filled += n;
    if (filled < kSyncBlock) {
      native.digestBufferRangeTo(block, 0, filled, out, 0);
    } else {
      const state = native.streamAllocState();
      native.streamAddBuffer(state, block);
      while ((n = fs.readSync(fd, block, 0, kSyncBlock, null)) > 0) native.streamAddBuffer(state, block, 0, n);
      native.streamDigestTo(state, out);
    }
  } catch (err) {
    throw fileError(fn, 'cannot read file', path, err.code || 'EIO');
  } finally {
    fs.closeSync(fd);
  }
  return encoding === undefined ? out : formatDigest(out, 0, encoding);
}

/**
 * Writes the digest of paths[i] to out[16 i ..] for every i, keeping
 * `window` digests in flight; resolves when all are written, or stops
 * starting new ones once run.stopped is set. A file that cannot be read
 * leaves its 16 bytes zero (out must start zeroed): one shared completion
 * callback for the whole run, no promise chain per file.
 */
function digestEach(paths, out, window, run) {
  const count = paths.length;
  return new Promise((resolve) => {
    if (count === 0) return resolve();
    let next = 0;
    let done = 0;
    const onDone = () => {
      if (++done === count) return resolve();
      if (next < count && !run.stopped) {
        native.digestFileTo(paths[next], out, next * 16, false).then(onDone, onDone);
        next++;
      }
      return undefined;
    };
    for (const first = Math.min(window, count); next < first; next++) native.digestFileTo(paths[next], out, next * 16, false).then(onDone, onDone);
    return undefined;
  });
}

/**
 * The indexes whose digest is 16 zero bytes: a file that could not be read,
 * or (with odds of 2^-128) a file whose digest is zero. Each is read again
 * with errors reported, which tells the two apart.
 */
async function unreadIndexes(paths, out) {
  // 32-bit words: reading them allocates nothing, where 64-bit words would
  // each be a new BigInt.
  const words = new Int32Array(out.buffer, out.byteOffset, out.length >>> 2);
  const zero = [];
  for (let i = 0, w = 0; i < paths.length; i++, w += 4) {
    if ((words[w] | words[w + 1] | words[w + 2] | words[w + 3]) === 0) zero.push(i);
  }
  if (zero.length === 0) return zero;
  const failed = [];
  await Promise.all(zero.map((i) => native.digestFileTo(paths[i], out, i * 16, true).catch(() => { failed.push(i); })));
  failed.sort((a, b) => a - b);
  return failed;
}

/** The digests in `out` as an array of `count` values in `encoding`. */
function digestsOf(out, count, encoding) {
  const digests = new Array(count);
  if (encoding === undefined) {
    // Views of the one Buffer: no copy per digest.
    const { buffer, byteOffset } = out;
    for (let i = 0; i < count; i++) digests[i] = Buffer.from(buffer, byteOffset + i * 16, 16);
  } else if (encoding === 'bigint') {
    for (let i = 0; i < count; i++) digests[i] = formatDigest(out, i * 16, encoding);
  } else {
    for (let i = 0; i < count; i++) digests[i] = out.toString(encoding, i * 16, i * 16 + 16);
  }
  return digests;
}

/**
 * Digests of each file of `paths`, in order, read on the worker pool. A
 * file that cannot be read rejects the whole call naming every such file,
 * or with `throwOnError: false` gives null in its place.
 */
async function hashFiles(paths, options) {
  const fn = 'hashFiles';
  const list = pathListOf(fn, 'paths', paths);
  const opts = digestOptionsOf(fn, options);
  const encoding = encodingOf(fn, opts.encoding);
  const signal = signalOf(fn, 'options.signal', opts.signal);
  const throwOnError = boolOf(fn, 'options.throwOnError', opts.throwOnError, true);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const count = list.length;
  // One zeroed Buffer for all digests (4-byte aligned for the zero scan);
  // the results are views of it.
  const out = Buffer.from(new ArrayBuffer(count * 16));
  const run = { stopped: false };
  if (count >= kWarmFrom) {
    native.encodedPathsDigestFilesParallelTo(Buffer.alloc(Math.min(count, 40)), 0, Buffer.allocUnsafe(16), 0, false).catch(() => {});
  }
  await abortable(digestEach(list, out, kFileWindow, run), signal, () => { run.stopped = true; });

  const failed = await unreadIndexes(list, out);
  if (failed.length > 0 && throwOnError) throw filesError(fn, failed.map((i) => ({ path: list[i], code: errnoOf(list[i]) })));
  const digests = digestsOf(out, count, encoding);
  for (const i of failed) digests[i] = null;
  return digests;
}

/**
 * One digest of a list of files. By default the files are hashed in
 * parallel, each on its own, and the result is the digest of their 16-byte
 * digests in list order; with `sequential` it is the digest of all their
 * contents one after another, as of one file holding them all.
 */
async function hashFileList(paths, options) {
  const fn = 'hashFileList';
  const list = pathListOf(fn, 'paths', paths);
  const opts = digestOptionsOf(fn, options);
  const sequential = boolOf(fn, 'options.sequential', opts.sequential, false);
  const encoding = encodingOf(fn, opts.encoding);
  const signal = signalOf(fn, 'options.signal', opts.signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const encoded = encodePaths(list);
  const out = Buffer.allocUnsafe(16);
  const done = (sequential ? native.encodedPathsDigestFilesSequentialTo(encoded, out, 0, true)
    : native.encodedPathsDigestFilesParallelTo(encoded, 0, out, 0, true))
    .catch(() => { throw filesError(fn, probeFailures(list)); });
  await abortable(done, signal);
  return encoding === undefined ? out : formatDigest(out, 0, encoding);
}

/** Whether the two files have the same bytes; false when either cannot be read. */
async function filesEqual(a, b) {
  return native.filesEqual(filePathOf('filesEqual', 'a', a), filePathOf('filesEqual', 'b', b));
}

module.exports = {
  xxh128,
  XxHash128Stream,
  createXxHash128,
  hashStream,
  hashFile,
  hashFileSync,
  hashFiles,
  hashFileList,
  filesEqual,
};

'use strict';
// FileHashCache: the persistent file hash cache as build tools use it.
//
// One run is: open (takes the cache file's lock and reads the last recorded
// state), changes (exact against what the last successful write recorded),
// per-file data of the files that did not change, write (records the new
// state and gives the lock back).
//
// How the changes stay exact: the open asks the native side for the recorded
// image untouched (an empty changed-paths hint, so no file is examined and
// no recorded hash is overwritten), keeps a copy of the recorded entries,
// marks the entries to examine and lets a refresh-only write bring them up
// to date. That refresh stats every marked file and reads only those whose
// stat identity changed; comparing the refreshed entries with the copy gives
// the changes. The final write then has nothing left to examine.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { isUtf8 } = require('buffer');
const { performance } = require('perf_hooks');
const native = require('./native');
const { invalidArgType, invalidArgValue, outOfRange, abortError, velmorError, fileError } = require('./errors');
const { signalOf } = require('./args');

const kHeader = 80;
const kState = 96;
const kEntry = 48;
const kMaxEntries = 1048576;
const kPathMax = 4095;
// The bytes of one of the project scan's stat records (lib/scan.js).
const kStatRecord = 32;
/** Milliseconds to wait for the lock when the caller does not say. */
const kDefaultLockTimeout = 30000;
// A file whose modification or change time lies this close to the moment its
// hash was taken may change again without a visible stat change: timestamps
// have a granularity, a clock tick (at most 10 ms) on file systems with
// sub-second timestamps, up to 2 s on those without. Such entries are
// written with a change time of 0, which no file has, so the next open reads
// them again. A file whose times both fall on whole seconds is taken to live
// on a file system with coarse timestamps.
const kRacyWindowNs = 100000000n;
const kCoarseRacyWindowNs = 2000000000n;
// userData of a cache written by this layer. Its payload is then:
// - "compressed" items: none when no file has data, else two: a table of N
//   little-endian uint32 cumulative end offsets (one per entry, in entry
//   order; an empty range means no data) and the data bytes themselves;
// - "uncompressed" items: first the 16-byte xxh128 of the body (entries with
//   their flag bits cleared, path ends, path text, "compressed" item data),
//   then, when set, the cache-wide metadata.
// The native writer replaces the cache file whole, but the file format has
// no checksum of its own: the digest is what tells a file damaged some
// other way (or cut short by a writer that rewrote it in place) from a
// whole one.
const kLayoutTag = Buffer.alloc(32);
kLayoutTag.write('velmor FileHashCache layout 2', 'latin1');

const kStatusNames = ['ok', 'stale', 'fingerprintMismatch', 'invalid', 'statRefreshed', 'lockFailed', 'versionMismatch'];
const kEmpty = new Uint8Array(0);

// A path that needs no normalisation: relative, segments separated by
// single slashes, no empty, "." or ".." segment, no NUL, and no character
// from U+D800 up (so that string order equals UTF-8 byte order). Backslashes
// and colons are ordinary characters of POSIX names.
const kSegment = String.raw`(?:[^/\0.\ud800-\uffff][^/\0\ud800-\uffff]*|\.[^/\0.\ud800-\uffff][^/\0\ud800-\uffff]*|\.\.[^/\0\ud800-\uffff]+)`;
const kSimplePath = new RegExp(`^${kSegment}(?:/${kSegment})*$`);
const kHighChars = /[\ud800-\uffff]/;

const dispose = Symbol.dispose || Symbol.for('nodejs.dispose');
const asyncDispose = Symbol.asyncDispose || Symbol.for('nodejs.asyncDispose');

// A cache dropped without write() or close() gives its lock back when it is
// collected. This is a safety net only: collection may come late or, at
// exit, not at all (the system releases the lock with the process then).
const lockNet = new FinalizationRegistry(({ state, turn }) => {
  if (stateLockHandle(state) !== -1) native.cacheClose(state);
  turn.release();
});

// The errno the native side leaves in the state header (offset 88) when an
// open or a write fails: EAGAIN while someone else holds the lock.
const kErrnoAt = 88;
const kEAGAIN = os.constants.errno.EAGAIN;
let errnoNames = null;
function errnoName(errno) {
  if (errnoNames === null) {
    errnoNames = new Map();
    for (const [name, value] of Object.entries(os.constants.errno)) if (!errnoNames.has(value)) errnoNames.set(value, name);
  }
  return errnoNames.get(errno) || 'EIO';
}

// Within one process the lock is passed on in turn: an open of a cache file
// that another FileHashCache of this process holds waits here, without any
// file or pool work, and goes on when that cache is written or closed. The
// flock lock itself would only make it poll until then. Keyed by the
// resolved cache path; one entry while the file is held, with the opens
// waiting behind it in order.
const turns = new Map();

/** A turn on `file`: release() hands it to the next waiter (once). */
function makeTurn(file, queue) {
  let released = false;
  return {
    release() {
      if (released) return;
      released = true;
      const next = queue.shift();
      if (next) next.grant();
      else turns.delete(file);
    },
  };
}

/**
 * Waits for this process's turn on `o.file`: at once when no other
 * FileHashCache of the process holds it, else when the one before it is
 * written or closed. Fails with ERR_VELMOR_LOCK_TIMEOUT at `deadline`
 * (at once for a lockTimeout of 0), with ABORT_ERR when `o.signal` aborts.
 */
function takeTurn(fn, o, deadline) {
  const queue = turns.get(o.file);
  if (!queue) {
    const fresh = [];
    turns.set(o.file, fresh);
    return Promise.resolve(makeTurn(o.file, fresh));
  }
  if (o.lockTimeout === 0) return Promise.reject(heldHereError(fn, o));
  return new Promise((resolve, reject) => {
    let timer = null;
    const leave = () => {
      const at = queue.indexOf(waiter);
      if (at >= 0) queue.splice(at, 1);
      if (timer !== null) clearTimeout(timer);
      if (o.signal) o.signal.removeEventListener('abort', onAbort);
    };
    const onAbort = () => {
      leave();
      reject(abortError(o.signal));
    };
    const waiter = {
      grant() {
        leave();
        resolve(makeTurn(o.file, queue));
      },
    };
    queue.push(waiter);
    if (deadline !== Infinity) {
      timer = setTimeout(() => {
        leave();
        reject(heldHereError(fn, o));
      }, Math.max(0, deadline - performance.now()));
    }
    if (o.signal) o.signal.addEventListener('abort', onAbort, { once: true });
  });
}

/** Sleeps `ms` milliseconds; rejects with ABORT_ERR when `signal` aborts. */
function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortError(signal));
    };
    const timer = setTimeout(() => {
      if (signal) signal.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
  });
}

function stateView(state) {
  return Buffer.from(state.buffer, state.byteOffset, state.byteLength);
}
function stateLockHandle(state) {
  return stateView(state).readInt32LE(28);
}

/** The canonical digest of a 16-byte little-endian hash pair at `at`. */
function canonicalDigest(bytes, at) {
  const out = Buffer.allocUnsafe(16);
  for (let i = 0; i < 8; i++) {
    out[i] = bytes[at + 15 - i];
    out[8 + i] = bytes[at + 7 - i];
  }
  return out;
}

/** Reduces a fingerprint option to 16 bytes (all zero: none). */
function fingerprintBytes(fn, value) {
  if (value === undefined || value === null) return Buffer.alloc(16);
  const out = Buffer.alloc(16);
  if (typeof value === 'string') {
    native.digestStringTo(value, out, 0);
  } else if (ArrayBuffer.isView(value)) {
    const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    if (bytes.length === 16) out.set(bytes);
    else native.digestBufferTo(bytes, out, 0);
  } else {
    throw invalidArgType(fn, 'fingerprint', 'of type string or an instance of Buffer or Uint8Array', value);
  }
  return out;
}

// A listed path whose bytes are not UTF-8 (a name given as a Buffer) is held
// as a key string: a NUL, which no listed path holds, then its bytes as
// latin1 text, one character per byte. Every other path is its own string.
// Keys keep the work on strings (sets, maps, sorting), and give the path's
// bytes back unchanged.
const isByteKey = (key) => key.charCodeAt(0) === 0;
const keyBytes = (key) => (isByteKey(key) ? Buffer.from(key.slice(1), 'latin1') : Buffer.from(key));
/** A key as the caller sees it: the string, or a Buffer of the bytes. */
const publicPath = (key) => (isByteKey(key) ? keyBytes(key) : key);
const publicPaths = (keys) => (keys.some(isByteKey) ? keys.map(publicPath) : keys);
/** The key of the bytes of a recorded or listed path. */
const keyOf = (bytes) => (isUtf8(bytes) ? Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('utf8')
  : `\0${Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('latin1')}`);

/**
 * A listed path the cache refuses: TypeError ERR_INVALID_ARG_VALUE whose
 * message holds the whole path, with the path as `path`.
 */
function refusedPath(fn, name, reason, p) {
  const shown = typeof p === 'string' ? p : Buffer.from(p).toString();
  const err = invalidArgValue(fn, name, `${reason}: '${shown}'`, p);
  err.path = p;
  return err;
}

/**
 * Normalises one listed path (a string, or latin1 text of a byte path with
 * `root` in the same form) to the cache's relative POSIX form. `shown` is
 * the path as given, for the error. Only an empty path, a NUL byte and a
 * path outside the root (or the root itself) are refused.
 */
function normalizeOne(fn, name, p, root, shown = p) {
  if (p.length === 0) throw refusedPath(fn, name, 'must be a non-empty path', shown);
  if (p.includes('\0')) throw refusedPath(fn, name, 'must not contain null bytes', shown);
  let rel;
  if (path.isAbsolute(p)) {
    rel = path.relative(root, p);
    if (rel === '' || rel === '..' || rel.startsWith('../') || path.isAbsolute(rel)) {
      throw refusedPath(fn, name, `must name a file under the root '${root}'`, shown);
    }
  } else {
    rel = path.posix.normalize(p);
    if (rel === '..' || rel.startsWith('../')) throw refusedPath(fn, name, `must name a file under the root '${root}'`, shown);
  }
  if (rel.endsWith('/')) rel = rel.slice(0, -1);
  if (rel === '' || rel === '.') throw refusedPath(fn, name, 'must name a file, not the root directory', shown);
  return rel;
}

/**
 * The key of one listed path: a string, or a Buffer or Uint8Array of the
 * path's bytes (for names that are not UTF-8), normalised as normalizeOne.
 */
function listKey(fn, name, p, root) {
  if (typeof p === 'string') return kSimplePath.test(p) ? p : normalizeOne(fn, name, p, root);
  if (!(p instanceof Uint8Array)) throw invalidArgType(fn, name, 'of type string or an instance of Buffer', p);
  if (isUtf8(p)) return listKey(fn, name, keyOf(p), root);
  const shown = Buffer.from(p.buffer, p.byteOffset, p.byteLength);
  if (shown.includes(0)) throw refusedPath(fn, name, 'must not contain null bytes', shown);
  const rel = normalizeOne(fn, name, shown.toString('latin1'), Buffer.from(root).toString('latin1'), shown);
  return keyOf(Buffer.from(rel, 'latin1'));
}

/** Byte-order comparison of two keys (UTF-8 order for strings). */
function compareBytes(a, b) {
  return Buffer.compare(keyBytes(a), keyBytes(b));
}

/**
 * The file list in the cache's form: relative POSIX paths, sorted in byte
 * order, without duplicates. Returns { paths, pathText, ends }.
 */
function normalizeFiles(fn, files, root) {
  if (!Array.isArray(files)) throw invalidArgType(fn, 'files', 'an instance of Array', files);
  if (files.length > kMaxEntries) throw outOfRange(fn, 'files.length', `<= ${kMaxEntries}`, files.length);
  const out = new Array(files.length);
  let sorted = true;
  let high = false;
  for (let i = 0; i < files.length; i++) {
    let p = files[i];
    if (typeof p !== 'string' || !kSimplePath.test(p)) {
      p = listKey(fn, `files[${i}]`, p, root);
      if (isByteKey(p) || kHighChars.test(p)) high = true;
    }
    out[i] = p;
    if (sorted && i > 0 && !(out[i - 1] < p)) sorted = false;
  }
  let paths = out;
  if (!sorted) {
    paths.sort(high ? compareBytes : undefined);
    let w = 0;
    for (let i = 0; i < paths.length; i++) if (w === 0 || paths[w - 1] !== paths[i]) paths[w++] = paths[i];
    paths.length = w;
  } else if (high) {
    paths.sort(compareBytes);
  }
  const bytePaths = high && paths.some(isByteKey);
  const pathText = bytePaths ? Buffer.concat(paths.map(keyBytes)) : Buffer.from(paths.join(''), 'utf8');
  const ends = new Uint32Array(paths.length);
  const room = kPathMax - Buffer.byteLength(root) - 1;
  const ascii = !bytePaths && pathText.length === paths.reduce((s, p) => s + p.length, 0);
  let end = 0;
  for (let i = 0; i < paths.length; i++) {
    const len = ascii ? paths[i].length : isByteKey(paths[i]) ? paths[i].length - 1 : Buffer.byteLength(paths[i]);
    if (len > room) throw refusedPath(fn, 'files', 'holds a path too long for the root', publicPath(paths[i]));
    end += len;
    ends[i] = end;
  }
  return { paths, pathText, ends };
}

/** Offsets of an image's sections, from its header; null for a malformed one. */
function layoutOf(image) {
  if (image.length < kHeader || image.toString('latin1', 0, 3) !== 'VLM') return null;
  const n = image.readUInt32LE(8);
  const cc = image.readUInt32LE(12);
  const pathBytes = image.readUInt32LE(64);
  const cb = image.readUInt32LE(68);
  const uc = image.readUInt32LE(72);
  const ub = image.readUInt32LE(76);
  const O = kHeader + 4 * uc + ub;
  const pathEnds = O + kEntry * n + 4 * cc;
  const pathText = pathEnds + 4 * n;
  if (pathText + pathBytes + cb > image.length) return null;
  return { n, cc, cb, uc, ub, pathBytes, O, pathEnds, pathText, compData: pathText + pathBytes, compEnds: O + kEntry * n };
}

/** A fresh image for a file list: every entry new, no payload sections. */
function buildImage(list, version, fingerprint) {
  const n = list.ends.length;
  const image = Buffer.alloc(kHeader + 52 * n + list.pathText.length);
  image.write('VLM', 0, 'latin1');
  image.writeUInt32LE(version, 4);
  image.writeUInt32LE(n, 8);
  fingerprint.copy(image, 16);
  kLayoutTag.copy(image, 32);
  image.writeUInt32LE(list.pathText.length, 64);
  Buffer.from(list.ends.buffer, list.ends.byteOffset, list.ends.byteLength).copy(image, kHeader + kEntry * n);
  list.pathText.copy(image, kHeader + 52 * n);
  return { image, layout: layoutOf(image) };
}

/** The 4-byte-aligned copy of an image's entry section, as 32-bit words. */
function entryWords(image, layout) {
  const copy = new Uint8Array(kEntry * layout.n);
  copy.set(image.subarray(layout.O, layout.O + copy.length));
  return new Uint32Array(copy.buffer);
}

/**
 * xxh128 of a body: the entries with their flag bits cleared, then the
 * given sections in order.
 */
function bodyDigest(entries, sections) {
  const masked = Buffer.from(entries);
  for (let at = 7; at < masked.length; at += kEntry) masked[at] &= 0x1f;
  const stream = native.streamAllocState();
  native.streamAddBuffer(stream, masked);
  for (const section of sections) if (section.length) native.streamAddBuffer(stream, section);
  return Buffer.from(native.streamDigestTo(stream, new Uint8Array(16)));
}

/** Whether a tagged image's stored body digest matches its body. */
function digestMatches(image, l) {
  if (l.uc < 1 || image.readUInt32LE(kHeader) !== 16) return false;
  const start = kHeader + 4 * l.uc;
  const stored = image.subarray(start, start + 16);
  const actual = bodyDigest(image.subarray(l.O, l.O + kEntry * l.n), [
    image.subarray(l.pathEnds, l.pathText + l.pathBytes),
    image.subarray(l.compData, l.compData + l.cb),
  ]);
  return actual.equals(stored);
}

// Flag byte (bits 56 to 63 of inoAndFlags) values for the refresh.
const kFlagNew = 0x00;
const kFlagPending = 0x80;
const kFlagVerified = 0x40;

function setFlag(image, at, flag) {
  image[at + 7] = (image[at + 7] & 0x1f) | flag;
}

class FileHashCache {
  /**
   * Opens the cache and takes its lock. See docs/CACHE.md for the options.
   * Resolves with the open cache; rejects with code ERR_VELMOR_LOCK_TIMEOUT
   * when the lock was not taken in time, the errno name when the cache file
   * cannot be opened or created, ABORT_ERR when `signal` aborted.
   */
  static async open(options) {
    const fn = 'FileHashCache.open';
    if (options === null || typeof options !== 'object') throw invalidArgType(fn, 'options', 'of type object', options);
    const o = readOptions(fn, options);
    // The scan starts here, its arguments checked; an existing cache file
    // is locked and read while it runs (a missing one is created only
    // once the scan has succeeded).
    const listing = options.scan !== undefined && options.scan !== false ? scannedList(fn, options, o) : null;
    listing?.catch(() => {});
    let list = listing ? null : normalizeFiles(fn, o.files, o.root);
    const hint = o.changedPaths ? new Set(normalizeFiles(fn, o.changedPaths, o.root).paths) : null;
    if (o.signal && o.signal.aborted) throw abortError(o.signal);

    const cachePath = Buffer.from(o.file);
    if (cachePath.includes(0) || cachePath.length > kPathMax) throw invalidArgValue(fn, 'file', 'must be a path without null bytes of at most 4095 bytes', o.file);
    const state = new Uint8Array(kState + cachePath.length + 1);
    const sv = stateView(state);
    o.fingerprint.copy(sv, 0);
    sv.writeUInt32LE(o.version, 16);
    sv.writeInt32LE(-1, 28);
    cachePath.copy(sv, kState);
    const rootBytes = Buffer.from(o.root + '\0');

    // Each attempt takes the lock without waiting (lockTimeout 0): a wait
    // happens here, between attempts, so that no pool thread sits in it.
    sv.writeInt32LE(0, 20);
    const deadline = o.lockTimeout < 0 ? Infinity : performance.now() + o.lockTimeout;
    const locking = async () => {
      const turn = await takeTurn(fn, o, deadline);
      try {
        return { turn, ...(await lockAndRead(fn, o, state, sv, rootBytes, deadline)) };
      } catch (err) {
        turn.release();
        throw err;
      }
    };
    let locked;
    if (!listing) {
      locked = await locking();
    } else if (!fs.existsSync(o.file)) {
      list = await listing;
      locked = await locking();
    } else {
      const [scanned, lock] = await Promise.allSettled([listing, locking()]);
      if (scanned.status === 'rejected') {
        if (lock.status === 'fulfilled') {
          native.cacheClose(state);
          lock.value.turn.release();
        }
        throw scanned.reason;
      }
      if (lock.status === 'rejected') throw lock.reason;
      list = scanned.value;
      locked = lock.value;
    }
    const { turn, image } = locked;
    const status = locked.status;
    const cache = new FileHashCache(state, o, list, rootBytes, turn);
    lockNet.register(cache, { state, turn }, cache);
    try {
      if (o.signal && o.signal.aborted) throw abortError(o.signal);
      await cache._examine(status, image, hint);
    } catch (err) {
      cache.close();
      throw err;
    }
    return cache;
  }

  /** @private Use FileHashCache.open(). */
  constructor(state, o, list, rootBytes, turn) {
    this._state = state;
    this._turn = turn;
    this._list = list;
    this._rootBytes = rootBytes;
    this._version = o.version;
    this._fingerprint = o.fingerprint;
    this._phase = 'open';
    this._status = null;
    this._changes = null;
    this._index = null;
    this._cursor = -1;
    this._overrides = new Map();
    this._meta = null;
    /** The cache file's path. */
    this.file = o.file;
    /** The directory the listed paths are relative to. */
    this.root = o.root;
  }

  /** Reads the recorded state and brings the entries up to date. */
  async _examine(nativeStatus, read, hint) {
    const list = this._list;
    const n = list.ends.length;
    let readLayout = nativeStatus === 0 ? layoutOf(read) : null;
    const tagged = readLayout !== null && read.subarray(32, 64).equals(kLayoutTag);
    if (tagged && !digestMatches(read, readLayout)) {
      // A torn or damaged file: nothing in it is trusted.
      nativeStatus = 3;
      readLayout = null;
    }
    let work;
    let layout;
    // For each entry, the recorded entry it continues (-1: none).
    const from = new Int32Array(n).fill(-1);
    let sameList = false;
    if (readLayout) {
      sameList = readLayout.n === n && readLayout.pathBytes === list.pathText.length &&
        read.subarray(readLayout.pathText, readLayout.pathText + readLayout.pathBytes).equals(list.pathText) &&
        read.subarray(readLayout.pathEnds, readLayout.pathEnds + 4 * n).equals(Buffer.from(list.ends.buffer, list.ends.byteOffset, 4 * n));
    }
    const removed = [];
    if (sameList) {
      work = read;
      layout = readLayout;
      for (let i = 0; i < n; i++) from[i] = i;
    } else {
      ({ image: work, layout } = buildImage(list, this._version, this._fingerprint));
      if (readLayout) {
        const recorded = new Map();
        let prev = 0;
        for (let j = 0; j < readLayout.n; j++) {
          const end = read.readUInt32LE(readLayout.pathEnds + 4 * j);
          recorded.set(keyOf(read.subarray(readLayout.pathText + prev, readLayout.pathText + end)), j);
          prev = end;
        }
        for (let i = 0; i < n; i++) {
          const j = recorded.get(list.paths[i]);
          if (j === undefined) continue;
          read.copy(work, layout.O + kEntry * i, readLayout.O + kEntry * j, readLayout.O + kEntry * (j + 1));
          from[i] = j;
          recorded.delete(list.paths[i]);
        }
        // Recorded files that are no longer listed, if they existed then.
        for (const [p, j] of recorded) {
          const at = readLayout.O + kEntry * j;
          if (read.readUInt32LE(at) !== 0 || (read.readUInt32LE(at + 4) & 0x1fffffff) !== 0) removed.push(p);
        }
        removed.sort(compareBytes);
      }
    }
    for (let i = 0; i < n; i++) {
      const flag = from[i] < 0 ? kFlagNew : hint && !hint.has(list.paths[i]) ? kFlagVerified : kFlagPending;
      setFlag(work, layout.O + kEntry * i, flag);
    }
    const before = entryWords(work, layout);
    this._hashedFrom = BigInt(Date.now()) * 1000000n;
    const sv = stateView(this._state);
    sv.writeUInt32LE(1, 92);
    try {
      await native.cacheWrite(this._state, work, null, this._rootBytes, [], [], list.stats);
    } finally {
      sv.writeUInt32LE(0, 92);
    }
    const after = entryWords(work, layout);

    const added = [];
    const modified = [];
    let statChanged = false;
    const keep = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      const w = 12 * i;
      const nowExists = after[w] !== 0 || (after[w + 1] & 0x1fffffff) !== 0;
      const wasExisting = from[i] >= 0 && (before[w] !== 0 || (before[w + 1] & 0x1fffffff) !== 0);
      if (!wasExisting) {
        if (nowExists) added.push(list.paths[i]);
        continue;
      }
      if (!nowExists) {
        removed.push(list.paths[i]);
        continue;
      }
      if (after[w + 8] !== before[w + 8] || after[w + 9] !== before[w + 9] || after[w + 10] !== before[w + 10] || after[w + 11] !== before[w + 11]) {
        modified.push(list.paths[i]);
        continue;
      }
      keep[i] = 1;
      if (!statChanged) {
        // A change time of 0 is this layer's mark on a racily clean entry,
        // not a change of the file.
        const smudged = before[w + 4] === 0 && before[w + 5] === 0;
        for (let k = 0; k < 8; k++) {
          if (smudged && (k === 4 || k === 5)) continue;
          const a = k === 1 ? after[w + 1] & 0x1fffffff : after[w + k];
          const b = k === 1 ? before[w + 1] & 0x1fffffff : before[w + k];
          if (a !== b) { statChanged = true; break; }
        }
      }
    }
    if (removed.length > 1) removed.sort(compareBytes);

    this._work = work;
    this._layout = layout;
    this._sameList = sameList;
    this._after = after;
    // Per-file data: kept only for files whose content did not change.
    this._dataFrom = null;
    if (readLayout && tagged && readLayout.cc === 2) {
      const l = readLayout;
      const tableEnd = read.readUInt32LE(l.compEnds);
      if (tableEnd === 4 * l.n && read.readUInt32LE(l.compEnds + 4) === l.cb) {
        this._dataSource = read;
        this._dataTable = l.compData;
        this._dataAt = l.compData + tableEnd;
        this._dataBytes = l.cb - tableEnd;
        this._dataFrom = from;
        for (let i = 0; i < n; i++) if (!keep[i]) from[i] = -1;
      }
    }
    if (readLayout && tagged && readLayout.uc > 1) {
      const start = kHeader + 4 * readLayout.uc;
      this._meta = Buffer.from(read.subarray(start + 16, start + read.readUInt32LE(kHeader + 4)));
    }
    this._changes = { added, modified, removed };
    this._status = nativeStatus !== 0 ? kStatusNames[nativeStatus]
      : !sameList || added.length || modified.length || removed.length ? 'stale'
        : statChanged ? 'statRefreshed' : 'ok';
  }

  /** The open status: 'ok', 'stale', 'fingerprintMismatch', 'invalid', 'statRefreshed' or 'versionMismatch'. */
  get status() {
    return this._status;
  }

  /** The listed files, relative, in the cache's (byte) order. */
  get files() {
    return publicPaths(this._list.paths.slice());
  }

  /** Whether the cache still holds its lock (neither written nor closed). */
  get locked() {
    return this._phase === 'open';
  }

  /** The changes since the last successful write: { added, modified, removed }. */
  async changes() {
    const c = this._changes;
    return { added: publicPaths(c.added.slice()), modified: publicPaths(c.modified.slice()), removed: publicPaths(c.removed.slice()) };
  }

  _indexOf(fn, p) {
    // Callers mostly walk the files in order: try the one after the last.
    const paths = this._list.paths;
    const next = this._cursor + 1;
    if (next < paths.length && paths[next] === p) {
      this._cursor = next;
      return next;
    }
    if (typeof p !== 'string' && !(p instanceof Uint8Array)) throw invalidArgType(fn, 'path', 'of type string or an instance of Buffer', p);
    if (this._index === null) {
      this._index = new Map();
      this._list.paths.forEach((q, i) => this._index.set(q, i));
    }
    let i = typeof p === 'string' ? this._index.get(p) : undefined;
    if (i === undefined && (typeof p !== 'string' || !kSimplePath.test(p))) i = this._index.get(listKey(fn, 'path', p, this.root));
    if (i === undefined) throw velmorError(fn, `'${p}' is not one of the cache's files`, 'ERR_VELMOR_UNKNOWN_FILE', { path: p });
    this._cursor = i;
    return i;
  }

  /**
   * The file's content digest as of the open (xxh128, canonical form), or
   * null when the file is missing or unreadable. encoding: 'hex' (default),
   * 'base64', 'base64url' or 'buffer'.
   */
  hash(p, encoding = 'hex') {
    const fn = 'FileHashCache.hash';
    const i = this._indexOf(fn, p);
    if (encoding !== 'hex' && encoding !== 'base64' && encoding !== 'base64url' && encoding !== 'buffer') {
      throw invalidArgValue(fn, 'encoding', "must be 'hex', 'base64', 'base64url' or 'buffer'", encoding);
    }
    const a = this._after;
    const w = 12 * i;
    const exists = a[w] !== 0 || (a[w + 1] & 0x1fffffff) !== 0;
    if (!exists || (a[w + 8] | a[w + 9] | a[w + 10] | a[w + 11]) === 0) return null;
    const digest = canonicalDigest(new Uint8Array(a.buffer), 4 * w + 32);
    return encoding === 'buffer' ? digest : digest.toString(encoding);
  }

  /** The data stored for the file, or null (none, or its content changed). */
  getData(p) {
    const i = this._indexOf('FileHashCache.getData', p);
    if (this._overrides.has(i)) return this._overrides.get(i);
    return this._recordedData(i);
  }

  _recordedData(i) {
    const from = this._dataFrom;
    if (from === null || from[i] < 0) return null;
    const src = this._dataSource;
    const j = from[i];
    const start = j === 0 ? 0 : src.readUInt32LE(this._dataTable + 4 * (j - 1));
    const end = src.readUInt32LE(this._dataTable + 4 * j);
    if (end <= start || end > this._dataBytes) return null;
    return src.subarray(this._dataAt + start, this._dataAt + end);
  }

  /** The "compressed" items that hold the per-file data: [] or [table, data]. */
  _dataItems(n) {
    const from = this._dataFrom;
    const overrides = this._overrides;
    if (from === null && overrides.size === 0) return [];
    const src = this._dataSource;
    if (overrides.size === 0 && this._sameList) {
      let whole = true;
      for (let i = 0; i < n && whole; i++) if (from[i] !== i) whole = false;
      // Every entry keeps its recorded data: the recorded items go back as they are.
      if (whole) return [src.subarray(this._dataTable, this._dataTable + 4 * n), src.subarray(this._dataAt, this._dataAt + this._dataBytes)];
    }
    const table = new Uint32Array(n);
    const starts = new Uint32Array(n);
    let total = 0;
    for (let i = 0; i < n; i++) {
      const d = overrides.get(i);
      if (d !== undefined) {
        if (d !== null) total += d.length;
      } else if (from !== null && from[i] >= 0) {
        const j = from[i];
        const start = j === 0 ? 0 : src.readUInt32LE(this._dataTable + 4 * (j - 1));
        const end = src.readUInt32LE(this._dataTable + 4 * j);
        if (end > start && end <= this._dataBytes) {
          starts[i] = start;
          total += end - start;
        }
      }
      table[i] = total;
    }
    if (total === 0) return [];
    const data = Buffer.allocUnsafe(total);
    // Recorded data of consecutive entries lies together: copy it in runs.
    let at = 0;
    let runFrom = 0;
    let runEnd = 0;
    let runAt = 0;
    const flush = () => {
      if (runEnd > runFrom) src.copy(data, runAt, this._dataAt + runFrom, this._dataAt + runEnd);
      runFrom = runEnd = 0;
    };
    for (let i = 0; i < n; i++) {
      const len = table[i] - at;
      if (len === 0) continue;
      const d = overrides.get(i);
      if (d) {
        flush();
        d.copy(data, at);
      } else if (runEnd > runFrom && starts[i] === runEnd) {
        runEnd += len;
      } else {
        flush();
        runFrom = starts[i];
        runEnd = runFrom + len;
        runAt = at;
      }
      at = table[i];
    }
    flush();
    return [Buffer.from(table.buffer), data];
  }

  /** Stores data for the file (null or an empty array removes it). */
  setData(p, bytes) {
    const fn = 'FileHashCache.setData';
    const i = this._indexOf(fn, p);
    this._open(fn);
    if (bytes === null || bytes === undefined) {
      this._overrides.set(i, null);
      return;
    }
    if (!ArrayBuffer.isView(bytes)) throw invalidArgType(fn, 'bytes', 'an instance of Buffer or Uint8Array, or null', bytes);
    const copy = Buffer.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    this._overrides.set(i, copy.length ? copy : null);
  }

  /** Cache-wide metadata (stored as the first "uncompressed" item), or null. */
  get meta() {
    return this._meta;
  }

  set meta(bytes) {
    const fn = 'FileHashCache.meta';
    this._open(fn);
    if (bytes === null || bytes === undefined) {
      this._meta = null;
      return;
    }
    if (!ArrayBuffer.isView(bytes)) throw invalidArgType(fn, 'meta', 'an instance of Buffer or Uint8Array, or null', bytes);
    this._meta = Buffer.from(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
  }

  _open(fn) {
    if (this._phase !== 'open') throw velmorError(fn, `the cache '${this.file}' was already ${this._phase}`, 'ERR_VELMOR_CACHE_CLOSED', { path: this.file });
  }

  /** Records the state seen at the open, with the data set, and gives the lock back. */
  async write() {
    const fn = 'FileHashCache.write';
    this._open(fn);
    this._phase = 'writing';
    const work = this._work;
    const layout = this._layout;
    const n = layout.n;
    work.writeUInt32LE(this._version, 4);
    this._fingerprint.copy(work, 16);
    kLayoutTag.copy(work, 32);
    // Times are compared as (signed high word, unsigned low word) pairs.
    const split = (ns) => [Number(BigInt.asIntN(32, ns >> 32n)), Number(ns & 0xffffffffn)];
    const [fineHigh, fineLow] = split(this._hashedFrom - kRacyWindowNs);
    const [coarseHigh, coarseLow] = split(this._hashedFrom - kCoarseRacyWindowNs);
    const late = (hi, lo, fromHigh, fromLow) => hi > fromHigh || (hi === fromHigh && lo >= fromLow);
    const a = this._after;
    const words = new Int32Array(a.buffer);
    const entries = new BigInt64Array(a.buffer);
    for (let i = 0; i < n; i++) {
      const at = layout.O + kEntry * i;
      setFlag(work, at, kFlagVerified);
      const w = 12 * i;
      // mtimeNs at words 2-3, ctimeNs at 4-5 (low word first).
      if (!late(words[w + 3], a[w + 2], coarseHigh, coarseLow) && !late(words[w + 5], a[w + 4], coarseHigh, coarseLow)) continue;
      const coarse = entries[6 * i + 1] % 1000000000n === 0n && entries[6 * i + 2] % 1000000000n === 0n;
      const fromHigh = coarse ? coarseHigh : fineHigh;
      const fromLow = coarse ? coarseLow : fineLow;
      if (late(words[w + 3], a[w + 2], fromHigh, fromLow) || late(words[w + 5], a[w + 4], fromHigh, fromLow)) {
        work.writeUInt32LE(0, at + 16);
        work.writeUInt32LE(0, at + 20);
      }
    }
    const items = this._dataItems(n);
    const digest = bodyDigest(work.subarray(layout.O, layout.O + kEntry * n), [
      work.subarray(layout.pathEnds, layout.pathText + layout.pathBytes),
      ...items,
    ]);
    const uncompressed = this._meta ? [digest, this._meta] : [digest];
    let result;
    try {
      result = await native.cacheWrite(this._state, work, null, this._rootBytes, items, uncompressed);
    } catch (err) {
      // The payload was refused before the lock was handed over.
      this._phase = 'open';
      throw err;
    }
    this._phase = 'written';
    lockNet.unregister(this);
    this._turn.release();
    if (result !== 0) {
      const errno = stateView(this._state).readInt32LE(kErrnoAt);
      if (errno > 0) throw systemError(fn, 'could not write the cache file', this.file, errno, 'write');
      throw velmorError(fn, `could not write the cache file '${this.file}'`, 'ERR_VELMOR_CACHE_WRITE', { path: this.file });
    }
  }

  /** Gives the lock back without writing. Does nothing once written or closed. */
  close() {
    if (this._phase === 'written' || this._phase === 'closed') return;
    if (this._phase === 'writing') return;
    this._phase = 'closed';
    native.cacheClose(this._state);
    lockNet.unregister(this);
    this._turn.release();
  }

  [dispose]() {
    this.close();
  }

  async [asyncDispose]() {
    this.close();
  }
}

/**
 * Takes the cache file's lock and reads it: one attempt without waiting,
 * then, while another process holds the lock, further attempts after
 * pauses of 1, 2, 4, 8, 16 and then 25 ms (the last one shortened to the
 * time left) until `deadline` (performance.now() time, or Infinity).
 * Resolves with { image, status }. Rejects with ERR_VELMOR_LOCK_TIMEOUT
 * when the lock stayed held, ABORT_ERR when `o.signal` aborted, and the
 * errno of the failed call when the cache file cannot be opened or created.
 */
async function lockAndRead(fn, o, state, sv, rootBytes, deadline) {
  const onAbort = () => native.cacheFireCancel(state);
  let backoff = 1;
  for (;;) {
    if (o.signal && o.signal.aborted) throw abortError(o.signal);
    let image;
    if (o.signal) o.signal.addEventListener('abort', onAbort, { once: true });
    try {
      // An empty file list accepts the file's own list, and an empty hint
      // leaves every recorded entry as it was read.
      image = await native.cacheOpen(state, kEmpty, rootBytes, kEmpty, 0);
    } finally {
      if (o.signal) o.signal.removeEventListener('abort', onAbort);
      sv.writeUInt32LE(0, 80);
    }
    const status = sv.readUInt32LE(24);
    if (status !== 5) return { image, status };
    if (o.signal && o.signal.aborted) throw abortError(o.signal);
    const errno = sv.readInt32LE(kErrnoAt);
    if (errno !== kEAGAIN) {
      // A folder, a path under a regular file, no permission: no wait helps.
      throw systemError(fn, 'cannot open or create the cache file', o.file, errno > 0 ? errno : os.constants.errno.EIO, 'open');
    }
    const left = deadline - performance.now();
    if (left <= 0) {
      throw velmorError(fn, `could not lock the cache file '${o.file}' within ${o.lockTimeout} ms`, 'ERR_VELMOR_LOCK_TIMEOUT', { path: o.file });
    }
    await pause(Math.max(1, Math.min(backoff, Math.ceil(left))), o.signal);
    backoff = Math.min(2 * backoff, 25);
  }
}

/** The error for a cache file that another FileHashCache of this process holds past the time limit. */
function heldHereError(fn, o) {
  const within = o.lockTimeout === 0 ? 'at once' : `within ${o.lockTimeout} ms`;
  return velmorError(fn, `could not lock the cache file '${o.file}' ${within}: another FileHashCache of this process holds it`, 'ERR_VELMOR_LOCK_TIMEOUT', { path: o.file });
}

/** A file error from the errno a native call reported: code, errno, path and syscall as node:fs sets them. */
function systemError(fn, what, file, errno, syscall) {
  const err = fileError(fn, what, file, errnoName(errno));
  err.errno = -errno;
  err.syscall = syscall;
  return err;
}

/** Reads and checks the options of FileHashCache.open. */
function readOptions(fn, options) {
  let root = options.root;
  if (root === undefined) root = process.cwd();
  else if (typeof root !== 'string') throw invalidArgType(fn, 'root', 'of type string', root);
  root = path.resolve(root);

  let file;
  if (options.file !== undefined) {
    if (typeof options.file !== 'string' || options.file === '') throw invalidArgType(fn, 'file', 'a non-empty string', options.file);
    file = path.resolve(root, options.file);
  } else if (options.name !== undefined) {
    const name = options.name;
    if (typeof name !== 'string' || name === '' || name === '.' || name === '..' || /[/\\\0]/.test(name)) {
      throw invalidArgValue(fn, 'name', 'must be a file name without separators', name);
    }
    file = path.join(cacheDirFor(root), name);
  } else {
    throw invalidArgType(fn, 'file', 'of type string (or give "name")', undefined);
  }

  const files = options.files === undefined ? [] : options.files;

  let version = options.version === undefined ? 0 : options.version;
  if (!Number.isInteger(version)) throw invalidArgType(fn, 'version', 'an integer', version);
  if (version < 0 || version > 0xffffffff) throw outOfRange(fn, 'version', '>= 0 and <= 4294967295', version);

  const fingerprint = fingerprintBytes(fn, options.fingerprint);

  let lockTimeout = options.lockTimeout === undefined ? kDefaultLockTimeout : options.lockTimeout;
  if (lockTimeout === Infinity) lockTimeout = -1;
  else if (typeof lockTimeout !== 'number' || Number.isNaN(lockTimeout)) throw invalidArgType(fn, 'lockTimeout', 'of type number', lockTimeout);
  else if (lockTimeout < 0 || lockTimeout > 0x7fffffff) throw outOfRange(fn, 'lockTimeout', '>= 0 and <= 2147483647, or Infinity', lockTimeout);
  else lockTimeout = Math.floor(lockTimeout);

  const signal = signalOf(fn, 'signal', options.signal);
  const changedPaths = options.changedPaths;
  if (changedPaths !== undefined && changedPaths !== null && !Array.isArray(changedPaths)) {
    throw invalidArgType(fn, 'changedPaths', 'an instance of Array', changedPaths);
  }
  return { root, file, files, version, fingerprint, lockTimeout, signal, changedPaths };
}

/**
 * The file list of `scan: true | options`: what scan() lists under the
 * cache's root, without the cache file itself, in the cache's list form
 * straight from the scan's bytes (its names are sorted bytewise, each once,
 * already relative and normalised). The keys (strings) are made only when
 * something asks for them. A directory the scan could not read would make
 * the files below it look removed, so it fails the open instead.
 */
function scannedList(fn, options, o) {
  const scanOptions = options.scan === true ? {} : options.scan;
  if (scanOptions === null || typeof scanOptions !== 'object') throw invalidArgType(fn, 'scan', 'of type boolean or object', options.scan);
  if (options.files !== undefined) throw invalidArgValue(fn, 'files', 'cannot be given with scan', options.files);
  for (const name of ['hash', 'encoding']) {
    if (scanOptions[name] !== undefined) throw invalidArgValue(fn, `scan.${name}`, 'is not an option of the cache\'s scan', scanOptions[name]);
  }
  const renamed = (err) => {
    if (err && typeof err.message === 'string' && err.message.startsWith('scan: ')) err.message = `${fn}: ${err.message.slice(6)}`;
    return err;
  };
  let scanning;
  try {
    scanning = require('./scan').scanList('scan', o.root, { ...scanOptions, signal: scanOptions.signal || o.signal });
  } catch (err) {
    throw renamed(err);
  }
  return scanning.then((result) => listOfScan(fn, o, result), (err) => { throw renamed(err); });
}

/** The cache's list from the scan's result (see scannedList). */
function listOfScan(fn, o, result) {
  if (result.failures.length > 0) {
    const first = result.failures[0];
    const full = path.join(o.root, first.path);
    throw Object.assign(new Error(`${fn}: cannot read '${full}' (${first.code}) while scanning '${o.root}'`),
      { code: first.code, errno: first.errno, path: full, failures: result.failures });
  }
  let { names, text, ends, stats } = result;
  const own = path.relative(o.root, o.file).split(path.sep).join('/');
  const at = own.startsWith('../') ? -1 : findName(text, ends, Buffer.from(own));
  if (at >= 0) {
    // The cache file itself: taken out of all three forms.
    const start = at === 0 ? 0 : ends[at - 1];
    const length = ends[at] - start;
    text = Buffer.concat([text.subarray(0, start), text.subarray(ends[at])]);
    stats = Buffer.concat([stats.subarray(0, kStatRecord * at), stats.subarray(kStatRecord * (at + 1))]);
    names = Buffer.concat([names.subarray(0, start + at), names.subarray(ends[at] + at + 1)]);
    const kept = new Uint32Array(ends.length - 1);
    kept.set(ends.subarray(0, at));
    for (let i = at + 1; i < ends.length; i++) kept[i - 1] = ends[i] - length;
    ends = kept;
  }
  if (ends.length > kMaxEntries) throw outOfRange(fn, 'files.length', `<= ${kMaxEntries}`, ends.length);
  const room = kPathMax - Buffer.byteLength(o.root) - 1;
  for (let i = 0, prev = 0; i < ends.length; prev = ends[i++]) {
    if (ends[i] - prev > room) throw refusedPath(fn, 'files', 'holds a path too long for the root', publicPath(keyOf(text.subarray(prev, ends[i]))));
  }
  let keys = null;
  return {
    get paths() {
      if (keys === null) keys = keysOfNames(names);
      return keys;
    },
    pathText: text,
    ends,
    // The walk's stat of each file: the refresh of an unchanged list checks
    // the recorded entries against these instead of a stat of its own.
    stats,
  };
}

/** The position of `name` in a bytewise-sorted list in the cache's form, or -1. */
function findName(text, ends, name) {
  let lo = 0;
  let hi = ends.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    const c = Buffer.compare(text.subarray(mid === 0 ? 0 : ends[mid - 1], ends[mid]), name);
    if (c === 0) return mid;
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return -1;
}

/** The keys of NUL-terminated names: strings, and byte keys for names that are not UTF-8. */
function keysOfNames(names) {
  if (names.length === 0) return [];
  if (isUtf8(names)) {
    const keys = names.toString('utf8').split('\0');
    keys.pop();
    return keys;
  }
  const keys = [];
  for (let start = 0; start < names.length;) {
    const end = names.indexOf(0, start);
    keys.push(keyOf(names.subarray(start, end)));
    start = end + 1;
  }
  return keys;
}

/**
 * node_modules/.cache/velmor under the project around `root`: the folder of
 * the nearest package.json, else the git work tree's root, else `root`.
 */
function cacheDirFor(root) {
  const found = native.findProjectRootSync(root);
  const base = found.nearestPackageJson ? path.dirname(found.nearestPackageJson) : found.gitRoot || root;
  return path.join(base, 'node_modules', '.cache', 'velmor');
}

module.exports = { FileHashCache, cacheDirFor, kDefaultLockTimeout };

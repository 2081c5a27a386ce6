'use strict';
// Fixtures for the cache tests: a writer and reader of the cache file and
// image layouts in plain JavaScript (with a small LZ4 block encoder), state
// buffers and their fields, and a child process that holds a cache lock.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const HEADER = 80;
const STATE = 96;
const ENTRY = 48;
const INO_MASK = (1n << 61n) - 1n;
const FLAG = { pending: 1n << 63n, verified: 1n << 62n, changed: 1n << 61n };
const STATUS = { ok: 0, stale: 1, fingerprintMismatch: 2, invalid: 3, statRefreshed: 4, lockFailed: 5, versionMismatch: 6 };

const asBuf = (x) => (Buffer.isBuffer(x) ? x : Buffer.from(x));

/** Flag state of an inoAndFlags value: 'new' | 'pending' | 'verified' | 'invalid'. */
function flagState(inoAndFlags) {
  const p = (inoAndFlags & FLAG.pending) !== 0n;
  const v = (inoAndFlags & FLAG.verified) !== 0n;
  return p && v ? 'invalid' : p ? 'pending' : v ? 'verified' : 'new';
}

/** An entry record for a file: its stat identity (bigint stat) and a hash. */
function entryFromStat(st, hash = { low: 0n, high: 0n }) {
  return { ino: BigInt(st.ino) & INO_MASK, mtimeNs: st.mtimeNs, ctimeNs: st.ctimeNs, size: st.size, hash, flags: 0n };
}

/** Entry for `file` from its current stat; `hash` defaults to zero. */
function entryOf(file, hash) {
  return entryFromStat(fs.statSync(file, { bigint: true }), hash);
}

/**
 * Builds an image (a dataBuf) from plain fields. paths: strings or Buffers;
 * entries: objects as entryFromStat makes (missing ones are zero);
 * compressed / uncompressed: arrays of Buffers. `pathEnds` overrides the
 * computed path end offsets (for malformed images).
 */
function buildImage(opts) {
  const paths = (opts.paths || []).map(asBuf);
  const n = paths.length;
  const comp = (opts.compressed || []).map(asBuf);
  const unc = (opts.uncompressed || []).map(asBuf);
  const pathBytes = paths.reduce((s, p) => s + p.length, 0);
  const compBytes = comp.reduce((s, p) => s + p.length, 0);
  const uncBytes = unc.reduce((s, p) => s + p.length, 0);
  const U = 4 * unc.length + uncBytes;
  const B = 52 * n + 4 * comp.length + pathBytes + compBytes;
  const buf = Buffer.alloc(HEADER + U + B);
  buf.write('VLM', 0, 'latin1');
  buf[3] = 0;
  buf.writeUInt32LE(opts.version >>> 0 || 0, 4);
  buf.writeUInt32LE(n, 8);
  buf.writeUInt32LE(comp.length, 12);
  if (opts.fingerprint) asBuf(opts.fingerprint).copy(buf, 16, 0, 16);
  if (opts.userData) asBuf(opts.userData).copy(buf, 32, 0, 32);
  buf.writeUInt32LE(pathBytes, 64);
  buf.writeUInt32LE(compBytes, 68);
  buf.writeUInt32LE(unc.length, 72);
  buf.writeUInt32LE(uncBytes, 76);
  let o = HEADER;
  let end = 0;
  for (const item of unc) { end += item.length; buf.writeUInt32LE(end, o); o += 4; }
  for (const item of unc) { item.copy(buf, o); o += item.length; }
  const entries = opts.entries || [];
  for (let i = 0; i < n; i++) {
    const e = entries[i];
    if (e) {
      buf.writeBigUInt64LE(((BigInt(e.ino || 0) & INO_MASK) | BigInt(e.flags || 0)) & ((1n << 64n) - 1n), o);
      buf.writeBigInt64LE(BigInt(e.mtimeNs || 0), o + 8);
      buf.writeBigInt64LE(BigInt(e.ctimeNs || 0), o + 16);
      buf.writeBigUInt64LE(BigInt(e.size || 0), o + 24);
      const h = e.hash || { low: 0n, high: 0n };
      if (Buffer.isBuffer(h)) h.copy(buf, o + 32, 0, 16);
      else { buf.writeBigUInt64LE(h.low, o + 32); buf.writeBigUInt64LE(h.high, o + 40); }
    }
    o += ENTRY;
  }
  end = 0;
  for (const item of comp) { end += item.length; buf.writeUInt32LE(end, o); o += 4; }
  end = 0;
  for (let i = 0; i < n; i++) {
    end += paths[i].length;
    buf.writeUInt32LE(opts.pathEnds ? opts.pathEnds[i] >>> 0 : end, o);
    o += 4;
  }
  for (const p of paths) { p.copy(buf, o); o += p.length; }
  for (const item of comp) { item.copy(buf, o); o += item.length; }
  return buf;
}

/** Offsets of an image's sections, from its header. */
function layoutOf(buf) {
  const n = buf.readUInt32LE(8);
  const cc = buf.readUInt32LE(12);
  const pathBytes = buf.readUInt32LE(64);
  const cb = buf.readUInt32LE(68);
  const uc = buf.readUInt32LE(72);
  const ub = buf.readUInt32LE(76);
  const O = HEADER + 4 * uc + ub;
  const B = 52 * n + 4 * cc + pathBytes + cb;
  return { n, cc, cb, uc, ub, pathBytes, O, B, U: 4 * uc + ub, pathEnds: O + 48 * n + 4 * cc, pathText: O + 52 * n + 4 * cc };
}

/** Decodes an image into plain fields (the inverse of buildImage). */
function parseImage(buf) {
  const l = layoutOf(buf);
  const header = {
    magic: buf.toString('latin1', 0, 3), bodyEncoding: buf[3], version: buf.readUInt32LE(4),
    entryCount: l.n, compressedCount: l.cc, fingerprint: buf.subarray(16, 32), userData: buf.subarray(32, 64),
    pathBytes: l.pathBytes, compressedBytes: l.cb, uncompressedCount: l.uc, uncompressedBytes: l.ub,
  };
  const entries = [];
  const paths = [];
  let prev = 0;
  for (let i = 0; i < l.n; i++) {
    const o = l.O + 48 * i;
    const raw = buf.readBigUInt64LE(o);
    entries.push({
      ino: raw & INO_MASK, flags: raw & ~INO_MASK & ((1n << 64n) - 1n), state: flagState(raw),
      changed: (raw & FLAG.changed) !== 0n,
      mtimeNs: buf.readBigInt64LE(o + 8), ctimeNs: buf.readBigInt64LE(o + 16), size: buf.readBigUInt64LE(o + 24),
      hash: { low: buf.readBigUInt64LE(o + 32), high: buf.readBigUInt64LE(o + 40) },
    });
    const end = buf.readUInt32LE(l.pathEnds + 4 * i);
    paths.push(buf.toString('latin1', l.pathText + prev, l.pathText + end));
    prev = end;
  }
  return { header, entries, paths, layout: l };
}

/**
 * A raw LZ4 block of `src` (greedy, 4-byte hash matches), following the
 * block rules: the last 5 bytes are literals and no match starts in the
 * last 12 bytes.
 */
function lz4Block(src) {
  const out = [];
  const n = src.length;
  const table = new Int32Array(1 << 16).fill(-1);
  const read32 = (i) => (src[i] | (src[i + 1] << 8) | (src[i + 2] << 16) | (src[i + 3] << 24)) >>> 0;
  const hash = (v) => (Math.imul(v, 2654435761) >>> 16) & 0xffff;
  const pushLen = (len) => { while (len >= 255) { out.push(255); len -= 255; } out.push(len); };
  const emit = (anchor, litEnd, offset, matchLen) => {
    const lit = litEnd - anchor;
    const ml = matchLen - 4;
    out.push((Math.min(lit, 15) << 4) | (matchLen ? Math.min(ml, 15) : 0));
    if (lit >= 15) pushLen(lit - 15);
    for (let i = anchor; i < litEnd; i++) out.push(src[i]);
    if (matchLen) {
      out.push(offset & 0xff, offset >> 8);
      if (ml >= 15) pushLen(ml - 15);
    }
  };
  let anchor = 0;
  let ip = 0;
  const matchLimit = n - 5;
  const ipLimit = n - 12;
  while (ip < ipLimit) {
    const v = read32(ip);
    const h = hash(v);
    const ref = table[h];
    table[h] = ip;
    if (ref >= 0 && ip - ref <= 65535 && read32(ref) === v) {
      let len = 4;
      while (ip + len < matchLimit && src[ref + len] === src[ip + len]) len++;
      emit(anchor, ip, ip - ref, len);
      ip += len;
      anchor = ip;
    } else {
      ip++;
    }
  }
  emit(anchor, n, 0, 0);
  return Buffer.from(out);
}

/**
 * The cache file for an image. encoding: 'auto' (the writer's rule: raw for
 * bodies of 17 bytes or less or when LZ4 does not save 17 bytes), 'raw',
 * or 'lz4' (always a block, even a larger one).
 */
function fileFromImage(image, encoding = 'auto') {
  const l = layoutOf(image);
  const head = Buffer.from(image.subarray(0, l.O));
  const body = image.subarray(l.O, l.O + l.B);
  let stored = body;
  let code = 1;
  if (encoding === 'lz4' || (encoding === 'auto' && body.length > 17)) {
    const block = lz4Block(body);
    if (encoding === 'lz4' || block.length <= body.length - 17) { stored = block; code = 0; }
  }
  if (l.B === 0 && encoding !== 'raw') code = 0;
  head[3] = code;
  return Buffer.concat([head, stored]);
}

/** Writes the cache file of an image and returns the file's bytes. */
function writeCache(file, imageOpts, encoding) {
  const bytes = fileFromImage(Buffer.isBuffer(imageOpts) ? imageOpts : buildImage(imageOpts), encoding);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, bytes);
  return bytes;
}

/** A state buffer: the 96-byte header followed by the NUL-terminated cache path. */
function makeState(opts = {}) {
  const p = opts.cachePath === undefined ? Buffer.alloc(0) : asBuf(opts.cachePath);
  const s = new Uint8Array(STATE + p.length + (opts.noNul ? 0 : 1));
  const b = Buffer.from(s.buffer, s.byteOffset, s.byteLength);
  if (opts.fingerprint) asBuf(opts.fingerprint).copy(b, 0, 0, 16);
  b.writeUInt32LE(opts.version >>> 0 || 0, 16);
  b.writeInt32LE(opts.lockTimeout === undefined ? 0 : opts.lockTimeout, 20);
  b.writeUInt32LE(0xffffffff, 24);
  b.writeInt32LE(opts.lockHandle === undefined ? -1 : opts.lockHandle, 28);
  if (opts.fileStatHash) { b.writeBigUInt64LE(opts.fileStatHash.low, 32); b.writeBigUInt64LE(opts.fileStatHash.high, 40); }
  if (opts.userData) asBuf(opts.userData).copy(b, 48, 0, 32);
  b.writeUInt32LE(opts.fileCount >>> 0 || 0, 84);
  p.copy(b, STATE);
  return s;
}

const view = (s) => Buffer.from(s.buffer, s.byteOffset, s.byteLength);
const state = {
  status: (s) => view(s).readUInt32LE(24),
  lockHandle: (s) => view(s).readInt32LE(28),
  /** The errno the last failed open, lock or write left (0 after success). */
  errno: (s) => view(s).readInt32LE(88),
  version: (s) => view(s).readUInt32LE(16),
  hash: (s) => ({ low: view(s).readBigUInt64LE(32), high: view(s).readBigUInt64LE(40) }),
  setHash: (s, h) => { view(s).writeBigUInt64LE(h.low, 32); view(s).writeBigUInt64LE(h.high, 40); },
  setCancel: (s, v) => view(s).writeUInt32LE(v, 80),
  setFileCount: (s, v) => view(s).writeUInt32LE(v, 84),
  setLockTimeout: (s, v) => view(s).writeInt32LE(v, 20),
};

/**
 * Starts a child node process that takes the exclusive cache lock on `file`
 * with cacheOpenLockOnly (lockTimeout as given, default no limit) and holds
 * it until told to let go. Resolves once the attempt ended, with
 * { status, child, release(): Promise<'released'>, exited }; status 3 means
 * the child holds the lock, 5 that it could not take it (the child then
 * exits by itself).
 */
function holdLockInChild(file, { lockTimeout = -1 } = {}) {
  const script = `
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const p = Buffer.from(process.argv[1]);
    const s = new Uint8Array(97 + p.length);
    p.copy(Buffer.from(s.buffer), 96);
    const dv = new DataView(s.buffer);
    dv.setInt32(20, ${lockTimeout | 0}, true);
    dv.setInt32(28, -1, true);
    v.cacheOpenLockOnly(s).then(() => {
      const status = dv.getUint32(24, true);
      process.stdout.write('status ' + status + '\\n');
      if (status !== 3) process.exit(0);
      process.stdin.on('data', () => {
        v.cacheClose(s);
        process.stdout.write('released\\n');
        process.exit(0);
      });
    });`;
  const child = spawn(process.execPath, ['-e', script, file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  let buffered = '';
  const waiters = [];
  child.stdout.on('data', (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, i);
      buffered = buffered.slice(i + 1);
      const w = waiters.shift();
      if (w) w(line);
    }
  });
  const nextLine = () => new Promise((resolve) => waiters.push(resolve));
  return nextLine().then((line) => {
    const m = /^status (\d+)$/.exec(line);
    if (!m) throw new Error(`unexpected child output: ${line}`);
    return {
      status: Number(m[1]),
      child,
      exited,
      release: () => { const p = nextLine(); child.stdin.write('x'); return p; },
    };
  });
}

module.exports = {
  HEADER, STATE, ENTRY, INO_MASK, FLAG, STATUS,
  flagState, entryFromStat, entryOf, buildImage, layoutOf, parseImage, lz4Block, fileFromImage, writeCache,
  makeState, state, holdLockInChild,
};

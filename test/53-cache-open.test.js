'use strict';
// cacheOpen: its arguments, the decision on version, fingerprint and file
// list, the changed-paths hint, the revalidation of entries against the file
// system, cancellation, and the cache file's own stat hash.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { Worker } = require('worker_threads');
const { velmor, tempDir, writeTree, encodePaths, pseudoRandom } = require('./helpers');
const fx = require('./cache-fixtures');

const { STATUS, makeState, state, parseImage, writeCache, entryOf } = fx;

const root = tempDir();
let count = 0;
const freshDir = (name = 'd') => {
  const dir = path.join(root, `${name}${count++}`);
  fs.mkdirSync(dir);
  return dir;
};
const nul = (s) => Buffer.from(s + '\0');

/** A project folder with `files` ({name: contents}). */
function project(files) {
  const dir = freshDir('p');
  writeTree(dir, files);
  const names = Object.keys(files).sort();
  return { dir, names, list: encodePaths(names), rootArg: nul(dir), full: (n) => path.join(dir, n) };
}

/**
 * The content hash the module stores for `file`, learnt from an open of a
 * one-entry cache whose stat identity is off, so that the scan reads and
 * hashes the file.
 */
async function moduleHash(file) {
  const e = entryOf(file);
  e.mtimeNs = 1n;
  const cache = path.join(freshDir('h'), 'c.vlm');
  writeCache(cache, { paths: [path.basename(file)], entries: [e] });
  const s = makeState({ cachePath: cache, fileCount: 1 });
  const image = await velmor.cacheOpen(s, encodePaths([path.basename(file)]), nul(path.dirname(file)));
  velmor.cacheClose(s);
  return parseImage(image).entries[0].hash;
}

/** A cache file for the project with true stat fields and hashes. */
async function goodCache(p, opts = {}) {
  const entries = [];
  for (const n of p.names) entries.push(entryOf(p.full(n), await moduleHash(p.full(n))));
  const cache = path.join(freshDir('c'), 'cache.vlm');
  writeCache(cache, { paths: p.names, entries, version: 1, ...opts });
  return cache;
}

/** Opens and closes; returns status, parsed image and the state. */
async function open(cache, list, rootArg, stateOpts = {}, ...rest) {
  const bytes = Buffer.from(list.buffer, list.byteOffset, list.byteLength);
  const s = makeState({ cachePath: cache, version: 1, fileCount: bytes.filter((b) => b === 0).length, ...stateOpts });
  const image = await velmor.cacheOpen(s, list, rootArg, ...rest);
  const result = { status: state.status(s), image, p: image.length >= 80 && image.toString('latin1', 0, 3) === 'VLM' ? parseImage(image) : null, s, handle: state.lockHandle(s) };
  velmor.cacheClose(s);
  return result;
}

const states = (r) => r.p.entries.map((e) => e.state);

describe('arguments', () => {
  test('a missing state buffer resolves with 80 zero bytes', async () => {
    for (const bad of [undefined, new Uint8Array(95), {}]) {
      const image = await velmor.cacheOpen(bad, Buffer.alloc(0), Buffer.alloc(0));
      assert.deepStrictEqual(image, Buffer.alloc(80));
    }
  });

  test('fewer than three arguments or non-typed-array lists: invalid, no lock, 80 zero bytes', async () => {
    const dir = freshDir();
    const cache = path.join(dir, 'c.vlm');
    for (const args of [[encodePaths(['a'])], [encodePaths(['a']), 'root'], ['a\0', nul(dir)]]) {
      const s = makeState({ cachePath: cache, lockHandle: 5 });
      const image = await velmor.cacheOpen(s, ...args);
      assert.deepStrictEqual(image, Buffer.alloc(80));
      assert.strictEqual(state.status(s), STATUS.invalid);
      assert.strictEqual(state.lockHandle(s), -1);
    }
    assert.strictEqual(fs.existsSync(cache), false);
  });

  test('typed arrays of any element type count by their bytes', async () => {
    const p = project({ a: '1', b: '2' });
    const cache = await goodCache(p);
    const list = new Uint16Array(p.list.buffer.slice(p.list.byteOffset, p.list.byteOffset + p.list.length));
    assert.strictEqual(p.list.length % 2, 0);
    const r = await open(cache, list, p.rootArg, { fileCount: 2 });
    assert.strictEqual(r.status, STATUS.ok);
  });
});

describe('deciding', () => {
  test('a missing cache file: created, invalid, a fresh image, the lock held, no hash', async () => {
    const cache = path.join(freshDir(), 'deep', 'c.vlm');
    const s = makeState({ cachePath: cache, version: 4, fileCount: 2, fileStatHash: { low: 1n, high: 2n } });
    const image = await velmor.cacheOpen(s, encodePaths(['x', 'y']), nul('/nowhere'));
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.ok(state.lockHandle(s) >= 0);
    assert.strictEqual(velmor.cacheIsLocked(cache), true);
    assert.deepStrictEqual(state.hash(s), { low: 0n, high: 0n });
    assert.strictEqual(fs.statSync(cache).size, 0);
    const p = parseImage(image);
    assert.deepStrictEqual(p.paths, ['x', 'y']);
    assert.strictEqual(p.header.version, 4);
    assert.ok(velmor.cacheClose(s));
    assert.strictEqual(velmor.cacheIsLocked(cache), false);
  });

  test('version mismatch: the file own image when the counts agree, else a fresh one', async () => {
    const p = project({ a: '1', b: '2' });
    const cache = await goodCache(p, { version: 3 });
    const same = await open(cache, encodePaths(['q', 'r']), p.rootArg, { version: 1 });
    assert.strictEqual(same.status, STATUS.versionMismatch);
    assert.strictEqual(state.version(same.s), 3);
    assert.deepStrictEqual(same.p.paths, ['a', 'b']);
    assert.strictEqual(same.p.header.version, 1);
    assert.deepStrictEqual(states(same), ['new', 'new']);
    const other = await open(cache, encodePaths(['q']), p.rootArg, { version: 1 });
    assert.strictEqual(other.status, STATUS.versionMismatch);
    assert.deepStrictEqual(other.p.paths, ['q']);
  });

  test('fingerprints: different, or none expected while the file has one, is a mismatch', async () => {
    const p = project({ a: '1' });
    const cache = await goodCache(p, { fingerprint: Buffer.alloc(16, 1) });
    assert.strictEqual((await open(cache, p.list, p.rootArg, { fingerprint: Buffer.alloc(16, 2) })).status, STATUS.fingerprintMismatch);
    assert.strictEqual((await open(cache, p.list, p.rootArg)).status, STATUS.fingerprintMismatch);
    const match = await open(cache, p.list, p.rootArg, { fingerprint: Buffer.alloc(16, 1) });
    assert.strictEqual(match.status, STATUS.ok);
    assert.deepStrictEqual(match.p.header.fingerprint, Buffer.alloc(16, 1));
  });

  test('an empty file list accepts the file own list; fileCount 0 skips everything', async () => {
    const p = project({ a: '1', b: '2', c: '3' });
    const cache = await goodCache(p);
    const own = await open(cache, Buffer.alloc(0), p.rootArg, { fileCount: 99 });
    assert.strictEqual(own.status, STATUS.ok);
    assert.deepStrictEqual(states(own), ['verified', 'verified', 'verified']);
    fs.rmSync(p.full('a'));
    const none = await open(cache, p.list, p.rootArg, { fileCount: 0 });
    assert.strictEqual(none.status, STATUS.ok);
    assert.deepStrictEqual(states(none), ['new', 'new', 'new']);
    const empty = path.join(freshDir(), 'e.vlm');
    writeCache(empty, { version: 1 });
    assert.strictEqual((await open(empty, Buffer.alloc(0), p.rootArg)).status, STATUS.ok);
  });

  test('a different file list is stale: own image when the counts agree, else fresh', async () => {
    const p = project({ a: '1', b: '2' });
    const cache = await goodCache(p);
    const same = await open(cache, encodePaths(['a', 'c']), p.rootArg);
    assert.strictEqual(same.status, STATUS.stale);
    assert.deepStrictEqual(same.p.paths, ['a', 'b']);
    assert.deepStrictEqual(states(same), ['new', 'new']);
    for (const list of [encodePaths(['a']), encodePaths(['a', 'b', 'c']), Buffer.from('a\0b')]) {
      const r = await open(cache, list, p.rootArg);
      assert.strictEqual(r.status, STATUS.stale);
    }
    const fresh = await open(cache, encodePaths(['a', 'b', 'c']), p.rootArg);
    assert.deepStrictEqual(fresh.p.paths, ['a', 'b', 'c']);
    // A list with the right count but one more byte is not the same list.
    const longer = await open(cache, Buffer.concat([p.list, Buffer.from([0])]), p.rootArg, { fileCount: 2 });
    assert.strictEqual(longer.status, STATUS.stale);
  });
});

describe('changed-paths hint', () => {
  test('count 0 and no bytes: every entry verified, nothing examined', async () => {
    const p = project({ a: '1', b: '2', c: '3', d: '4', e: '5' });
    const cache = await goodCache(p);
    for (const n of p.names) fs.rmSync(p.full(n));
    const r = await open(cache, p.list, p.rootArg, {}, new Uint8Array(0), 0);
    assert.strictEqual(r.status, STATUS.ok);
    assert.ok(states(r).every((x) => x === 'verified'));
  });

  test('only the named entries are examined; the hint is sorted before the search', async () => {
    const files = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`f${String(i).padStart(2, '0')}`, `v${i}`]));
    const p = project(files);
    const cache = await goodCache(p);
    // Everything but f17 is gone; f17 is touched with the same contents.
    for (const n of p.names) if (n !== 'f17') fs.rmSync(p.full(n));
    fs.utimesSync(p.full('f17'), new Date(), new Date(2001, 1, 1));
    const hint = Buffer.from('zz\0f17\0\0aa\0f17x');
    const r = await open(cache, p.list, p.rootArg, {}, hint, 5);
    assert.strictEqual(r.status, STATUS.statRefreshed);
    const e = r.p.entries;
    assert.strictEqual(e[17].state, 'verified');
    assert.strictEqual(e[17].mtimeNs, fs.statSync(p.full('f17'), { bigint: true }).mtimeNs);
    assert.ok(e.every((x, i) => i === 17 || x.state === 'verified'));
    // The count is a capacity: with 1, only "zz" is taken and nothing matches.
    assert.strictEqual((await open(cache, p.list, p.rootArg, {}, hint, 1)).status, STATUS.ok);
    // A hint naming nothing of the list: all verified, status ok.
    const none = await open(cache, p.list, p.rootArg, {}, Buffer.from('nothing'), 1);
    assert.strictEqual(none.status, STATUS.ok);
  });

  test('a hint with bytes but count 0, or a hint that is not a typed array, examines every entry', async () => {
    const p = project({ a: '1', b: '2' });
    const cache = await goodCache(p);
    fs.rmSync(p.full('b'));
    for (const extra of [[Buffer.from('a\0'), 0], ['a', 3], [null], [Buffer.from('a\0')]]) {
      const r = await open(cache, p.list, p.rootArg, {}, ...extra);
      assert.strictEqual(r.status, STATUS.stale, JSON.stringify(extra));
    }
  });
});

describe('revalidation', () => {
  test('unchanged files: all verified, ok, and the cache file hash recorded', async () => {
    const p = project({ 'a.js': 'a', 'lib/b.js': 'bb', 'lib/c.js': 'ccc', 'd/e/f.js': 'dddd', 'g.js': '' });
    const cache = await goodCache(p, { version: 7 });
    const r = await open(cache, p.list, p.rootArg, { version: 7 });
    assert.strictEqual(r.status, STATUS.ok);
    assert.ok(states(r).every((x) => x === 'verified'));
    const check = makeState({ cachePath: cache });
    velmor.cacheFileStatGet(check);
    assert.deepStrictEqual(state.hash(r.s), state.hash(check));
    assert.strictEqual(velmor.cacheStatHash(r.s), false);
  });

  test('a touched file with the same contents: statRefreshed with the new times', async () => {
    for (const files of [{ a: 'x', b: 'y', c: 'z' }, Object.fromEntries(Array.from({ length: 300 }, (_, i) => [`n${i}`, `c${i}`]))]) {
      const p = project(files);
      const cache = await goodCache(p);
      const touched = p.names[Math.floor(p.names.length / 2)];
      fs.utimesSync(p.full(touched), new Date(), new Date(1999, 1, 1));
      const r = await open(cache, p.list, p.rootArg);
      assert.strictEqual(r.status, STATUS.statRefreshed);
      assert.ok(states(r).every((x) => x === 'verified'));
      const i = p.names.indexOf(touched);
      assert.strictEqual(r.p.entries[i].mtimeNs, fs.statSync(p.full(touched), { bigint: true }).mtimeNs);
    }
  });

  test('new contents of the same size: stale with the new hash, later entries left pending', async () => {
    // Where the scan stops depends on how the pool's jobs interleave: a job
    // slow to read the changed file lets the others examine nearly all the
    // rest. Every attempt must be stale with the new hash; some attempt must
    // have stopped early enough to leave entries pending.
    const files = Object.fromEntries(Array.from({ length: 1200 }, (_, i) => [`f${String(i).padStart(4, '0')}`, `value ${i % 10}`]));
    const p = project(files);
    const cache = await goodCache(p);
    let pending = 0;
    for (let attempt = 0; attempt < 5 && pending === 0; attempt++) {
      fs.writeFileSync(p.full('f0000'), `VALUE ${attempt}`);
      const r = await open(cache, p.list, p.rootArg);
      assert.strictEqual(r.status, STATUS.stale);
      const e = r.p.entries[0];
      assert.strictEqual(e.state, 'verified');
      assert.deepStrictEqual(e.hash, await moduleHash(p.full('f0000')));
      pending = states(r).filter((x) => x === 'pending').length;
    }
    assert.ok(pending > 0, 'no attempt left entries pending');
  });

  test('a grown file is invalid with its new size; a deleted one is all zero', async () => {
    const p = project({ a: 'aaa', b: 'bbb', c: 'ccc', d: 'ddd', e: 'eee' });
    const cache = await goodCache(p);
    const before = (await open(cache, p.list, p.rootArg)).p;
    fs.appendFileSync(p.full('b'), 'b');
    let r = await open(cache, p.list, p.rootArg, {}, Buffer.from('b'), 1);
    assert.strictEqual(r.status, STATUS.stale);
    assert.strictEqual(r.p.entries[1].state, 'invalid');
    assert.strictEqual(r.p.entries[1].size, 4n);
    assert.deepStrictEqual(r.p.entries[1].hash, before.entries[1].hash);
    fs.rmSync(p.full('d'));
    r = await open(cache, p.list, p.rootArg, {}, Buffer.from('d'), 1);
    assert.strictEqual(r.status, STATUS.stale);
    const d = r.p.entries[3];
    assert.strictEqual(d.state, 'invalid');
    assert.deepStrictEqual([d.ino, d.mtimeNs, d.ctimeNs, d.size, d.hash.low, d.hash.high], [0n, 0n, 0n, 0n, 0n, 0n]);
  });

  test('a different inode with the same size and times is read again', async () => {
    const p = project({ a: 'same', b: 'other' });
    const entries = [entryOf(p.full('a'), await moduleHash(p.full('a'))), entryOf(p.full('b'), await moduleHash(p.full('b')))];
    entries[0].ino += 1n;
    const cache = path.join(freshDir(), 'c.vlm');
    writeCache(cache, { paths: p.names, entries, version: 1 });
    const r = await open(cache, p.list, p.rootArg);
    assert.strictEqual(r.status, STATUS.statRefreshed);
    assert.strictEqual(r.p.entries[0].ino, entries[0].ino - 1n);
    // With a wrong stored hash the same change is stale.
    entries[0].hash = { low: 1n, high: 1n };
    writeCache(cache, { paths: p.names, entries, version: 1 });
    assert.strictEqual((await open(cache, p.list, p.rootArg)).status, STATUS.stale);
  });

  test('an empty root path looks entries up from the file-system root', async () => {
    const p = project({ a: '1', b: '2', c: '3', d: '4' });
    const names = p.names.map((n) => p.full(n).slice(1));
    const entries = [];
    for (const n of p.names) entries.push(entryOf(p.full(n)));
    const cache = path.join(freshDir(), 'c.vlm');
    writeCache(cache, { paths: names, entries, version: 1 });
    for (const rootArg of [Buffer.alloc(0), Buffer.from([0])]) {
      const r = await open(cache, encodePaths(names), rootArg);
      assert.strictEqual(r.status, STATUS.ok);
    }
    // A root path with a trailing slash loses it.
    const entries2 = [{ ...entryOf(p.full('a')) }];
    writeCache(cache, { paths: ['a'], entries: entries2, version: 1 });
    assert.strictEqual((await open(cache, encodePaths(['a']), nul(p.dir + '/'))).status, STATUS.ok);
  });

  test('a path too long for the room left by the root is stale', async () => {
    const cache = path.join(freshDir(), 'c.vlm');
    writeCache(cache, { paths: ['x'.repeat(100)], version: 1 });
    const r = await open(cache, encodePaths(['x'.repeat(100)]), nul('/' + 'r'.repeat(4000)));
    assert.strictEqual(r.status, STATUS.stale);
    assert.strictEqual(r.p.entries[0].state, 'pending');
  });

  const xxh128 = (file) => {
    const r = spawnSync('xxh128sum', [file], { encoding: 'utf8' });
    if (r.status !== 0) return null;
    const hexText = r.stdout.slice(0, 32);
    return { low: BigInt('0x' + hexText.slice(16)), high: BigInt('0x' + hexText.slice(0, 16)) };
  };
  const haveXxhsum = spawnSync('xxh128sum', ['--version']).status === 0;

  test('contents hashes at the one-shot and streaming sizes match the reference', { skip: !haveXxhsum && 'xxh128sum not installed' }, async () => {
    const dir = freshDir();
    for (const size of [0, 1, 131071, 131072, 131073, 262144, 1000003]) {
      const file = path.join(dir, `s${size}`);
      fs.writeFileSync(file, pseudoRandom(size, size + 1));
      const got = size === 0 ? null : await moduleHash(file);
      if (got) assert.deepStrictEqual(got, xxh128(file), `size ${size}`);
      // And a touched file of that size with the right hash is statRefreshed.
      const e = entryOf(file, xxh128(file));
      e.mtimeNs -= 1000n;
      const cache = path.join(dir, `c${size}.vlm`);
      writeCache(cache, { paths: [`s${size}`], entries: [e], version: 1 });
      assert.strictEqual((await open(cache, encodePaths([`s${size}`]), nul(dir))).status, STATUS.statRefreshed, `size ${size}`);
    }
  });
});

describe('cancellation and contention', { timeout: 60000 }, () => {
  test('cancelled before it runs: lockFailed, 80 zero bytes, no file touched', async () => {
    const cache = path.join(freshDir(), 'c.vlm');
    const s = makeState({ cachePath: cache, fileStatHash: { low: 3n, high: 4n } });
    velmor.cacheFireCancel(s);
    const image = await velmor.cacheOpen(s, encodePaths(['a']), nul('/'));
    assert.deepStrictEqual(image, Buffer.alloc(80));
    assert.strictEqual(state.status(s), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(s), -1);
    assert.deepStrictEqual(state.hash(s), { low: 0n, high: 0n });
    assert.strictEqual(fs.existsSync(cache), false);
  });

  test('a lock held elsewhere: limit 0 fails at once, a cancelled wait fails, the first lock stays', async () => {
    const p = project({ a: '1' });
    const cache = await goodCache(p);
    const first = makeState({ cachePath: cache, version: 1, fileCount: 1 });
    await velmor.cacheOpen(first, p.list, p.rootArg);
    assert.strictEqual(state.status(first), STATUS.ok);
    const handle = state.lockHandle(first);
    const second = makeState({ cachePath: cache, version: 1, fileCount: 1, lockTimeout: 0 });
    assert.deepStrictEqual(await velmor.cacheOpen(second, p.list, p.rootArg), Buffer.alloc(80));
    assert.strictEqual(state.status(second), STATUS.lockFailed);
    const third = makeState({ cachePath: cache, version: 1, fileCount: 1, lockTimeout: -1 });
    const waiting = velmor.cacheOpen(third, p.list, p.rootArg);
    setTimeout(() => velmor.cacheFireCancel(third), 50);
    await waiting;
    assert.strictEqual(state.status(third), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(first), handle);
    assert.strictEqual(velmor.cacheIsLocked(cache), true);
    assert.ok(velmor.cacheClose(first));
    assert.strictEqual(velmor.cacheIsLocked(cache), false);
  });

  test('another process holding the lock: limits 0 and 200 ms, a cancelled wait, then the lock', async (t) => {
    const p = project({ a: '1' });
    const cache = await goodCache(p);
    const holder = await fx.holdLockInChild(cache);
    t.after(() => holder.child.kill());
    for (const lockTimeout of [0, 200]) {
      const s = makeState({ cachePath: cache, version: 1, fileCount: 1, lockTimeout });
      const started = Date.now();
      assert.deepStrictEqual(await velmor.cacheOpen(s, p.list, p.rootArg), Buffer.alloc(80));
      assert.strictEqual(state.status(s), STATUS.lockFailed);
      if (lockTimeout) assert.ok(Date.now() - started >= 180);
    }
    const cancelled = makeState({ cachePath: cache, version: 1, fileCount: 1, lockTimeout: -1 });
    const waiting = velmor.cacheOpen(cancelled, p.list, p.rootArg);
    setTimeout(() => velmor.cacheFireCancel(cancelled), 50);
    await waiting;
    assert.strictEqual(state.status(cancelled), STATUS.lockFailed);
    // A wait without limit ends with the lock once the other process lets go.
    const s = makeState({ cachePath: cache, version: 1, fileCount: 1, lockTimeout: -1 });
    const opening = velmor.cacheOpen(s, p.list, p.rootArg);
    await new Promise((r) => setTimeout(r, 30));
    await holder.release();
    await opening;
    assert.strictEqual(state.status(s), STATUS.ok);
    const other = await fx.holdLockInChild(cache, { lockTimeout: 0 });
    assert.strictEqual(other.status, STATUS.lockFailed);
    velmor.cacheClose(s);
    const taker = await fx.holdLockInChild(cache, { lockTimeout: 0 });
    t.after(() => taker.child.kill());
    assert.strictEqual(taker.status, STATUS.invalid);
    await taker.release();
  });

  test('cancelling while thousands of entries are examined ends the scan early', async () => {
    // Every entry's mtime is off, so each one is opened and hashed: a scan
    // slow enough to be cut short. On a fast machine the cancellation may
    // come too late; the attempt is repeated with earlier cancellations.
    const n = 3000;
    const dir = freshDir();
    const names = Array.from({ length: n }, (_, i) => `f${String(i).padStart(5, '0')}`);
    for (const name of names) fs.writeFileSync(path.join(dir, name), 'x');
    const hash = await moduleHash(path.join(dir, names[0]));
    const entries = names.map((name) => { const e = entryOf(path.join(dir, name), hash); e.mtimeNs = 5n; return e; });
    const cache = path.join(freshDir(), 'c.vlm');
    writeCache(cache, { paths: names, entries, version: 1 });
    let cut = null;
    for (const delay of [8, 4, 2, 1, 0, 0, 0, 0]) {
      const s = makeState({ cachePath: cache, version: 1, fileCount: n });
      const p = velmor.cacheOpen(s, encodePaths(names), nul(dir));
      setTimeout(() => state.setCancel(s, 1), delay);
      const image = await p;
      velmor.cacheClose(s);
      if (state.status(s) !== STATUS.statRefreshed && state.status(s) !== STATUS.invalid) continue;
      const st = parseImage(image).entries.map((e) => e.state);
      const pending = st.filter((x) => x === 'pending').length;
      if (state.status(s) === STATUS.statRefreshed && pending > 0) { cut = { pending, verified: st.filter((x) => x === 'verified').length }; break; }
    }
    assert.ok(cut, 'no attempt was cut short during its scan');
    assert.strictEqual(cut.pending + cut.verified, n);
  });

  test('terminating a worker: a waiting open ends, and locks taken there are given back', async () => {
    const p = project({ a: '1' });
    const cache = await goodCache(p);
    const script = (mode) => `
      const { parentPort } = require('worker_threads');
      const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
      const cache = Buffer.from(${JSON.stringify(cache)});
      const s = new Uint8Array(97 + cache.length);
      cache.copy(Buffer.from(s.buffer), 96);
      new DataView(s.buffer).setInt32(20, -1, true);
      new DataView(s.buffer).setUint32(16, 1, true);
      setInterval(() => {}, 1000);
      v.cacheOpen(s, Buffer.from('a\\0'), Buffer.from(${JSON.stringify(p.dir + '\0')}))
        .then(() => parentPort.postMessage('opened'));
      parentPort.postMessage('started');`;
    const owner = makeState({ cachePath: cache });
    await velmor.cacheOpenLockOnly(owner);
    const waiter = new Worker(script(), { eval: true });
    await new Promise((resolve) => waiter.once('message', resolve));
    await new Promise((r) => setTimeout(r, 50));
    await waiter.terminate();
    assert.ok(velmor.cacheClose(owner));
    // Terminated at different moments, the lock never stays behind.
    for (const delay of [0, 1, 5, 30]) {
      const w = new Worker(script(), { eval: true });
      await new Promise((resolve) => w.once('message', resolve));
      await new Promise((r) => setTimeout(r, delay));
      await w.terminate();
      assert.strictEqual(velmor.cacheIsLocked(cache), false, `delay ${delay}`);
    }
  });
});

describe('cacheStatHash and cacheFileStatGet', () => {
  test('record, compare, notice a rewrite; missing files and short buffers', () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.vlm');
    fs.writeFileSync(file, 'one');
    const s = makeState({ cachePath: file });
    assert.strictEqual(velmor.cacheStatHash(s), true);
    assert.strictEqual(velmor.cacheFileStatGet(s), undefined);
    assert.notDeepStrictEqual(state.hash(s), { low: 0n, high: 0n });
    assert.strictEqual(velmor.cacheStatHash(s), false);
    fs.writeFileSync(file, 'two!');
    assert.strictEqual(velmor.cacheStatHash(s), true);
    velmor.cacheFileStatGet(s);
    assert.strictEqual(velmor.cacheStatHash(s), false);

    const missing = makeState({ cachePath: path.join(dir, 'none'), fileStatHash: { low: 9n, high: 9n } });
    velmor.cacheFileStatGet(missing);
    assert.deepStrictEqual(state.hash(missing), { low: 0n, high: 0n });
    assert.strictEqual(velmor.cacheStatHash(missing), true);
    assert.strictEqual(velmor.cacheStatHash(new Uint8Array(95)), true);
    const short = new Uint8Array(95).fill(1);
    assert.strictEqual(velmor.cacheFileStatGet(short), undefined);
    assert.ok(short.every((b) => b === 1));
    // An all-zero state hash is not special here: it simply does not match.
    assert.strictEqual(velmor.cacheStatHash(makeState({ cachePath: file })), true);
  });
});

describe('reading back what was written', () => {
  const { readCacheFile } = require('./cache-write-fixtures');

  /** An image with the body-encoding byte and every entry's flag bits cleared. */
  function comparable(image) {
    const out = Buffer.from(image);
    out[3] = 0;
    const l = fx.layoutOf(out);
    for (let i = 0; i < l.n; i++) {
      const o = l.O + 48 * i;
      out.writeBigUInt64LE(out.readBigUInt64LE(o) & fx.INO_MASK, o);
    }
    return out;
  }

  /** Writes a new cache for `list`, opens it again from the same state and checks the image against the file. */
  async function roundTrip(list, compressed = [], uncompressed = []) {
    let n = 0;
    for (const b of list) n += b === 0;
    const dir = freshDir('rt');
    const file = path.join(dir, 'cache.vlm');
    const s = makeState({ cachePath: file, lockTimeout: 100, fileCount: n });
    const label = list.toString('base64');
    assert.strictEqual(await velmor.cacheWriteNew(s, list, nul(dir), compressed, uncompressed), 0, label);
    // The open checks the image's paths unless the state's hash of the file
    // matches, which a half with a NaN bit pattern never does (about one
    // file in a thousand). Lists with an empty path or bytes after the last
    // NUL fail that check.
    const slots = new DataView(s.buffer, s.byteOffset + 32, 16);
    const checked = [0, 8].some((o) => Number.isNaN(slots.getFloat64(o, true)));
    const pieces = list.toString('latin1').split('\0');
    const clean = list.length > 0 && list[list.length - 1] === 0 && pieces.slice(0, -1).every((p) => p.length > 0);
    // An empty hint with count 0 trusts every entry: nothing is examined.
    const image = await velmor.cacheOpen(s, list, nul(dir), Buffer.alloc(0), 0);
    assert.strictEqual(velmor.cacheClose(s), true);
    if (checked && !clean) return assert.strictEqual(state.status(s), STATUS.invalid, label);
    assert.ok([STATUS.ok, STATUS.stale].includes(state.status(s)), `status ${state.status(s)} for ${label}`);
    assert.ok(comparable(image).equals(comparable(readCacheFile(file).image)), label);
  }

  // 46 paths, some empty, the last without its NUL: its body, decoded in
  // place behind LZ4's margin, does not come back.
  const marginList = Buffer.from(
    'VkxNAAAAAAAEAAAAAAAAAAcHBwcHBwcHBwcHBwcHBwcAAOvr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vp6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+v' +
      'r6+vr6+vr6+vrAAAAAAAAAAAAAAAAngUQABPqMAAfAjAAExQgAJMq+JT+cvNuPAIQABPrMAAbAzAAEx4gAIM/dN99LG2m2icAEABoAPASBwAAAA0AAAAVAAAAYWIvYy5qc2IvZC5qc2UvZi9nLnRz',
    'base64');

  test('a list whose compressed body needs more than the in-place margin', async () => {
    await roundTrip(marginList);
  });

  test('generated lists and payloads read back byte for byte', async () => {
    let x = 0x9e3779b9;
    const rand = (m) => {
      x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
      return x % m;
    };
    const letters = 'abcxyz_-ABC0189';
    const run = () => Buffer.alloc(1 + rand(rand(2) ? 8 : 120), letters.charCodeAt(rand(letters.length)));
    const piece = () => {
      const r = rand(4);
      if (r === 0) return run();
      if (r === 1) return pseudoRandom(1 + rand(12), 1 + rand(1000)).map((b) => letters.charCodeAt(b % letters.length));
      return Buffer.from(['src', 'lib', 'index.js', 'a', 'b', 'test'][rand(6)]);
    };
    const makePath = () => {
      if (rand(10) === 0) return Buffer.alloc(0);
      const parts = [];
      for (let i = 0, m = 1 + rand(4); i < m; i++) parts.push(piece());
      return Buffer.from(parts.map((p) => p.toString('latin1')).join('/'), 'latin1');
    };
    const item = () => (rand(2) ? Buffer.concat(Array.from({ length: 1 + rand(6) }, run)) : pseudoRandom(rand(64), 1 + rand(1000)));
    // Neighbours of the list above: a few of its path bytes changed, and
    // empty paths in front of it (more entries of zeros before the text).
    const neighbour = () => {
      const list = Buffer.concat([Buffer.alloc(rand(40)), marginList]);
      for (let i = 0, m = 1 + rand(3); i < m; i++) {
        const at = rand(list.length);
        if (list[at] !== 0) list[at] = letters.charCodeAt(rand(letters.length));
      }
      return list;
    };
    for (let round = 0; round < 400; round++) {
      if (round % 4 === 0) {
        await roundTrip(neighbour());
        continue;
      }
      const paths = Array.from({ length: rand(60) }, makePath);
      let list = Buffer.concat(paths.flatMap((p) => [p, Buffer.from([0])]));
      // Some lists end in bytes of a last path without its NUL.
      if (list.length && rand(5) === 0) list = Buffer.concat([list, run()]);
      await roundTrip(list, Array.from({ length: rand(4) }, item), Array.from({ length: rand(3) }, item));
    }
  });
});

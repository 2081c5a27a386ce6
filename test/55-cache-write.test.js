'use strict';
// cacheWrite and cacheWriteNew: argument handling and payload items, the
// entries they build or refresh, the file the writer produces, and the lock
// they take with them and give back.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const { velmor, tempDir, writeTree, encodePaths, pseudoRandom } = require('./helpers');
const fx = require('./cache-fixtures');
const { readCacheFile, payloadOf, expectedEntry, entryFields } = require('./cache-write-fixtures');

const { FLAG } = fx;
const rootOf = (dir) => Buffer.from(dir + '\0');
const ZERO_HASH = { low: 0n, high: 0n };
// XXH3-128 digests (two little-endian halves) of known contents.
const KNOWN = {
  empty: { low: 0x6001c324468d497fn, high: 0x99aa06d3014798d8n },
  hello: { low: 0xc779cfaa5e523818n, high: 0xb5e9c1ad071b3e7fn },
  helloBang: { low: 0x167e9d145d84f4bfn, high: 0xa2d23f15ec80ba8an }, // "hello!"
  block: { low: 0xab999e6788db6ebbn, high: 0x1b03e41bdaf1a1d1n }, // pattern(131072)
  big: { low: 0xd1203c2c786d78fen, high: 0x56bdcdb2cea8a48fn }, // pattern(2 * 131072 + 7)
};
const pattern = (n) => Buffer.from(Uint8Array.from({ length: n }, (_, i) => (i * 7 + 3) & 255));

function newState(cachePath, opts = {}) {
  return fx.makeState({ cachePath, lockTimeout: 2000, ...opts });
}

/** A state that holds the cache file's lock in this process's registry. */
async function lockedState(cachePath, opts = {}) {
  const s = newState(cachePath, opts);
  await velmor.cacheOpenLockOnly(s);
  assert.equal(fx.state.status(s), fx.STATUS.invalid, 'lock taken');
  assert.ok(fx.state.lockHandle(s) >= 0);
  return s;
}

const base = tempDir('velmor-write-');
let projects = 0;

/** A project folder with a few files and a cache path inside it. */
function project(files) {
  const dir = path.join(base, `p${projects++}`);
  fs.mkdirSync(dir);
  writeTree(dir, files);
  return { dir, cachePath: path.join(dir, '.cache', 'hashes.bin') };
}

/** An image whose entries describe `paths` under `dir` as they are now. */
function verifiedImage(dir, paths, hashes, extra = {}) {
  return fx.buildImage({
    paths,
    entries: paths.map((p, i) => ({ ...fx.entryOf(path.join(dir, p), hashes[i]), flags: FLAG.verified })),
    ...extra,
  });
}

test('calls that cannot write resolve -1 at once and touch nothing', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const s = newState(cachePath, { fileCount: 1 });
  const list = encodePaths(['a']);
  const root = rootOf(dir);
  const image = fx.buildImage({ paths: ['a'] });
  const cases = [
    ['cacheWrite without a state', () => velmor.cacheWrite(new Uint8Array(95), image, list, root, [], [])],
    ['cacheWrite with five arguments', () => velmor.cacheWrite(s, image, list, root, [])],
    ['cacheWrite with a plain array as dataBuf', () => velmor.cacheWrite(s, [1, 2], list, root, [], [])],
    ['cacheWrite with a string root', () => velmor.cacheWrite(s, image, list, dir, [], [])],
    ['cacheWriteNew without a state', () => velmor.cacheWriteNew({}, list, root, [], [])],
    ['cacheWriteNew with four arguments', () => velmor.cacheWriteNew(s, list, root, [])],
    ['cacheWriteNew with a string file list', () => velmor.cacheWriteNew(s, 'a\0', root, [], [])],
    ['cacheWriteNew with a null root', () => velmor.cacheWriteNew(s, list, null, [], [])],
  ];
  for (const [name, call] of cases) {
    assert.equal(await call(), -1, name);
  }
  assert.equal(fs.existsSync(cachePath), false);
  assert.equal(fx.state.lockHandle(s), -1);
});

test('payload items: exact errors, the compressed argument first, limits at 128 MiB', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const s = newState(cachePath, { fileCount: 1 });
  const list = encodePaths(['a']);
  const root = rootOf(dir);
  const half = new Uint8Array(64 * 1024 * 1024);
  const over = new Uint8Array(64 * 1024 * 1024 + 1);
  const compressedMsg = { name: 'TypeError', message: 'FileHashCache: compressed payload items must be Uint8Array' };
  const uncompressedMsg = { name: 'TypeError', message: 'FileHashCache: uncompressed payload items must be Uint8Array' };
  const throwing = [
    [[[1, 2]], [], compressedMsg],
    [[], [new Uint8Array(1), 'text'], uncompressedMsg],
    [[{}], [5], compressedMsg],
    [[over, over], [{}], { name: 'RangeError', message: 'FileHashCache: total compressed payload size exceeds 128 MiB' }],
    [[], [over, over], { name: 'RangeError', message: 'FileHashCache: total uncompressed payload size exceeds 128 MiB' }],
  ];
  for (const [compressed, uncompressed, expected] of throwing) {
    assert.throws(() => velmor.cacheWriteNew(s, list, root, compressed, uncompressed), expected);
    assert.throws(() => velmor.cacheWrite(s, fx.buildImage({ paths: ['a'] }), list, root, compressed, uncompressed), expected);
  }
  // Exactly 128 MiB of one kind is accepted; without a lock nothing is written.
  const ls = newState(cachePath, { fileCount: 1, lockHandle: -1 });
  assert.equal(await velmor.cacheWrite(ls, fx.buildImage({ paths: ['a'] }), list, root, [half, half], [half, half]), -1);
  assert.equal(fs.existsSync(cachePath), false);
  assert.equal(fx.state.lockHandle(s), -1, 'a throwing call takes no lock');
});

test('cacheWriteNew builds and hashes every entry and writes header, entries and items', async () => {
  const files = { 'a.txt': 'hello', 'b/empty': '', 'c/block.bin': pattern(131072), 'c/big.bin': pattern(2 * 131072 + 7), 'd.txt': 'hello' };
  const { dir, cachePath } = project(files);
  const paths = ['a.txt', 'b/empty', 'c/big.bin', 'c/block.bin', 'd.txt', 'gone.txt'];
  const fingerprint = pseudoRandom(16, 3);
  const userData = pseudoRandom(32, 4);
  const s = newState(cachePath, { fileCount: paths.length, version: 42, fingerprint, userData });
  const compressed = [Buffer.from('first'), new Uint8Array(0), new Float64Array([1.5, -2])];
  const uncompressed = [pseudoRandom(300, 9), new Uint16Array([1, 2, 3])];
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(paths), rootOf(dir), compressed, uncompressed), 0);

  const { image, parsed } = readCacheFile(cachePath);
  assert.equal(parsed.header.version, 42);
  assert.deepEqual(Buffer.from(parsed.header.fingerprint), fingerprint);
  assert.deepEqual(Buffer.from(parsed.header.userData), userData);
  assert.deepEqual(parsed.paths, paths);
  const expected = {
    'a.txt': KNOWN.hello, 'b/empty': KNOWN.empty, 'c/big.bin': KNOWN.big, 'c/block.bin': KNOWN.block, 'd.txt': KNOWN.hello,
  };
  parsed.entries.forEach((e, i) => {
    assert.equal(e.flags, 0n, 'no flag bits on disk');
    if (paths[i] === 'gone.txt') {
      assert.deepEqual(entryFields(e), { ino: 0n, mtimeNs: 0n, ctimeNs: 0n, size: 0n, hash: ZERO_HASH });
    } else {
      assert.deepEqual(entryFields(e), expectedEntry(path.join(dir, paths[i]), expected[paths[i]]), paths[i]);
    }
  });
  const payload = payloadOf(image);
  assert.deepEqual(payload.compressed, compressed.map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength)));
  assert.deepEqual(payload.uncompressed, uncompressed.map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength)));
  // The new file's stat hash is recorded, and the lock is given back.
  assert.equal(velmor.cacheStatHash(s), false);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(fx.state.lockHandle(s), -1);
});

test('bodies are stored raw up to 17 bytes or when LZ4 saves less than 17, compressed otherwise', async () => {
  const { dir, cachePath } = project({});
  const s = newState(cachePath, { fileCount: 0 });
  const rows = [
    // [compressed items, uncompressed items, expected encoding, expected body size]
    [[], [], 0, 0],
    [[new Uint8Array(13)], [], 1, 17],
    [[pseudoRandom(2000, 5)], [], 1, 2004],
    [[new Uint8Array(2000)], [Buffer.from('u')], 0, 2004],
  ];
  for (const [compressed, uncompressed, encoding, bodySize] of rows) {
    assert.equal(await velmor.cacheWriteNew(s, new Uint8Array(0), rootOf(dir), compressed, uncompressed), 0);
    const file = readCacheFile(cachePath);
    assert.equal(file.parsed.layout.B, bodySize);
    if (bodySize === 0) {
      assert.equal(file.fileSize, 80 + file.parsed.layout.U, 'an empty body takes no bytes');
    } else if (bodySize <= 17) {
      assert.equal(file.encoding, 1, `body of ${bodySize} bytes`);
    } else if (encoding === 1) {
      assert.equal(file.encoding, 1, 'incompressible body stored raw');
      assert.equal(file.storedLength, bodySize);
    } else {
      assert.equal(file.encoding, 0, `compressible body of ${bodySize} bytes`);
      assert.ok(file.storedLength <= bodySize - 17, 'kept only when it saves at least 17 bytes');
    }
    // The file ends exactly where its last section ends (a longer old file is cut).
    assert.equal(fs.statSync(cachePath).size, 80 + file.parsed.layout.U + file.storedLength);
  }
});

test('cacheWriteNew lock handling: own lock, held lock, unknown handle, contention', async () => {
  const { dir, cachePath } = project({ a: 'hello' });
  const list = encodePaths(['a']);
  // Without useHeldLock the task takes the lock itself; lockHandle is untouched.
  const s1 = newState(cachePath, { fileCount: 1, lockHandle: 77 });
  assert.equal(await velmor.cacheWriteNew(s1, list, rootOf(dir), [], []), 0);
  assert.equal(fx.state.lockHandle(s1), 77);
  // An unknown handle with useHeldLock: cleared, and the lock taken anyway.
  const s2 = newState(cachePath, { fileCount: 1, lockHandle: 12345 });
  assert.equal(await velmor.cacheWriteNew(s2, list, rootOf(dir), [], [], 'yes'), 0);
  assert.equal(fx.state.lockHandle(s2), -1);
  // A held lock moves into the write, which gives it back.
  const s3 = await lockedState(cachePath, { fileCount: 1 });
  assert.equal(velmor.cacheIsLocked(cachePath), true);
  const pending = velmor.cacheWriteNew(s3, list, rootOf(dir), [], [], true);
  assert.equal(fx.state.lockHandle(s3), -1, 'taken over at the call');
  assert.equal(await pending, 0);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(velmor.cacheClose(s3), false);
  // Held by another process: the write gives up within its time limit.
  const before = fs.readFileSync(cachePath);
  const holder = await fx.holdLockInChild(cachePath);
  try {
    const s4 = newState(cachePath, { fileCount: 1, lockTimeout: 50 });
    assert.equal(await velmor.cacheWriteNew(s4, list, rootOf(dir), [Buffer.from('new')], []), -1);
    assert.deepEqual(fs.readFileSync(cachePath), before);
  } finally {
    await holder.release();
    await holder.exited;
  }
});

test('cacheWriteNew with a count that does not match the list rejects and gives the lock back', async () => {
  const { dir, cachePath } = project({ a: 'x', b: 'y' });
  const s = newState(cachePath, { fileCount: 3 });
  await assert.rejects(velmor.cacheWriteNew(s, encodePaths(['a', 'b']), rootOf(dir), [], []), (err) => {
    assert.equal(err.constructor, Error);
    assert.equal(err.message, 'CacheWriteNew: failed to build dataBuf');
    assert.equal(err.code, undefined);
    return true;
  });
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(fs.statSync(cachePath).size, 0, 'the lock created the file, nothing was written');
});

test('the cache path is read within the state buffer only', async () => {
  const { dir } = project({ a: 'x' });
  const target = path.join(dir, 'no-nul.bin');
  // No NUL after the path: it runs to the end of the buffer.
  const s = fx.makeState({ cachePath: target, noNul: true, fileCount: 1 });
  assert.equal(s.length, 96 + Buffer.byteLength(target));
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(['a']), rootOf(dir), [], []), 0);
  assert.equal(readCacheFile(target).parsed.paths[0], 'a');
  // A view into a larger buffer never reads past its own end.
  const backing = Buffer.alloc(96 + Buffer.byteLength(target) + 8, 0x41);
  const s2 = new Uint8Array(backing.buffer, backing.byteOffset, 96 + Buffer.byteLength(target));
  s2.fill(0, 0, 96);
  Buffer.from(target).copy(Buffer.from(s2.buffer, s2.byteOffset), 96);
  new DataView(s2.buffer, s2.byteOffset).setUint32(84, 1, true);
  fs.rmSync(target);
  assert.equal(await velmor.cacheWriteNew(s2, encodePaths(['a']), rootOf(dir), [], []), 0);
  assert.ok(fs.existsSync(target));
  assert.equal(fs.existsSync(target + 'AAAAAAAA'), false);
});

test('more than 1,048,576 items of one kind resolve -1, write nothing and release the lock', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const one = new Uint8Array(0);
  const many = new Array(1048577).fill(one);
  const s = newState(cachePath, { fileCount: 1 });
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(['a']), rootOf(dir), many, []), -1);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  const locked = await lockedState(cachePath, { fileCount: 1 });
  assert.equal(await velmor.cacheWrite(locked, fx.buildImage({ paths: ['a'] }), null, rootOf(dir), [], many), -1);
  const refresh = newState(cachePath, { fileCount: 1 });
  new DataView(refresh.buffer).setUint32(92, 1, true);
  const image = fx.buildImage({ paths: ['a'] });
  assert.equal(await velmor.cacheWrite(refresh, image, null, rootOf(dir), many, []), -1);
  assert.deepEqual(fx.parseImage(image).entries[0].flags, 0n, 'nothing refreshed either');
  assert.equal(fs.statSync(cachePath).size, 0);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(fx.state.lockHandle(locked), -1);
});

test('a cancelled state makes both calls give up before any file work, lock released', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const s = newState(cachePath, { fileCount: 1 });
  fx.state.setCancel(s, 1);
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(['a']), rootOf(dir), [], []), -1);
  assert.equal(fs.existsSync(cachePath), false);
  const locked = await lockedState(cachePath, { fileCount: 1 });
  fx.state.setCancel(locked, 1);
  assert.equal(await velmor.cacheWrite(locked, fx.buildImage({ paths: ['a'] }), null, rootOf(dir), [], []), -1);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(fs.statSync(cachePath).size, 0);
});

test('cacheWrite without a lock writes nothing and resolves -1', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  fs.mkdirSync(path.dirname(cachePath));
  fs.writeFileSync(cachePath, 'old contents');
  const s = newState(cachePath, { fileCount: 1, lockHandle: -1 });
  const image = fx.buildImage({ paths: ['a'] });
  assert.equal(await velmor.cacheWrite(s, image, null, rootOf(dir), [], []), -1);
  // A handle the registry does not know is consumed all the same.
  const s2 = newState(cachePath, { fileCount: 1, lockHandle: 4321 });
  assert.equal(await velmor.cacheWrite(s2, image, null, rootOf(dir), [], []), -1);
  assert.equal(fx.state.lockHandle(s2), -1);
  assert.equal(fs.readFileSync(cachePath, 'utf8'), 'old contents');
});

test('a verified image is written as it stands, without opening any listed file', async () => {
  const { dir, cachePath } = project({ a: 'hello', 'b/c': 'hello' });
  const paths = ['a', 'b/c'];
  const fake = [{ low: 1n, high: 2n }, { low: 3n, high: 4n }];
  const image = verifiedImage(dir, paths, fake, { version: 9 });
  const before = fx.parseImage(image).entries.map(entryFields);
  // The files are gone: a writer that looked at them would change the entries.
  fs.rmSync(path.join(dir, 'a'));
  fs.rmSync(path.join(dir, 'b'), { recursive: true });
  const s = await lockedState(cachePath, { fileCount: 2 });
  const pending = velmor.cacheWrite(s, image, encodePaths(paths), rootOf(dir), [], []);
  assert.equal(fx.state.lockHandle(s), -1, 'the lock moves into the write at the call');
  assert.equal(await pending, 0);
  const { parsed } = readCacheFile(cachePath);
  assert.deepEqual(parsed.entries.map(entryFields), before);
  assert.deepEqual(parsed.entries.map((e) => e.flags), [0n, 0n]);
  assert.equal(parsed.header.version, 9);
  assert.equal(velmor.cacheStatHash(s), false, 'state records the new file');
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(velmor.cacheClose(s), false);
});

test('refresh acts on new, pending and invalid entries; refresh-only marks changes and writes nothing', async () => {
  const { dir, cachePath } = project({ new: 'hello', same: 'hello', moved: 'hello', resized: 'hello!', gone: 'x', kept: '' });
  const paths = ['gone', 'kept', 'moved', 'new', 'resized', 'same'];
  const st = (p) => fx.entryOf(path.join(dir, p));
  const entries = [
    { ...st('gone'), hash: KNOWN.hello, flags: FLAG.pending },
    { ...st('kept'), hash: { low: 5n, high: 5n }, flags: FLAG.verified },
    { ...st('moved'), mtimeNs: 1n, hash: KNOWN.hello, flags: FLAG.pending },
    { flags: 0n },
    { ...st('resized'), hash: KNOWN.hello, flags: FLAG.pending | FLAG.verified },
    { ...st('same'), hash: { low: 7n, high: 7n }, flags: FLAG.pending },
  ];
  fs.rmSync(path.join(dir, 'gone'));
  const image = fx.buildImage({ paths, entries });
  const s = newState(cachePath, { fileCount: paths.length, lockHandle: 99 });
  new DataView(s.buffer).setUint32(92, 1, true); // refresh only
  fx.state.setHash(s, { low: 11n, high: 12n });
  assert.equal(await velmor.cacheWrite(s, image, encodePaths(paths), rootOf(dir), [], []), 0);
  assert.equal(fs.existsSync(cachePath), false, 'no file written');
  assert.equal(fx.state.lockHandle(s), 99, 'lock handle left alone');
  assert.deepEqual(fx.state.hash(s), { low: 11n, high: 12n });

  const e = Object.fromEntries(fx.parseImage(image).entries.map((x, i) => [paths[i], x]));
  // pending, file gone: all zero with only the changed mark.
  assert.deepEqual(entryFields(e.gone), { ino: 0n, mtimeNs: 0n, ctimeNs: 0n, size: 0n, hash: ZERO_HASH });
  assert.equal(e.gone.flags, FLAG.changed);
  // verified: skipped, its (fake) hash stays.
  assert.deepEqual(e.kept.hash, { low: 5n, high: 5n });
  assert.equal(e.kept.flags, FLAG.verified);
  // pending, identity moved, same contents: fresh stat fields, flags cleared, no mark.
  assert.deepEqual(entryFields(e.moved), expectedEntry(path.join(dir, 'moved'), KNOWN.hello));
  assert.equal(e.moved.flags, 0n);
  // new: stat fields, hash and the changed mark.
  assert.deepEqual(entryFields(e.new), expectedEntry(path.join(dir, 'new'), KNOWN.hello));
  assert.equal(e.new.flags, FLAG.changed);
  // invalid: stat fields kept, hash recomputed (the contents differ), flags kept plus the mark.
  assert.deepEqual(e.resized.hash, KNOWN.helloBang);
  assert.deepEqual(e.resized.mtimeNs, entries[4].mtimeNs);
  assert.equal(e.resized.flags, FLAG.pending | FLAG.verified | FLAG.changed);
  // pending with an unchanged identity: trusted, not re-read.
  assert.deepEqual(e.same.hash, { low: 7n, high: 7n });
  assert.equal(e.same.flags, 0n);
});

test('refreshed entries reach the file; a new entry whose file cannot be opened is written as zero', async () => {
  const { dir, cachePath } = project({ a: 'hello', b: '' });
  const paths = ['a', 'b', 'nope'];
  const image = fx.buildImage({ paths, entries: [{ flags: FLAG.pending, ...fx.entryOf(path.join(dir, 'a')), mtimeNs: 5n }] });
  const s = await lockedState(cachePath, { fileCount: 3 });
  assert.equal(await velmor.cacheWrite(s, image, null, rootOf(dir), [Buffer.from('c')], [Buffer.from('u')]), 0);
  const { image: written, parsed } = readCacheFile(cachePath);
  assert.deepEqual(entryFields(parsed.entries[0]), expectedEntry(path.join(dir, 'a'), KNOWN.hello));
  assert.deepEqual(entryFields(parsed.entries[1]), expectedEntry(path.join(dir, 'b'), KNOWN.empty));
  assert.deepEqual(entryFields(parsed.entries[2]), { ino: 0n, mtimeNs: 0n, ctimeNs: 0n, size: 0n, hash: ZERO_HASH });
  assert.deepEqual(parsed.entries.map((x) => x.flags), [0n, 0n, 0n]);
  assert.deepEqual(payloadOf(written), { compressed: [Buffer.from('c')], uncompressed: [Buffer.from('u')] });
});

test('a changed file list carries matching entries over and hashes the new paths', async () => {
  const { dir, cachePath } = project({ a: 'hello', c: 'hello', d: '' });
  const oldPaths = ['a', 'b', 'c'];
  const fakeA = { low: 0xaan, high: 0xaan };
  const image = fx.buildImage({
    paths: oldPaths,
    version: 3,
    userData: Buffer.alloc(32, 7),
    entries: [
      { ...fx.entryOf(path.join(dir, 'a')), hash: fakeA, flags: FLAG.verified },
      { ino: 1n, size: 1n, flags: FLAG.verified },
      // Carried over as pending: its identity moved, so it is hashed again.
      { ...fx.entryOf(path.join(dir, 'c')), mtimeNs: 1n, hash: { low: 0xccn, high: 0xccn }, flags: FLAG.verified },
    ],
    compressed: [Buffer.from('old compressed')],
    uncompressed: [Buffer.from('old uncompressed')],
  });
  const before = Buffer.from(image);
  const newPaths = ['a', 'c', 'd'];
  const s = await lockedState(cachePath, { fileCount: newPaths.length });
  assert.equal(await velmor.cacheWrite(s, image, encodePaths(newPaths), rootOf(dir), [Buffer.from('C')], []), 0);
  assert.deepEqual(image, before, "the caller's dataBuf is left as it was");
  const { image: written, parsed } = readCacheFile(cachePath);
  assert.deepEqual(parsed.paths, newPaths);
  assert.equal(parsed.header.version, 3);
  assert.deepEqual(Buffer.from(parsed.header.userData), Buffer.alloc(32, 7));
  // a: carried over as pending, its identity unchanged, so its old hash stays.
  assert.deepEqual(parsed.entries[0].hash, fakeA);
  assert.deepEqual(entryFields(parsed.entries[1]), expectedEntry(path.join(dir, 'c'), KNOWN.hello));
  assert.deepEqual(entryFields(parsed.entries[2]), expectedEntry(path.join(dir, 'd'), KNOWN.empty));
  assert.deepEqual(payloadOf(written), { compressed: [Buffer.from('C')], uncompressed: [] });
});

test('a rebuild that cannot be built rejects and releases the lock', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const s = await lockedState(cachePath, { fileCount: 2 });
  const image = fx.buildImage({ paths: ['a'] });
  await assert.rejects(velmor.cacheWrite(s, image, encodePaths(['../a', 'b']), rootOf(dir), [], []), {
    message: 'cacheWrite: failed to build dataBuf',
  });
  assert.equal(velmor.cacheIsLocked(cachePath), false);
  assert.equal(fx.state.lockHandle(s), -1);
});

test('an invalid dataBuf writes nothing and releases the lock', async () => {
  const { dir, cachePath } = project({ a: 'x' });
  const good = fx.buildImage({ paths: ['a'] });
  const badMagic = Buffer.from(good);
  badMagic[0] = 0x58;
  const badEncoding = Buffer.from(good);
  badEncoding[3] = 2;
  const tooManyEntries = Buffer.from(good);
  tooManyEntries.writeUInt32LE(1048577, 8);
  const cases = [
    ['79 bytes', good.subarray(0, 79)],
    ['bad magic', badMagic],
    ['encoding 2', badEncoding],
    ['one byte short', good.subarray(0, good.length - 1)],
    ['entry count over the limit', tooManyEntries],
  ];
  for (const [name, image] of cases) {
    const s = await lockedState(cachePath, { fileCount: 1 });
    assert.equal(await velmor.cacheWrite(s, image, null, rootOf(dir), [], []), -1, name);
    assert.equal(velmor.cacheIsLocked(cachePath), false, name);
    assert.equal(fs.statSync(cachePath).size, 0, name);
  }
});

test('hostile images never make a job read or write outside the buffer', async () => {
  const { dir, cachePath } = project(Object.fromEntries(Array.from({ length: 64 }, (_, i) => [`f${i}`, `${i}`])));
  const paths = Array.from({ length: 64 }, (_, i) => `f${i}`).sort();
  // Path ends that run backwards and past pathBytes.
  const wild = paths.map((_, i) => (i % 7 === 3 ? 0xffffff00 : i % 5 === 1 ? 0 : (i + 1) * 2));
  const image = fx.buildImage({ paths, pathEnds: wild });
  let s = await lockedState(cachePath, { fileCount: 64 });
  assert.equal(await velmor.cacheWrite(s, image, null, rootOf(dir), [], []), 0);
  assert.equal(readCacheFile(cachePath).parsed.header.entryCount, 64);
  // The header is changed while the task runs: counts and sizes far beyond
  // the buffer. The write works from the values it checked, or refuses.
  for (let round = 0; round < 20; round++) {
    const img = fx.buildImage({ paths, compressed: [Buffer.from('c')] });
    s = await lockedState(cachePath, { fileCount: 64 });
    const pending = velmor.cacheWrite(s, img, null, rootOf(dir), [], []);
    const grow = () => { img.writeUInt32LE(1048576, 8); img.writeUInt32LE(134217728, 64); img.writeUInt32LE(1048576, 12); };
    if (round % 2) grow(); else setImmediate(grow);
    const result = await pending;
    assert.ok(result === 0 || result === -1);
    assert.equal(velmor.cacheIsLocked(cachePath), false);
    // A written file is always whole and valid. JavaScript writes the new
    // counts byte by byte, so the task may have checked a header caught
    // half-way (entryCount 0x00000000 between 0x40 and 0x00100000); that
    // header describes a smaller image inside the buffer, which is written.
    if (result === 0) assert.ok([0, 64].includes(readCacheFile(cachePath).parsed.header.entryCount));
  }
});

test('round trip: new cache, open, files touched, rewritten and deleted, write, open again', async () => {
  const { dir, cachePath } = project({ a: 'hello', b: pattern(131072), c: pattern(2 * 131072 + 7), d: 'x', e: 'gone soon' });
  const root = rootOf(dir);
  let paths = ['a', 'b', 'c', 'd', 'e'];
  const compressed = [pseudoRandom(5000, 21), new Float64Array([Math.PI]), new Uint8Array(0)];
  const uncompressed = [pseudoRandom(700, 22), new Uint8Array(0), Buffer.from('tail')];
  const bytesOf = (items) => items.map((x) => Buffer.from(x.buffer, x.byteOffset, x.byteLength));
  const expectPayload = { compressed: bytesOf(compressed), uncompressed: bytesOf(uncompressed) };

  const s = newState(cachePath, { fileCount: paths.length, version: 5 });
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(paths), root, compressed, uncompressed), 0);

  /** cacheOpen with this list; returns the image, its status and entry states by path. */
  const open = async () => {
    fx.state.setFileCount(s, paths.length);
    const image = await velmor.cacheOpen(s, encodePaths(paths), root);
    const parsed = fx.parseImage(image);
    return { image, status: fx.state.status(s), states: Object.fromEntries(parsed.paths.map((p, i) => [p, parsed.entries[i].state])) };
  };
  /** Writes the opened image back with the payload it carries. */
  const writeBack = async (image, list = null) => {
    const payload = payloadOf(image);
    assert.deepEqual(payload, expectPayload, 'payload items survive byte for byte');
    return velmor.cacheWrite(s, image, list, root, payload.compressed, payload.uncompressed);
  };

  let r = await open();
  assert.equal(r.status, fx.STATUS.ok);
  assert.deepEqual(Object.values(r.states), Array(5).fill('verified'));
  assert.equal(await writeBack(r.image), 0);

  // Touched with the same contents: the reader's own hashes agree with the
  // ones written (one block, exactly one block, streamed).
  const later = new Date(Date.now() + 5000);
  for (const p of ['a', 'b', 'c']) fs.utimesSync(path.join(dir, p), later, later);
  r = await open();
  assert.equal(r.status, fx.STATUS.statRefreshed);
  assert.deepEqual(Object.values(r.states), Array(5).fill('verified'));
  assert.equal(await writeBack(r.image), 0);
  r = await open();
  assert.equal(r.status, fx.STATUS.ok);
  assert.equal(await writeBack(r.image), 0);

  // Rewritten with other contents of the same size: stale, then refreshed by the write.
  fs.writeFileSync(path.join(dir, 'd'), 'y');
  fs.utimesSync(path.join(dir, 'd'), later, new Date(later.getTime() + 1000));
  r = await open();
  assert.equal(r.status, fx.STATUS.stale);
  assert.equal(r.states.d, 'verified');
  assert.equal(await writeBack(r.image), 0);
  r = await open();
  assert.equal(r.status, fx.STATUS.ok);
  assert.equal(await writeBack(r.image), 0);

  // Deleted: stale with the entry invalid; the write carries a list without
  // it and with a new file.
  fs.rmSync(path.join(dir, 'e'));
  fs.writeFileSync(path.join(dir, 'f'), 'hello');
  r = await open();
  assert.equal(r.status, fx.STATUS.stale);
  assert.equal(r.states.e, 'invalid');
  paths = ['a', 'b', 'c', 'd', 'f'];
  fx.state.setFileCount(s, paths.length);
  assert.equal(await writeBack(r.image, encodePaths(paths)), 0);
  r = await open();
  assert.equal(r.status, fx.STATUS.ok);
  assert.deepEqual(Object.keys(r.states), paths);
  const parsed = fx.parseImage(r.image);
  assert.deepEqual(parsed.entries[4].hash, KNOWN.hello);
  assert.equal(parsed.header.version, 5);
  assert.equal(await writeBack(r.image), 0);
  assert.equal(velmor.cacheIsLocked(cachePath), false);
});

test('an empty root path looks entries up from the file-system root', async () => {
  const { dir, cachePath } = project({ a: 'hello', b: '' });
  const rel = dir.slice(1);
  for (const root of [new Uint8Array(0), Buffer.from('\0')]) {
    const paths = [`${rel}/a`, `${rel}/b`, `${rel}/a`, `${rel}/b`, `${rel}/missing`];
    const s = newState(cachePath, { fileCount: paths.length });
    assert.equal(await velmor.cacheWriteNew(s, encodePaths(paths), root, [], []), 0);
    const hashes = readCacheFile(cachePath).parsed.entries.map((e) => e.hash);
    assert.deepEqual(hashes, [KNOWN.hello, KNOWN.empty, KNOWN.hello, KNOWN.empty, ZERO_HASH]);
  }
});

test('a file whose read fails part-way gets the zero hash, never a hash of the bytes before the error', (t) => {
  const { runWithFailingReads, failingReadLibrary } = require('./hash-fixtures');
  if (!failingReadLibrary()) return t.skip('no C compiler for the failing-read library');
  const { dir, cachePath } = project({ 'a.failing': pattern(5000), 'b.failing': pattern(300000), 'ok.txt': 'hello' });
  const paths = ['a.failing', 'b.failing', 'ok.txt'];
  const [result] = runWithFailingReads(`
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const s = fx.makeState({ cachePath: ${JSON.stringify(cachePath)}, lockTimeout: 2000, fileCount: 3 });
    const list = Buffer.from(${JSON.stringify(paths.join('\0') + '\0')});
    print(await velmor.cacheWriteNew(s, list, Buffer.from(${JSON.stringify(dir + '\0')}), [], []));
  `, 1000);
  assert.equal(result, 0);
  const { parsed } = readCacheFile(cachePath);
  assert.deepEqual(parsed.entries.map((e) => e.hash), [ZERO_HASH, ZERO_HASH, KNOWN.hello]);
});

test('a file list that JavaScript changes while cacheWriteNew builds its image never brings the process down', () => {
  const { cachePath } = project({});
  // 400,000 paths; after a growing delay the second half loses its NULs and
  // the call is cancelled. The rounds run in a child, so that a crash shows
  // as its exit status.
  const script = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const n = 400000;
    const one = Buffer.from('abcdefgh\\0');
    const template = Buffer.alloc(one.length * n);
    for (let i = 0; i < n; i++) one.copy(template, i * one.length);
    const list = new Uint8Array(template.length);
    (async () => {
      for (let round = 0; round < 40; round++) {
        list.set(template);
        const s = fx.makeState({ cachePath: ${JSON.stringify(cachePath)}, lockTimeout: 5000, fileCount: n });
        const p = velmor.cacheWriteNew(s, list, Buffer.from('/nonexistent-root\\0'), [], []);
        const t0 = process.hrtime.bigint();
        while (process.hrtime.bigint() - t0 < BigInt(round * 250000)) {}
        list.fill(97, list.length >> 1);
        velmor.cacheFireCancel(s);
        await p.catch(() => {});
      }
      console.log('done');
    })();`;
  const run = require('child_process').spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 120000 });
  assert.equal(run.signal, null, run.stderr);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), 'done');
});

test('inputs over resizable or growable buffers are copied at the call; a resizable dataBuf is refused', () => {
  const { dir } = project({ 'a.js': 'hello', 'b/c.js': pattern(200000), 'd.txt': 'hello!' });
  // In a child, so that a read of memory JavaScript gave back shows as its exit status.
  const script = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const { readCacheFile } = require(${JSON.stringify(require.resolve('./cache-write-fixtures'))});
    const dir = ${JSON.stringify(dir)};
    const paths = ['a.js', 'b/c.js', 'd.txt'];
    const fixed = {
      list: Buffer.from(paths.join('\\0') + '\\0'), root: Buffer.from(dir + '\\0'),
      comp: [Buffer.from('compressed item')],
      unc: [Buffer.from('one'), Buffer.alloc(3000, 7), Buffer.from('two'), Buffer.from('three')],
    };
    const shrinks = [];
    const resizable = (bytes) => {
      const ab = new ArrayBuffer(bytes.length, { maxByteLength: 1 << 26 });
      shrinks.push(() => ab.resize(0));
      const view = new Uint8Array(ab);
      view.set(bytes);
      return view;
    };
    const growable = (bytes) => {
      const sab = new SharedArrayBuffer(bytes.length, { maxByteLength: 1 << 26 });
      shrinks.push(() => sab.grow(1 << 20));
      const view = new Uint8Array(sab, 0, bytes.length);
      view.set(bytes);
      return view;
    };
    // Each call gets fresh views; once it has returned, their buffers shrink or grow.
    const variants = {
      fixed: () => fixed,
      resizable: () => ({ list: resizable(fixed.list), root: resizable(fixed.root), comp: fixed.comp.map(resizable), unc: fixed.unc.map(resizable) }),
      growable: () => ({ list: growable(fixed.list), root: growable(fixed.root), comp: fixed.comp.map(growable), unc: fixed.unc.map(growable) }),
      // Fixed Buffers from Node's pool around two views of one resizable buffer.
      mixed: () => {
        const shared = resizable(Buffer.concat([fixed.unc[1], fixed.unc[2]]));
        const unc = [Buffer.from('one'), shared.subarray(0, 3000), shared.subarray(3000), Buffer.from('three')];
        return { ...fixed, unc };
      },
    };
    const after = (promise) => { shrinks.splice(0).forEach((f) => f()); return promise; };
    const image = (file) => readCacheFile(file).image.toString('hex');
    (async () => {
      const out = {};
      for (const [name, make] of Object.entries(variants)) {
        let v = make();
        const cachePath = dir + '/' + name + '.vlm';
        const s = fx.makeState({ cachePath, lockTimeout: 2000, fileCount: 3 });
        const writeNew = await after(velmor.cacheWriteNew(s, v.list, v.root, v.comp, v.unc));
        v = make();
        const opened = await after(velmor.cacheOpen(s, v.list, v.root));
        const status = fx.state.status(s);
        v = make();
        const write = await after(velmor.cacheWrite(s, opened, v.list, v.root, v.comp, v.unc));
        out[name] = { writeNew, status, write, file: image(cachePath) };
      }
      const s = fx.makeState({ cachePath: dir + '/refused.vlm', lockTimeout: 2000, fileCount: 3 });
      const opened = await velmor.cacheOpen(s, fixed.list, fixed.root);
      try {
        velmor.cacheWrite(s, resizable(opened), fixed.list, fixed.root, [], []);
      } catch (e) {
        out.refused = e.constructor.name + ': ' + e.message;
      }
      velmor.cacheClose(s);
      console.log(JSON.stringify(out));
    })();
  `;
  const r = require('child_process').spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const out = JSON.parse(r.stdout);
  assert.deepEqual({ ...out.fixed, file: undefined }, { writeNew: 0, status: fx.STATUS.ok, write: 0, file: undefined });
  assert.deepEqual(out.resizable, out.fixed);
  assert.deepEqual(out.growable, out.fixed);
  assert.deepEqual(out.mixed, out.fixed);
  assert.equal(out.refused,
    'TypeError: cacheWrite: dataBuf must not be a view of a resizable ArrayBuffer or a growable SharedArrayBuffer');
});

test('a cache too large for the memory left rejects with "out of memory", never reported as invalid or unwritten', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip('the sanitizer runtime cannot start in a capped address space');
  const { spawnSync } = require('child_process');
  if (spawnSync('prlimit', ['--version']).status !== 0) return t.skip('prlimit is not installed');
  const MiB = 1024 * 1024;
  // A cache whose body holds a 128 MiB item of zeros: a small file, a large image.
  const { dir, cachePath } = project({});
  const script = (body) => `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const s = fx.makeState({ cachePath: ${JSON.stringify(cachePath)}, lockTimeout: 2000 });
    const root = Buffer.from(${JSON.stringify(dir + '\0')});
    const settle = (p) => p.then((v) => 'resolved ' + (typeof v === 'number' ? v : v.length), (e) => e.constructor.name + ': ' + e.message);
    (async () => { ${body} })();`;
  const made = spawnSync(process.execPath, ['-e', script(`
    console.log(await settle(velmor.cacheWriteNew(s, Buffer.alloc(0), root, [Buffer.alloc(128 * 1024 * 1024)], [])));`)],
  { encoding: 'utf8' });
  assert.equal(made.stdout.trim(), 'resolved 0', made.stderr);
  assert.ok(fs.statSync(cachePath).size < 4 * MiB);

  // Each child caps its own address space once its JavaScript inputs are
  // made, at what it maps then plus `room`: the cap then depends neither on
  // how much a Node.js version maps at start nor on its heap's growth.
  const capSelf = `(room) => {
      const mapped = Number(require('fs').readFileSync('/proc/self/status', 'utf8').match(/VmSize:\\s+(\\d+)/)[1]) * 1024;
      const r = require('child_process').spawnSync('prlimit', ['--pid', String(process.pid), '--as=' + (mapped + room)]);
      if (r.status !== 0) throw new Error('prlimit: ' + r.stderr);
    }`;
  const capped = (body) => spawnSync(process.execPath, ['-e', script(`const capSelf = ${capSelf};\n${body}`)], { encoding: 'utf8' });
  const opened = capped(`
    capSelf(${64 * MiB});
    console.log(await settle(velmor.cacheOpen(s, Buffer.alloc(0), root)), fx.state.status(s), fx.state.lockHandle(s));`);
  assert.equal(opened.status, 0, opened.stderr);
  assert.equal(opened.stdout.trim(), `Error: cacheOpen: out of memory ${fx.STATUS.invalid} -1`);
  // The item fits, the body the writer assembles from it does not.
  const written = capped(`
    const item = Buffer.alloc(100 * 1024 * 1024, 1);
    capSelf(${64 * MiB});
    console.log(await settle(velmor.cacheWriteNew(s, Buffer.alloc(0), root, [item], [])));
    console.log(velmor.cacheIsLocked(${JSON.stringify(cachePath)}));`);
  assert.equal(written.status, 0, written.stderr);
  assert.equal(written.stdout.trim(), 'Error: cacheWriteNew: out of memory\nfalse');
});

'use strict';
// FileHashCache's surface: the file list's normal form and its refusals, the
// environment key (version, fingerprint), damaged and foreign cache files,
// the lock (timeout, abort, disposal, the collection safety net), per-file
// data, metadata, hashes and the changed-paths hint.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const { velmor, tempDir, writeTree } = require('./helpers');
const { FileHashCache } = require('../lib/cache');

const kPast = new Date(Date.now() - 3600e3);
const noChanges = { added: [], modified: [], removed: [] };

/** A tree of three files with old times, and a cache file path beside it. */
function project(files = { 'a.js': 'a', 'lib/b.js': 'bb', 'lib/c.js': 'ccc' }) {
  const root = tempDir('velmor-fhc-api-');
  writeTree(root, files);
  for (const rel of Object.keys(files)) fs.utimesSync(path.join(root, rel), kPast, kPast);
  return { root, file: path.join(root, '.cache', 'hashes'), files: Object.keys(files) };
}

/** Opens, stores each file's name as its data and `meta`, and writes. */
async function record(p, extra = {}) {
  const cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files, ...extra });
  for (const rel of cache.files) cache.setData(rel, Buffer.from(`data of ${rel}`));
  cache.meta = Buffer.from('meta');
  await cache.write();
}

test('the file list is normalised, sorted in byte order and deduplicated', async () => {
  const p = project({ 'b.js': '1', 'a/x.js': '2', 'a/é.js': '3', 'Z.js': '4', 'a/\u{1f600}.js': '5', 'a/\uffe0.js': '6' });
  const given = ['b.js', './a/x.js', path.join(p.root, 'Z.js'), 'a//x.js', 'a/é.js', 'b.js', 'a/sub/../x.js', 'a/\u{1f600}.js', 'a/\uffe0.js'];
  const cache = await FileHashCache.open({ file: p.file, root: p.root, files: given });
  const expected = ['Z.js', 'a/x.js', 'a/é.js', 'a/\uffe0.js', 'a/\u{1f600}.js', 'b.js'];
  assert.deepEqual(cache.files, expected);
  assert.deepEqual((await cache.changes()).added, expected);
  await cache.write();
  // The same list in another order and form matches the recorded one.
  const again = await FileHashCache.open({ file: p.file, root: p.root, files: [...given].reverse() });
  assert.equal(again.status, 'ok');
  again.close();
});

test('unsafe or unusable paths are refused with the path named', async () => {
  const p = project();
  const rows = [
    ['../outside.js', 'ERR_INVALID_ARG_VALUE', /outside\.js/],
    ['lib/../../x.js', 'ERR_INVALID_ARG_VALUE', /x\.js/],
    ['/etc/passwd', 'ERR_INVALID_ARG_VALUE', /\/etc\/passwd/],
    ['a\0b', 'ERR_INVALID_ARG_VALUE', /null bytes/],
    ['.', 'ERR_INVALID_ARG_VALUE', /root directory/],
    [`d/${'x'.repeat(4096)}`, 'ERR_INVALID_ARG_VALUE', /too long/],
    [42, 'ERR_INVALID_ARG_TYPE', /files\[0\]/],
  ];
  for (const [bad, code, message] of rows) {
    await assert.rejects(FileHashCache.open({ file: p.file, root: p.root, files: [bad] }), (err) => {
      assert.equal(err.code, code, String(bad).slice(0, 40));
      assert.match(err.message, /^FileHashCache\.open: /);
      assert.match(err.message, message);
      return true;
    });
  }
  // Nothing was locked by the refused calls.
  assert.equal(velmor.cacheIsLocked(p.file), false);
});

test('bad options are refused with Node\'s codes', async () => {
  const p = project();
  const rows = [
    [{ files: [] }, 'ERR_INVALID_ARG_TYPE'],
    [{ file: p.file, files: 'a.js' }, 'ERR_INVALID_ARG_TYPE'],
    [{ file: p.file, version: -1 }, 'ERR_OUT_OF_RANGE'],
    [{ file: p.file, version: 1.5 }, 'ERR_INVALID_ARG_TYPE'],
    [{ file: p.file, lockTimeout: -5 }, 'ERR_OUT_OF_RANGE'],
    [{ file: p.file, fingerprint: 12 }, 'ERR_INVALID_ARG_TYPE'],
    [{ name: 'a/b' }, 'ERR_INVALID_ARG_VALUE'],
    [{ file: p.file, signal: {} }, 'ERR_INVALID_ARG_TYPE'],
  ];
  for (const [options, code] of rows) {
    await assert.rejects(FileHashCache.open({ root: p.root, ...options }), { code }, JSON.stringify(options));
  }
});

test('changes are exact across runs: edits, same content, deletion, additions and list changes', async () => {
  const p = project();
  await record(p);
  const rows = [
    { name: 'nothing', edit: () => {}, files: p.files, changes: noChanges, status: 'ok' },
    { name: 'touch', edit: () => fs.utimesSync(path.join(p.root, 'a.js'), new Date(), new Date()), files: p.files, changes: noChanges, status: 'statRefreshed' },
    // Only ctime shows a chmod, and the entry was recorded as racily clean
    // (its ctime is recent), so either status is right.
    { name: 'chmod', edit: () => fs.chmodSync(path.join(p.root, 'lib/b.js'), 0o600), files: p.files, changes: noChanges, status: ['ok', 'statRefreshed'] },
    { name: 'edit', edit: () => fs.writeFileSync(path.join(p.root, 'lib/c.js'), 'CCC'), files: p.files, changes: { ...noChanges, modified: ['lib/c.js'] }, status: 'stale' },
    { name: 'delete', edit: () => fs.unlinkSync(path.join(p.root, 'a.js')), files: p.files, changes: { ...noChanges, removed: ['a.js'] }, status: 'stale' },
    { name: 'deleted file stays listed', edit: () => {}, files: p.files, changes: noChanges, status: 'ok' },
    { name: 'rename', edit: () => fs.renameSync(path.join(p.root, 'lib/b.js'), path.join(p.root, 'lib/d.js')), files: ['lib/c.js', 'lib/d.js'], changes: { added: ['lib/d.js'], modified: [], removed: ['lib/b.js'] }, status: 'stale' },
    { name: 'unlist', edit: () => {}, files: ['lib/d.js'], changes: { ...noChanges, removed: ['lib/c.js'] }, status: 'stale' },
  ];
  for (const row of rows) {
    row.edit();
    const cache = await FileHashCache.open({ file: p.file, root: p.root, files: row.files });
    assert.deepEqual(await cache.changes(), row.changes, row.name);
    assert.ok([row.status].flat().includes(cache.status), `${row.name}: ${cache.status}`);
    await cache.write();
  }
});

test('a version or fingerprint change trusts nothing from the old cache', async () => {
  const p = project();
  const key = { version: 2, fingerprint: 'eslint 9; config abc' };
  const rows = [
    { name: 'same key', options: key, status: 'ok', data: true },
    { name: 'same fingerprint as 16 bytes', options: { version: 2, fingerprint: digest('eslint 9; config abc') }, status: 'ok', data: true },
    { name: 'other version', options: { ...key, version: 3 }, status: 'versionMismatch', data: false },
    { name: 'other fingerprint', options: { ...key, fingerprint: 'eslint 9; config abd' }, status: 'fingerprintMismatch', data: false },
    { name: 'fingerprint as a Buffer of other length', options: { ...key, fingerprint: Buffer.from('eslint 9; config abc') }, status: 'ok', data: true },
    { name: 'no fingerprint', options: { version: 2 }, status: 'fingerprintMismatch', data: false },
  ];
  for (const row of rows) {
    await record(p, key);
    const cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files, ...row.options });
    assert.equal(cache.status, row.status, row.name);
    assert.deepEqual(await cache.changes(), row.data ? noChanges : { added: [...p.files].sort(), modified: [], removed: [] }, row.name);
    assert.equal(cache.getData('a.js') && cache.getData('a.js').toString(), row.data ? 'data of a.js' : null, row.name);
    assert.equal(cache.meta && cache.meta.toString(), row.data ? 'meta' : null, row.name);
    cache.close();
  }
});

function digest(text) {
  const out = Buffer.alloc(16);
  velmor.digestStringTo(text, out, 0);
  return out;
}

test('a damaged, truncated or foreign cache file opens as invalid and the next write repairs it', async () => {
  const p = project();
  await record(p);
  const good = fs.readFileSync(p.file);
  const rows = [
    ['empty', Buffer.alloc(0)],
    ['79 bytes', good.subarray(0, 79)],
    ['header only', good.subarray(0, 80)],
    ['one byte short', good.subarray(0, good.length - 1)],
    ['one byte more', Buffer.concat([good, Buffer.from([0])])],
    ['half', good.subarray(0, good.length >> 1)],
    ['other magic', Buffer.concat([Buffer.from('XLM'), good.subarray(3)])],
    ['JSON of another tool', Buffer.from(JSON.stringify({ version: 1, files: { 'a.js': { size: 1 } } }).padEnd(200))],
    ['random bytes', Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 7919 + 13) & 0xff))],
  ];
  for (const [name, bytes] of rows) {
    fs.writeFileSync(p.file, bytes);
    const cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
    assert.equal(cache.status, 'invalid', name);
    assert.deepEqual(await cache.changes(), { added: [...p.files].sort(), modified: [], removed: [] }, name);
    assert.equal(cache.getData('a.js'), null, name);
    cache.setData('a.js', Buffer.from('repaired'));
    await cache.write();
    const next = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
    assert.equal(next.status, 'ok', name);
    assert.equal(next.getData('a.js').toString(), 'repaired', name);
    next.close();
  }
});

test('per-file data and metadata round-trip; data of a changed file is dropped', async () => {
  const p = project();
  let cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  const big = Buffer.alloc(300000, 7);
  cache.setData('a.js', big);
  cache.setData('lib/b.js', new Uint16Array([1, 2]));
  cache.setData('lib/c.js', Buffer.from('c'));
  cache.setData('lib/c.js', null);
  cache.meta = Buffer.from('{"rules":1}');
  await cache.write();
  fs.writeFileSync(path.join(p.root, 'lib/b.js'), 'changed');
  cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  assert.ok(cache.getData('a.js').equals(big));
  assert.equal(cache.getData('lib/b.js'), null);
  assert.equal(cache.getData('lib/c.js'), null);
  assert.equal(cache.meta.toString(), '{"rules":1}');
  assert.equal(cache.getData(path.join(p.root, 'a.js')).length, big.length);
  assert.throws(() => cache.getData('nope.js'), { code: 'ERR_VELMOR_UNKNOWN_FILE' });
  assert.throws(() => cache.setData('a.js', 'text'), { code: 'ERR_INVALID_ARG_TYPE' });
  cache.meta = null;
  await cache.write();
  cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  assert.equal(cache.meta, null);
  assert.ok(cache.getData('a.js').equals(big));
  cache.close();
  assert.throws(() => cache.setData('a.js', big), { code: 'ERR_VELMOR_CACHE_CLOSED' });
  await assert.rejects(cache.write(), { code: 'ERR_VELMOR_CACHE_CLOSED' });
});

test('hash() gives the canonical digest that xxhsum -H2 prints, and null for a missing file', async () => {
  const p = project({ 'a.bin': Buffer.alloc(200000, 3), 'e.txt': '', 's.txt': 'short' });
  fs.writeFileSync(path.join(p.root, 'gone.txt'), 'x');
  const cache = await FileHashCache.open({ file: p.file, root: p.root, files: [...p.files, 'gone.txt', 'never.txt'] });
  fs.unlinkSync(path.join(p.root, 'gone.txt'));
  for (const rel of p.files) {
    const line = execFileSync('xxhsum', ['-H2', rel], { cwd: p.root, encoding: 'utf8' });
    assert.equal(cache.hash(rel), line.split(/\s+/)[0], rel);
    assert.equal(cache.hash(rel, 'base64'), Buffer.from(line.split(/\s+/)[0], 'hex').toString('base64'));
    assert.ok(cache.hash(rel, 'buffer').equals(Buffer.from(line.split(/\s+/)[0], 'hex')));
  }
  assert.equal(cache.hash('never.txt'), null);
  // The digest is the one seen at the open.
  assert.notEqual(cache.hash('gone.txt'), null);
  assert.throws(() => cache.hash('s.txt', 'latin1'), { code: 'ERR_INVALID_ARG_VALUE' });
  cache.close();
});

test('the lock: a second open waits and fails with a code, abort, close, disposal', async () => {
  const p = project();
  const first = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  assert.equal(velmor.cacheIsLocked(p.file), true);
  await assert.rejects(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 0 }), { code: 'ERR_VELMOR_LOCK_TIMEOUT', path: p.file });
  const controller = new AbortController();
  const waiting = FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: Infinity, signal: controller.signal });
  setTimeout(() => controller.abort(), 30);
  await assert.rejects(waiting, { name: 'AbortError', code: 'ABORT_ERR' });
  await assert.rejects(FileHashCache.open({ file: p.file, root: p.root, signal: AbortSignal.abort() }), { code: 'ABORT_ERR' });
  first.close();
  assert.equal(velmor.cacheIsLocked(p.file), false);

  const second = await FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 0 });
  second[Symbol.dispose || Symbol.for('nodejs.dispose')]();
  assert.equal(velmor.cacheIsLocked(p.file), false);
  const third = await FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 0 });
  await third[Symbol.asyncDispose || Symbol.for('nodejs.asyncDispose')]();
  assert.equal(velmor.cacheIsLocked(p.file), false);
  // Disposal after a write changes nothing.
  const fourth = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  await fourth.write();
  fourth.close();
  assert.equal(fourth.locked, false);
});

test('a cache file that cannot be opened or created is a file error with its errno name, not a lock timeout', async () => {
  const p = project();
  const rows = [
    { file: p.root, code: 'EISDIR' },
    { file: path.join(p.root, 'a.js', 'cache'), code: 'ENOTDIR' },
  ];
  for (const row of rows) {
    await assert.rejects(FileHashCache.open({ file: row.file, root: p.root, files: p.files, lockTimeout: 60000 }),
      { code: row.code, errno: -os.constants.errno[row.code], syscall: 'open', path: row.file, message: /^FileHashCache\.open: cannot open or create the cache file/ });
  }
});

test('a cache dropped without write or close gives its lock back when collected, also to an open waiting for it', async () => {
  const p = project();
  const script = `
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cache'))});
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const file = ${JSON.stringify(p.file)};
    const root = ${JSON.stringify(p.root)};
    (async () => {
      await FileHashCache.open({ file, root, files: ['a.js'] });
      const held = v.cacheIsLocked(file);
      let next = null;
      FileHashCache.open({ file, root, files: ['a.js'], lockTimeout: Infinity }).then((c) => { next = c; });
      for (let i = 0; i < 50 && !next; i++) {
        global.gc();
        await new Promise((r) => setTimeout(r, 10));
      }
      console.log(JSON.stringify({ held, next: next && next.locked }));
      if (next) next.close();
    })();`;
  const out = execFileSync(process.execPath, ['--expose-gc', '-e', script], { encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out), { held: true, next: true });
});

test('name places the cache under node_modules/.cache/velmor of the project', async () => {
  const p = project({ 'package.json': '{}', 'src/a.js': 'a' });
  const cache = await FileHashCache.open({ name: 'lint', root: path.join(p.root, 'src'), files: ['a.js'] });
  assert.equal(cache.file, path.join(p.root, 'node_modules', '.cache', 'velmor', 'lint'));
  await cache.write();
  assert.ok(fs.statSync(cache.file).size > 80);
});

test('changedPaths limits the examination to the named files', async () => {
  const p = project();
  await record(p);
  fs.writeFileSync(path.join(p.root, 'a.js'), 'A');
  fs.writeFileSync(path.join(p.root, 'lib/b.js'), 'BB');
  const cache = await FileHashCache.open({ file: p.file, root: p.root, files: p.files, changedPaths: ['lib/b.js'] });
  assert.deepEqual(await cache.changes(), { ...noChanges, modified: ['lib/b.js'] });
  assert.equal(cache.getData('a.js').toString(), 'data of a.js');
  cache.close();
  const full = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  assert.deepEqual(await full.changes(), { ...noChanges, modified: ['a.js', 'lib/b.js'] });
  full.close();
});

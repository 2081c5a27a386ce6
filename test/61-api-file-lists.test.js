'use strict';
// Lists of files through the public API: per-file digests in order, the two
// list digests and their stream twins, and errors that name the files.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const velmor = require('velmor');
const native = require('velmor/native');
const { tempDir, writeTree, pseudoRandom } = require('./helpers');
const { runXxhsum, oneShotHex, failingReadLibrary, runWithFailingReads } = require('./hash-fixtures');

// More files than hashFiles keeps in flight, of sizes on both sides of the
// pool's 128 KiB read block.
function manyFiles(count) {
  const dir = tempDir('velmor-lists-');
  const files = {};
  for (let i = 0; i < count; i++) files[`f${String(i).padStart(3, '0')}`] = pseudoRandom((i * 7919) % 200000, i + 1);
  writeTree(dir, files);
  return Object.keys(files).map((name) => ({ path: path.join(dir, name), bytes: files[name] }));
}
const files = manyFiles(150);
const paths = files.map((f) => f.path);
const wantHex = (() => {
  const run = runXxhsum(paths);
  return run ? run.stdout.split('\n').filter(Boolean).map((line) => line.slice(0, 32)) : files.map((f) => oneShotHex(native, f.bytes));
})();

test('hashFiles gives each file its digest, in order, each a 16-byte Buffer', async () => {
  const digests = await velmor.hashFiles(paths);
  assert.deepEqual(digests.map((d) => d.toString('hex')), wantHex);
  assert.ok(digests.every((d) => Buffer.isBuffer(d) && d.length === 16));
  assert.deepEqual(await velmor.hashFiles([]), []);
  const reversed = [...paths].reverse();
  assert.deepEqual(await velmor.hashFiles(reversed, 'hex'), [...wantHex].reverse());
});

test('the list digests: parallel over per-file digests, sequential over contents', async () => {
  const perFile = Buffer.concat(wantHex.map((h) => Buffer.from(h, 'hex')));
  const parallelWant = velmor.xxh128(perFile, 'hex');
  const sequentialWant = velmor.xxh128(Buffer.concat(files.map((f) => f.bytes)), 'hex');
  assert.equal(await velmor.hashFileList(paths, 'hex'), parallelWant);
  assert.equal(await velmor.hashFileList(paths, { sequential: true, encoding: 'hex' }), sequentialWant);
  assert.equal((await velmor.createXxHash128().updateFiles(paths, { parallel: true })).digest('hex'), parallelWant);
  assert.equal((await velmor.createXxHash128().updateFiles(paths)).digest('hex'), sequentialWant);
  const catted = runXxhsum([], { input: Buffer.concat(files.map((f) => f.bytes)) });
  if (catted) assert.equal(catted.stdout.slice(0, 32), sequentialWant);
  for (const sequential of [false, true]) assert.equal(await velmor.hashFileList([], { sequential, encoding: 'hex' }), velmor.xxh128('', 'hex'));
});

test('unreadable files are named in the error, each with its own errno, or give null without throwOnError', async () => {
  const dir = tempDir();
  const gone = (n) => path.join(dir, `gone${n}`);
  const loop = path.join(dir, 'loop');
  fs.symlinkSync('loop', loop);
  const belowFile = path.join(paths[2], 'below');
  const tooLong = path.join(dir, 'n'.repeat(4100));
  const list = [paths[0], gone(1), paths[1], dir, gone(2), loop, belowFile, tooLong];
  const failing = [[gone(1), 'ENOENT'], [dir, 'EISDIR'], [gone(2), 'ENOENT'], [loop, 'ELOOP'], [belowFile, 'ENOTDIR'], [tooLong, 'ENAMETOOLONG']];
  const named = (fn) => (err) => {
    assert.equal(err.code, 'ENOENT');
    assert.equal(err.errno, -os.constants.errno.ENOENT);
    assert.equal(err.path, gone(1));
    assert.deepEqual(err.failures, failing.map(([file, code]) => ({ path: file, code, errno: -os.constants.errno[code] })));
    assert.equal(err.message, `${fn}: 6 files could not be read: '${gone(1)}' (ENOENT), '${dir}' (EISDIR), '${gone(2)}' (ENOENT) and 3 more`);
    return true;
  };
  await assert.rejects(velmor.hashFiles(list), named('hashFiles'));
  await assert.rejects(velmor.hashFileList(list), named('hashFileList'));
  await assert.rejects(velmor.createXxHash128().updateFiles(list, { parallel: true }), named('XxHash128Stream.updateFiles'));
  // The sequential digest stops at the first failing file.
  for (const [file, code] of failing) {
    await assert.rejects(velmor.hashFileList([paths[0], file, gone(9)], { sequential: true }),
      { code, errno: -os.constants.errno[code], path: file, message: `hashFileList: 1 file could not be read: '${file}' (${code})` });
  }

  const lenient = await velmor.hashFiles(list, { throwOnError: false, encoding: 'hex' });
  assert.deepEqual(lenient, [wantHex[0], null, wantHex[1], null, null, null, null, null]);
});

test('a relative path resolves against the working directory', async () => {
  const rel = path.relative(process.cwd(), paths[2]);
  assert.deepEqual(await velmor.hashFiles([rel], 'hex'), [wantHex[2]]);
  assert.equal(fs.existsSync(rel), true);
});

test('a file whose read fails part-way is reported, never given a digest', { skip: failingReadLibrary() ? false : 'no C compiler' }, () => {
  const dir = tempDir();
  writeTree(dir, { 'ok.bin': 'fine', 'bad.failing': pseudoRandom(300000, 2) });
  const good = path.join(dir, 'ok.bin');
  const bad = path.join(dir, 'bad.failing');
  const printed = runWithFailingReads(`
    const api = require(${JSON.stringify(path.join(__dirname, '..'))});
    const outcome = (p) => p.then((v) => ['ok', v], (e) => ['error', e.code, e.path || null, e.message]);
    print(await outcome(api.hashFiles([${JSON.stringify(good)}, ${JSON.stringify(bad)}], 'hex')));
    print(await outcome(api.hashFiles([${JSON.stringify(good)}, ${JSON.stringify(bad)}], { encoding: 'hex', throwOnError: false })));
    print(await outcome(api.hashFile(${JSON.stringify(bad)}, 'hex')));
    const h = api.createXxHash128().update('before');
    print(await outcome(h.updateFile(${JSON.stringify(bad)}).then(() => 'added')));
    print(h.digest('hex'));
  `, 200000);
  const goodHex = oneShotHex(native, Buffer.from('fine'));
  assert.deepEqual(printed[0].slice(0, 2), ['error', 'EIO']);
  assert.equal(printed[0][2], bad);
  assert.match(printed[0][3], /^hashFiles: 1 file could not be read: '.*bad\.failing'/);
  assert.deepEqual(printed[1], ['ok', [goodHex, null]]);
  assert.deepEqual(printed[2].slice(0, 3), ['error', 'EIO', bad]);
  assert.equal(printed[3][0], 'error');
  assert.equal(printed[4], velmor.xxh128('before', 'hex'));
});

test('a read that fails keeps its own errno through every public file function, never a guess made afterwards', { skip: failingReadLibrary() ? false : 'no C compiler' }, () => {
  // ESTALE: a file that opens fine when looked at again, so only the errno
  // taken where the read failed can name it.
  const dir = tempDir();
  writeTree(dir, { 'ok.bin': 'fine', 'bad.failing': pseudoRandom(300000, 3) });
  const good = path.join(dir, 'ok.bin');
  const bad = path.join(dir, 'bad.failing');
  const missing = path.join(dir, 'missing');
  const printed = runWithFailingReads(`
    const api = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fields = (e) => ({ message: e.message, code: e.code, errno: e.errno, syscall: e.syscall, path: e.path, failures: e.failures });
    const outcome = (p) => p.then(() => 'resolved', fields);
    const [good, bad, missing] = ${JSON.stringify([good, bad, missing])};
    print(await outcome(api.hashFile(bad)));
    print(await outcome(api.createXxHash128().updateFile(bad)));
    print(await outcome(api.hashFiles([good, bad, missing])));
    print(await outcome(api.hashFileList([good, bad, missing])));
    print(await outcome(api.createXxHash128().updateFiles([good, bad, missing], { parallel: true })));
    print(await outcome(api.hashFileList([good, bad, missing], { sequential: true })));
    print(await outcome(api.createXxHash128().updateFiles([good, bad, missing])));
  `, 1000, { VELMOR_TEST_FAIL_ERRNO: String(os.constants.errno.ESTALE) });
  const estale = -os.constants.errno.ESTALE;
  const single = (fn) => ({ message: `${fn}: cannot read file '${bad}' (ESTALE)`, code: 'ESTALE', errno: estale, syscall: 'read', path: bad });
  assert.deepEqual(printed.slice(0, 2), [single('hashFile'), single('XxHash128Stream.updateFile')]);
  const both = [{ path: bad, code: 'ESTALE', errno: estale }, { path: missing, code: 'ENOENT', errno: -os.constants.errno.ENOENT }];
  for (const [i, fn] of [[2, 'hashFiles'], [3, 'hashFileList'], [4, 'XxHash128Stream.updateFiles']]) {
    assert.deepEqual(printed[i], { message: `${fn}: 2 files could not be read: '${bad}' (ESTALE), '${missing}' (ENOENT)`, code: 'ESTALE', errno: estale, path: bad, failures: both }, fn);
  }
  for (const [i, fn] of [[5, 'hashFileList'], [6, 'XxHash128Stream.updateFiles']]) {
    assert.deepEqual(printed[i], { message: `${fn}: 1 file could not be read: '${bad}' (ESTALE)`, code: 'ESTALE', errno: estale, path: bad, failures: [both[0]] }, fn);
  }
});

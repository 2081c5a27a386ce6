'use strict';
// What the package builds on scan(): hashTree (its byte layout checked with
// xxhsum over git's listing of the same tree) and FileHashCache.open with
// the scan option (its list checked against git's).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const { isUtf8 } = require('buffer');
const path = require('path');
const { tempDir, writeTree, expectFailures } = require('./helpers');
const { runXxhsum, kEmptyDigest } = require('./hash-fixtures');
const { isolateThisProcess, makeRepo, gitEntries, treeDigestByXxhsum, byBytes } = require('./scan-surface-fixtures');
const velmor = require('velmor');

const { hashTree, FileHashCache } = velmor;
const env = isolateThisProcess();
const noXxhsum = runXxhsum([]) === null && 'xxhsum is not installed';

function project() {
  return makeRepo(env, {
    files: {
      '.gitignore': 'dist/\n*.log\n!keep.log\n', 'pkg/.gitignore': '/local.txt\n', 'pkg/local.txt': 'ignored',
      'pkg/deep/local.txt': 'listed', 'dist/out.js': 'ignored', 'debug.log': 'ignored', 'keep.log': 'kept',
      'src/a.js': 'a', 'src/empty.js': '', 'new.js': 'untracked', 'gone.js': 'deleted',
    },
    raw: [[Buffer.from([0x6e, 0x6f, 0x74, 0x2d, 0x75, 0x74, 0x66, 0x38, 0xff]), 'a name that is not UTF-8']],
    untracked: ['new.js'],
    forced: ['dist/forced.js'],
    deleted: ['gone.js'],
  });
}

test('the package exports scan, scanSync and hashTree from the CommonJS and ES entries', async () => {
  const esm = await import('velmor');
  for (const name of ['scan', 'scanSync', 'hashTree']) {
    assert.equal(typeof velmor[name], 'function', name);
    assert.equal(esm[name], velmor[name], name);
  }
  // The views the command line and the cache take of a scan stay inside.
  for (const name of ['scanByIndex', 'scanList']) assert.ok(!(name in velmor) && !(name in esm), name);
});

test('hashTree digests git\'s listing in the documented layout, in every encoding', { skip: noXxhsum }, async () => {
  const dir = project();
  const cases = [
    // [options, the files git would list under the same options]
    [{}, (names) => names],
    [{ exclude: ['*.js'] }, (names) => names.filter((n) => !n.toString().endsWith('.js'))],
    [{ tracked: false }, (names) => names.filter((n) => n.toString() !== 'dist/forced.js')],
  ];
  for (const [options, select] of cases) {
    const want = treeDigestByXxhsum(dir, select(gitEntries(dir, env)));
    assert.equal((await hashTree(dir, options)).toString('hex'), want, JSON.stringify(options));
  }
  const want = treeDigestByXxhsum(dir, gitEntries(dir, env));
  const value = Buffer.from(want, 'hex');
  for (const [encoding, expected] of [
    ['buffer', value], [undefined, value], ['hex', want], ['base64', value.toString('base64')],
    ['base64url', value.toString('base64url')], ['bigint', BigInt(`0x${want}`)],
  ]) {
    assert.deepEqual(await hashTree(dir, { encoding }), expected, String(encoding));
    if (encoding) assert.deepEqual(await hashTree(new URL(`file://${dir}`), encoding), expected, `${encoding} alone`);
  }
  // Of a subdirectory: the paths relative to it.
  assert.equal(await hashTree(path.join(dir, 'pkg'), 'hex'), treeDigestByXxhsum(path.join(dir, 'pkg'), gitEntries(path.join(dir, 'pkg'), env)));
  // Of nothing: the digest of no bytes.
  assert.equal(await hashTree(tempDir('velmor-tree-empty-'), 'hex'), kEmptyDigest);
});

test('hashTree changes with what a build reads, and only with that', async () => {
  const fresh = () => writeTree(tempDir('velmor-tree-'), { '.gitignore': 'out/\n', 'a.js': 'a', 'b.js': 'b', 'out/x.js': 'x' });
  // Paths are relative to the root: every fresh copy has the same digest.
  const before = await hashTree(fresh(), 'hex');
  const edits = [
    // [what is done, whether the digest changes]
    ['touch a file', (dir) => fs.utimesSync(path.join(dir, 'a.js'), new Date(0), new Date(0)), false],
    ['edit an ignored file', (dir) => fs.writeFileSync(path.join(dir, 'out/x.js'), 'y'), false],
    ['edit a file', (dir) => fs.writeFileSync(path.join(dir, 'a.js'), 'A'), true],
    ['rename a file', (dir) => fs.renameSync(path.join(dir, 'b.js'), path.join(dir, 'c.js')), true],
    ['swap two contents', (dir) => { fs.writeFileSync(path.join(dir, 'a.js'), 'b'); fs.writeFileSync(path.join(dir, 'b.js'), 'a'); }, true],
    ['add an empty file', (dir) => fs.writeFileSync(path.join(dir, 'empty'), ''), true],
  ];
  for (const [what, edit, changes] of edits) {
    const dir = fresh();
    assert.equal(await hashTree(dir, 'hex'), before, `${what}: a fresh copy`);
    edit(dir);
    assert.equal((await hashTree(dir, 'hex')) !== before, changes, what);
  }
});

test('hashTree refuses wrong arguments, and a tree it cannot read whole', async () => {
  const dir = writeTree(tempDir('velmor-tree-bad-'), { 'a.js': 'a' });
  await expectFailures([
    [() => hashTree(42), 'ERR_INVALID_ARG_TYPE', /^hashTree: The "root" argument must be of type string/],
    [() => hashTree(dir, { hash: false }), 'ERR_INVALID_ARG_VALUE', /^hashTree: The argument 'options.hash' is not an option of hashTree/],
    [() => hashTree(dir, 'latin1'), 'ERR_INVALID_ARG_VALUE', /^hashTree: The argument 'options.encoding' must be one of/],
    [() => hashTree(dir, { encoding: 5 }), 'ERR_INVALID_ARG_TYPE', /^hashTree: The "options.encoding" argument must be of type string/],
    [() => hashTree(dir, { exclude: 'a.js' }), 'ERR_INVALID_ARG_TYPE', /^hashTree: The "options.exclude" argument must be an instance of Array/],
    [() => hashTree(path.join(dir, 'missing')), 'ENOENT', /^hashTree: .*missing/],
    [() => hashTree(dir, { signal: AbortSignal.abort() }), 'ABORT_ERR', /aborted/],
  ]);
});

test('hashTree rejects when a file cannot be read, naming it', { skip: process.getuid() === 0 && 'root reads every file' }, async () => {
  const dir = writeTree(tempDir('velmor-tree-unreadable-'), { 'a.js': 'a', 'secret.js': 's' });
  fs.chmodSync(path.join(dir, 'secret.js'), 0);
  const [err] = await expectFailures([[() => hashTree(dir), 'EACCES', /^hashTree: cannot read '.*secret\.js' \(EACCES\)/]]);
  assert.equal(err.path, path.join(dir, 'secret.js'));
  assert.equal(err.errno, -13);
});

test('FileHashCache.open({ scan }) tracks the files git lists, and sees them change', async () => {
  const dir = project();
  const file = path.join(dir, 'cache.bin');
  // A name that is not UTF-8 is a Buffer of its bytes, as the cache gives it back.
  const listed = gitEntries(dir, env).map((n) => (isUtf8(n) ? n.toString() : n));
  assert.ok(listed.some(Buffer.isBuffer));
  const open = (scan) => FileHashCache.open({ file, root: dir, scan });

  // A modification time of whole seconds, which utimes can set again.
  const same = path.join(dir, 'pkg/deep/local.txt');
  const kPast = 1700000000;
  fs.utimesSync(same, kPast, kPast);
  const first = await open(true);
  // The cache file itself, written inside the root, is never one of its files.
  assert.deepEqual(first.files, listed);
  assert.deepEqual((await first.changes()).added, listed);
  await first.write();
  assert.ok(fs.existsSync(file));

  fs.writeFileSync(path.join(dir, 'src/a.js'), 'edited');
  // The same size and the old modification time: only the change time
  // tells, of the walk's stat as of the cache's own.
  fs.writeFileSync(same, 'LISTED');
  fs.utimesSync(same, kPast, kPast);
  fs.writeFileSync(path.join(dir, 'fresh.js'), 'new');
  fs.writeFileSync(path.join(dir, 'dist/ignored.js'), 'ignored');
  fs.rmSync(path.join(dir, 'keep.log'));
  const second = await open(true);
  assert.deepEqual(await second.changes(), { added: ['fresh.js'], modified: ['pkg/deep/local.txt', 'src/a.js'], removed: ['keep.log'] });
  second.close();

  // scan()'s options choose the list.
  const some = await open({ include: ['src/'] });
  assert.deepEqual(some.files, ['src/a.js', 'src/empty.js']);
  some.close();
  const all = await open({ ignore: 'none' });
  assert.ok(all.files.includes('dist/out.js') && !all.files.includes('cache.bin') && !all.files.some((f) => String(f).startsWith('.git/')));
  all.close();
});

test('FileHashCache.open({ scan }) keeps the very list an open with git\'s files keeps, wherever the cache file lies', async () => {
  // The cache file sorts first among the files, in the middle, and last; a
  // cache written from one form of the list must open 'ok' from the other.
  const dir = project();
  writeTree(dir, { 'caf\u00e9.js': 'not ASCII', 'zzz/last.js': 'z' });
  const listed = () => gitEntries(dir, env).map((n) => (isUtf8(n) ? n.toString() : n));
  for (const file of ['!cache.bin', 'pkg/cache.bin', 'zzz/zz-cache.bin', '../outside.bin']) {
    const at = path.join(dir, file);
    fs.rmSync(at, { force: true });
    const fromScan = await FileHashCache.open({ file: at, root: dir, scan: true });
    assert.deepEqual(fromScan.files, listed().filter((n) => n !== file), file);
    await fromScan.changes();
    await fromScan.write();
    const fromFiles = await FileHashCache.open({ file: at, root: dir, files: listed().filter((n) => n !== file) });
    assert.equal(fromFiles.status, 'ok', `${file}: the list written from the scan, read with files`);
    await fromFiles.changes();
    await fromFiles.write();
    const again = await FileHashCache.open({ file: at, root: dir, scan: true });
    assert.equal(again.status, 'ok', `${file}: the list written with files, read from the scan`);
    assert.deepEqual(await again.changes(), { added: [], modified: [], removed: [] });
    again.close();
  }
});

test('FileHashCache.open({ scan }) refuses what it cannot take', async () => {
  const dir = writeTree(tempDir('velmor-cache-scan-bad-'), { 'a.js': 'a' });
  const file = path.join(dir, 'cache.bin');
  await expectFailures([
    [() => FileHashCache.open({ file, root: dir, scan: true, files: ['a.js'] }), 'ERR_INVALID_ARG_VALUE', /^FileHashCache\.open: The argument 'files' cannot be given with scan/],
    [() => FileHashCache.open({ file, root: dir, scan: 'yes' }), 'ERR_INVALID_ARG_TYPE', /^FileHashCache\.open: The "scan" argument must be of type boolean or object/],
    [() => FileHashCache.open({ file, root: dir, scan: { hash: true } }), 'ERR_INVALID_ARG_VALUE', /'scan\.hash'/],
    [() => FileHashCache.open({ file, root: dir, scan: { encoding: 'buffer' } }), 'ERR_INVALID_ARG_VALUE', /'scan\.encoding'/],
    [() => FileHashCache.open({ file, root: dir, scan: { ignore: 'all' } }), 'ERR_INVALID_ARG_VALUE', /^FileHashCache\.open: .*options\.ignore/],
    [() => FileHashCache.open({ file, root: path.join(dir, 'missing'), scan: true }), 'ENOENT', /^FileHashCache\.open: /],
  ]);
  // The cache file was neither created nor locked by the failed opens.
  assert.ok(!fs.existsSync(file));
  const ok = await FileHashCache.open({ file, root: dir, scan: false });
  assert.deepEqual(ok.files, []);
  await ok.write();
  // An existing cache file is locked while the scan runs: a scan that fails
  // leaves it unlocked and as it was.
  const before = fs.readFileSync(file);
  for (let i = 0; i < 2; i++) {
    await expectFailures([[() => FileHashCache.open({ file, root: path.join(dir, 'missing'), scan: true, lockTimeout: 0 }), 'ENOENT', /^FileHashCache\.open: /]]);
  }
  const after = await FileHashCache.open({ file, root: dir, scan: true, lockTimeout: 0 });
  assert.ok(fs.readFileSync(file).equals(before));
  assert.deepEqual(after.files, ['a.js']);
  after.close();
});

'use strict';
// Every name a user can have, through the public functions: names that are
// not UTF-8 given as Buffer, Uint8Array and file: URL paths, backslashes and
// colons as ordinary characters, what FileHashCache refuses and how it says
// so, and a new file that cannot be read.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { pathToFileURL } = require('url');

const velmor = require('..');
const { tempDir, pseudoRandom } = require('./helpers');
const { xxhsum } = require('./hash-fixtures');

const { FileHashCache } = velmor;
const latin1 = (text) => Buffer.from(text, 'latin1');
const under = (dir, name) => Buffer.concat([Buffer.from(`${dir}/`), name]);

/** The digest xxhsum gives the bytes (on its stdin), or null without it. */
function referenceDigest(bytes) {
  if (!xxhsum()) return null;
  const r = spawnSync(xxhsum(), ['-H2', '-'], { input: bytes, encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.slice(0, 32);
}

test('file functions take a name that is not UTF-8 as a Buffer, a Uint8Array or a file: URL', async () => {
  const dir = tempDir('velmor-names-');
  const name = latin1('lat\xe9-\xff\xfe.bin');
  const contents = pseudoRandom(200000, 7);
  const file = under(dir, name);
  fs.writeFileSync(file, contents);
  // As a string the name cannot be spelled: Node puts U+FFFD in place of the bytes.
  assert.equal(fs.existsSync(file.toString()), false);
  const want = referenceDigest(contents) || velmor.xxh128(contents, 'hex');
  const url = new URL(`${pathToFileURL(dir).href}/lat%E9-%FF%FE.bin`);
  const forms = [['Buffer', file], ['Uint8Array', new Uint8Array(file)], ['URL', url]];
  for (const [form, p] of forms) {
    assert.equal(await velmor.hashFile(p, { encoding: 'hex' }), want, form);
    assert.equal(velmor.hashFileSync(p, { encoding: 'hex' }), want, form);
    assert.deepEqual(await velmor.hashFiles([p, p], { encoding: 'hex' }), [want, want], form);
    assert.equal(await velmor.hashFileList([p], { sequential: true, encoding: 'hex' }), want, form);
    assert.equal(await velmor.hashFileList([p, `${dir}/missing`], { encoding: 'hex' }).catch((err) => err.code), 'ENOENT', form);
    assert.equal((await velmor.createXxHash128().updateFile(p)).digest('hex'), want, form);
    assert.equal(await velmor.filesEqual(p, file), true, form);
    const { block, size } = await velmor.lz4.compressFile(p);
    assert.deepEqual(velmor.lz4.decompress(block, size), contents, form);
  }
  // A byte name is written and read back under its bytes.
  const { block, size } = await velmor.lz4.compressFile(file);
  const copy = under(dir, latin1('copy-\xe9'));
  await velmor.lz4.decompressToFile(block, size, copy);
  assert.deepEqual(fs.readFileSync(copy), contents);

  // Bytes past the longest path the system takes name no file, as a string that long.
  for (const p of [Buffer.alloc(5000, 'a'), 'a'.repeat(5000)]) {
    await assert.rejects(velmor.hashFile(p), { code: 'ENAMETOOLONG' });
  }
  // A missing byte name is a file error naming the file, as for a string.
  await assert.rejects(velmor.hashFile(under(dir, latin1('gone-\xff'))), (err) => {
    assert.equal(err.code, 'ENOENT');
    assert.match(err.message, /^hashFile: cannot read file '.*gone-\ufffd'/);
    return true;
  });
});

/** A FileHashCache run: opens with `files`, returns the changes and hashes, writes. */
async function run(root, file, files, hashOf = []) {
  const cache = await FileHashCache.open({ root, file, files });
  const changes = await cache.changes();
  const hashes = hashOf.map((p) => cache.hash(p));
  const status = cache.status;
  await cache.write();
  return { status, changes, hashes, listed: cache.files };
}

test('FileHashCache takes Buffer paths, gives names that are not UTF-8 back as Buffers, and backslashes and colons are names', async () => {
  const root = tempDir('velmor-names-cache-');
  const cacheFile = path.join(root, '.cache');
  const odd = latin1('sub/\xe9t\xe9');
  fs.mkdirSync(path.join(root, 'sub'));
  const names = [odd, 'a\\b.js', 'c:foo', 'x:', 'plain'];
  for (const n of names) fs.writeFileSync(typeof n === 'string' ? path.join(root, n) : under(root, n), `data of ${n}`);

  const first = await run(root, cacheFile, names, [odd, 'a\\b.js']);
  assert.equal(first.status, 'invalid');
  // Byte order: 'a\b.js' < 'c:foo' < 'plain' < 'sub/\xe9t\xe9' < 'x:'.
  const ordered = ['a\\b.js', 'c:foo', 'plain', odd, 'x:'];
  assert.deepEqual(first.changes, { added: ordered, modified: [], removed: [] });
  assert.deepEqual(first.listed, ordered);
  assert.ok(Buffer.isBuffer(first.changes.added[3]));
  assert.equal(first.hashes[0], velmor.xxh128(`data of ${odd}`, 'hex'));
  assert.equal(first.hashes[1], velmor.xxh128('data of a\\b.js', 'hex'));

  // The same list again, the byte name absolute and the others as Buffers of UTF-8 (read as strings).
  const again = [under(root, odd), ...names.slice(1).map((n) => Buffer.from(n))];
  assert.deepEqual(await run(root, cacheFile, again), { status: 'ok', changes: { added: [], modified: [], removed: [] }, hashes: [], listed: ordered });

  fs.appendFileSync(under(root, odd), '!');
  fs.unlinkSync(path.join(root, 'a\\b.js'));
  const third = await run(root, cacheFile, names, [odd]);
  assert.deepEqual(third.changes, { added: [], modified: [odd], removed: ['a\\b.js'] });
  assert.equal(third.hashes[0], velmor.xxh128(`data of ${odd}!`, 'hex'));
  // A name the list does not hold is reported as such, byte names too.
  const cache = await FileHashCache.open({ root, file: cacheFile, files: names });
  assert.throws(() => cache.hash(latin1('sub/\xe9t\xe9-not')), { code: 'ERR_VELMOR_UNKNOWN_FILE' });
  cache.close();
});

test('FileHashCache refuses only empty paths, NUL bytes and paths outside the root, naming the whole path', async () => {
  const root = tempDir('velmor-names-refused-');
  const file = path.join(root, '.cache');
  const outside = `${path.dirname(root)}/a-sibling-folder-with-a-rather-long-name/file.js`;
  const rows = [
    ['', /non-empty/],
    ['lib/a\0b.js', /null bytes/],
    [latin1('lib/\xff\0.js'), /null bytes/],
    ['../escape/through/a/long/list/of/folders.js', /under the root/],
    [outside, /under the root/],
    [latin1('../\xff-outside'), /under the root/],
    ['.', /root directory/],
  ];
  for (const [p, reason] of rows) {
    await assert.rejects(FileHashCache.open({ root, file, files: ['ok.js', p] }), (err) => {
      assert.equal(err.code, 'ERR_INVALID_ARG_VALUE', String(p));
      assert.match(err.message, /^FileHashCache\.open: The argument 'files\[1\]' /);
      assert.match(err.message, reason);
      // The whole path, not a shortened one.
      assert.ok(err.message.includes(`'${Buffer.from(p).toString()}'`), err.message);
      assert.deepEqual(err.path, p);
      return true;
    });
  }
  await assert.rejects(FileHashCache.open({ root, file, files: [7] }), { code: 'ERR_INVALID_ARG_TYPE', message: /files\[0\]/ });
  // A refused list is refused before the cache file is touched.
  assert.equal(fs.existsSync(file), false);
});

test('FileHashCache.open checks that a signal is an AbortSignal', async () => {
  const root = tempDir('velmor-names-signal-');
  for (const signal of [{ aborted: false }, null, 'yes']) {
    await assert.rejects(FileHashCache.open({ root, file: path.join(root, 'c'), files: [], signal }), (err) => {
      assert.ok(err instanceof TypeError);
      assert.equal(err.code, 'ERR_INVALID_ARG_TYPE');
      assert.match(err.message, /^FileHashCache\.open: The "signal" argument must be an instance of AbortSignal/);
      return true;
    });
  }
});

test('a new file that cannot be read is added in the run where it appears, with no hash, and stays so', async (t) => {
  // Permissions do not bind root: as root, the runs happen in a child process as the user nobody.
  const asRoot = process.getuid() === 0;
  const as = asRoot ? { uid: 65534, gid: 65534 } : {};
  const reach = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(__dirname, '..'))})`], { ...as, cwd: '/' });
  if (reach.status !== 0) return t.skip('the user nobody cannot load the module from this checkout');
  const root = tempDir('velmor-names-unreadable-');
  fs.chmodSync(root, 0o777);
  const script = `
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const fs = require('fs');
    const [root, step] = process.argv.slice(1);
    (async () => {
      if (step === 'create') {
        fs.writeFileSync(root + '/readable', 'r');
        fs.writeFileSync(root + '/secret', 's');
        fs.chmodSync(root + '/secret', 0);
      }
      if (step === 'open up') fs.chmodSync(root + '/secret', 0o644);
      const cache = await FileHashCache.open({ root, file: root + '/.cache', files: ['readable', 'secret'] });
      const changes = await cache.changes();
      const hash = cache.hash('secret');
      await cache.write();
      process.stdout.write(JSON.stringify({ changes, hash }));
    })();`;
  const step = (name) => {
    const r = spawnSync(process.execPath, ['-e', script, root, name], { ...as, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return JSON.parse(r.stdout);
  };
  const none = { added: [], modified: [], removed: [] };
  assert.deepEqual(step('create'), { changes: { ...none, added: ['readable', 'secret'] }, hash: null });
  assert.deepEqual(step('again'), { changes: none, hash: null });
  assert.deepEqual(step('open up'), { changes: { ...none, modified: ['secret'] }, hash: velmor.xxh128('s', 'hex') });
  return undefined;
});

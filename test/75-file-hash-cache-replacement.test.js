'use strict';
// FileHashCache#write replaces the cache file whole: a write that fails on
// a full disk leaves the old cache as it was and says why (ENOSPC), and a
// cache path that is a symbolic link stays one.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { randomBytes } = require('crypto');

const { tempDir, writeTree } = require('./helpers');
const { FileHashCache } = require('../lib/cache');
const native = require('../lib/native');

function project(count) {
  const root = tempDir('velmor-fhc-replace-');
  const files = {};
  for (let i = 0; i < count; i++) files[`src/f${String(i).padStart(2, '0')}.js`] = `export const v = ${i};\n`;
  writeTree(root, files);
  return { root, files: Object.keys(files) };
}

/** Mounts a tmpfs of `size` at a new folder; null when this process may not mount. */
function smallDisk(size) {
  const dir = tempDir('velmor-small-disk-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'ignore' });
  } catch {
    return null;
  }
  return { dir, unmount: () => execFileSync('umount', [dir], { stdio: 'ignore' }) };
}

const probe = process.getuid && process.getuid() === 0 ? smallDisk('64k') : null;
if (probe) probe.unmount();
const noMount = probe ? false : 'mounting a small tmpfs needs root (and mount permission); the full-disk cases need it';

test('a write that fails on a full disk reports ENOSPC and leaves the old cache whole', { skip: noMount }, async (t) => {
  const disk = smallDisk('256k');
  t.after(disk.unmount);
  const p = project(20);
  const file = path.join(disk.dir, 'hashes');
  const open = () => FileHashCache.open({ file, root: p.root, files: p.files, lockTimeout: 0 });

  const first = await open();
  for (const f of p.files) first.setData(f, Buffer.from(`old ${f}`));
  first.meta = Buffer.from('old meta');
  await first.write();
  const before = fs.readFileSync(file);

  // Two failed writes in a row: one far too big for the disk, one that only
  // just does not fit beside the old cache.
  for (const size of [64 * 1024, Math.ceil((256 * 1024 - before.length) / p.files.length) + 64]) {
    const cache = await open();
    for (const f of p.files) cache.setData(f, randomBytes(size));
    await assert.rejects(cache.write(), (err) => {
      assert.equal(err.code, 'ENOSPC');
      assert.equal(err.errno, -os.constants.errno.ENOSPC);
      assert.equal(err.path, file);
      assert.match(err.message, /^FileHashCache\.write: could not write the cache file/);
      return true;
    });
    assert.equal(cache.locked, false);
    assert.ok(fs.readFileSync(file).equals(before), `${size} bytes a file: the old cache is untouched`);
    assert.deepEqual(fs.readdirSync(disk.dir), ['hashes'], 'nothing is left beside it');
  }

  const again = await open();
  assert.equal(again.status, 'ok');
  for (const f of p.files) assert.equal(again.getData(f).toString(), `old ${f}`);
  assert.equal(again.meta.toString(), 'old meta');
  // A write that fits goes through.
  again.setData(p.files[0], Buffer.from('new'));
  await again.write();
  const last = await open();
  assert.equal(last.getData(p.files[0]).toString(), 'new');
  last.close();
});

test('a cache path that is a symbolic link stays a link: the file it leads to is replaced', async () => {
  const p = project(3);
  const store = tempDir('velmor-fhc-store-');
  const target = path.join(store, 'real-cache');
  const links = tempDir('velmor-fhc-links-');
  const rows = [
    { name: 'absolute link', link: path.join(links, 'abs'), to: target },
    { name: 'relative link', link: path.join(links, 'rel'), to: path.relative(links, target) },
    { name: 'link to a link', link: path.join(links, 'chain'), to: path.join(links, 'abs') },
  ];
  let round = 0;
  for (const row of rows) {
    if (!fs.existsSync(row.link)) fs.symlinkSync(row.to, row.link);
    for (let i = 0; i < 2; i++, round++) {
      const cache = await FileHashCache.open({ file: row.link, root: p.root, files: p.files, lockTimeout: 0 });
      cache.meta = Buffer.from(`round ${round}`);
      await cache.write();
      assert.equal(fs.lstatSync(row.link).isSymbolicLink(), true, row.name);
      assert.equal(fs.readlinkSync(row.link), row.to, row.name);
      assert.equal(native.cacheIsLocked(target), false);
      const back = await FileHashCache.open({ file: target, root: p.root, files: p.files, lockTimeout: 0 });
      assert.equal(back.status, 'ok', row.name);
      assert.equal(back.meta.toString(), `round ${round}`, row.name);
      back.close();
    }
  }
  assert.deepEqual(fs.readdirSync(store), ['real-cache']);
  assert.deepEqual(fs.readdirSync(links).sort(), ['abs', 'chain', 'rel']);
});

test('a cache file removed or replaced behind the lock holder is left alone: write() fails with the reason', async () => {
  const rows = [
    { name: 'removed', change: (file) => fs.unlinkSync(file), code: 'ENOENT', left: null },
    { name: 'replaced', change: (file) => { fs.writeFileSync(`${file}.other`, 'someone else'); fs.renameSync(`${file}.other`, file); }, code: 'ESTALE', left: 'someone else' },
  ];
  for (const row of rows) {
    const p = project(2);
    const file = path.join(tempDir('velmor-fhc-behind-'), 'hashes');
    const cache = await FileHashCache.open({ file, root: p.root, files: p.files, lockTimeout: 0 });
    row.change(file);
    await assert.rejects(cache.write(), { code: row.code, errno: -os.constants.errno[row.code], path: file });
    assert.equal(cache.locked, false);
    assert.equal(fs.existsSync(file) ? fs.readFileSync(file, 'latin1') : null, row.left, row.name);
    assert.deepEqual(fs.readdirSync(path.dirname(file)), row.left === null ? [] : ['hashes'], row.name);
  }
});

'use strict';
// FileHashCache shared by real processes: two writers storing per-file data
// in turns lose nothing and keep no lock; a writer killed mid-write leaves
// the last cache it wrote whole.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const { velmor, tempDir, writeTree } = require('./helpers');
const { FileHashCache } = require('../lib/cache');

const cacheModule = path.join(__dirname, '..', 'lib', 'cache');

function run(script, args) {
  const child = spawn(process.execPath, ['-e', script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out, err })));
  return { child, exited };
}

function tree(count) {
  const root = tempDir('velmor-fhc-procs-');
  const files = {};
  for (let i = 0; i < count; i++) files[`src/f${String(i).padStart(3, '0')}.js`] = `export const v = ${i};\n`;
  writeTree(root, files);
  return { root, file: path.join(root, 'cache', 'hashes'), paths: Object.keys(files) };
}

// A worker: per round, open, check what it reads, store `${me}:${round}` for
// its own files (those whose index % 2 is me), write. It checks that its own
// files still hold its last round, and that the other worker's values only
// ever move forward.
const workerScript = `
  const { FileHashCache } = require(${JSON.stringify(cacheModule)});
  const [root, file, me, rounds, count] = process.argv.slice(1);
  const paths = Array.from({ length: +count }, (_, i) => 'src/f' + String(i).padStart(3, '0') + '.js');
  (async () => {
    let seenOther = -1;
    for (let round = 0; round < +rounds; round++) {
      const cache = await FileHashCache.open({ file, root, files: paths, lockTimeout: 20000 });
      let other = null;
      paths.forEach((p, i) => {
        const d = cache.getData(p);
        const text = d && d.toString();
        if (i % 2 === +me) {
          const want = round === 0 ? null : me + ':' + (round - 1);
          if (text !== want && !(round === 0)) throw new Error('own data of ' + p + ' is ' + text + ', wanted ' + want);
        } else if (text !== null) {
          const [who, r] = text.split(':');
          if (who === me) throw new Error('foreign data of ' + p + ': ' + text);
          if (other === null) other = +r;
          else if (other !== +r) throw new Error('torn data: ' + p + ' holds round ' + r + ', others ' + other);
        }
      });
      if (other !== null) {
        if (other < seenOther) throw new Error('data went back from ' + seenOther + ' to ' + other);
        seenOther = other;
      }
      paths.forEach((p, i) => { if (i % 2 === +me) cache.setData(p, Buffer.from(me + ':' + round)); });
      cache.meta = Buffer.from(me + ':' + round);
      await cache.write();
    }
    console.log('done');
  })().catch((e) => { console.error(e.stack || e); process.exit(1); });`;

test('two processes sharing one cache keep every write whole and hold no lock afterwards', async () => {
  const t = tree(300);
  const rounds = 25;
  const workers = [0, 1].map((me) => run(workerScript, [t.root, t.file, String(me), String(rounds), '300']));
  const results = await Promise.all(workers.map((w) => w.exited));
  for (const r of results) assert.deepEqual({ code: r.code, out: r.out.trim(), err: r.err }, { code: 0, out: 'done', err: '' });
  assert.equal(velmor.cacheIsLocked(t.file), false);
  const cache = await FileHashCache.open({ file: t.file, root: t.root, files: t.paths, lockTimeout: 0 });
  assert.equal(cache.status, 'ok');
  t.paths.forEach((p, i) => assert.equal(cache.getData(p).toString(), `${i % 2}:${rounds - 1}`, p));
  assert.match(cache.meta.toString(), new RegExp(`^[01]:${rounds - 1}$`));
  cache.close();
});

// Writes large, incompressible per-file data over and over until killed,
// so that a good share of its time goes into writing the file.
const writerScript = `
  const { FileHashCache } = require(${JSON.stringify(cacheModule)});
  const { randomBytes } = require('crypto');
  const [root, file, count] = process.argv.slice(1);
  const paths = Array.from({ length: +count }, (_, i) => 'src/f' + String(i).padStart(3, '0') + '.js');
  (async () => {
    for (let round = 0; ; round++) {
      const cache = await FileHashCache.open({ file, root, files: paths, lockTimeout: -1 >>> 1 });
      for (const p of paths) cache.setData(p, Buffer.concat([Buffer.from(p + ':' + round + ';'), randomBytes(4000)]));
      await cache.write();
      if (round === 0) console.log('first');
    }
  })().catch((e) => { console.error(e.stack || e); process.exit(1); });`;

test('a process killed at any point of its writes leaves the last whole cache, never a torn one', { timeout: 300000 }, async () => {
  const t = tree(400);
  // Rounds killed at spread-out points of the writer's open, set and write
  // cycle (each write is about 1.6 MB of incompressible data).
  const delays = Array.from({ length: 30 }, (_, i) => (i * 7) % 61);
  for (const delay of delays) {
    const w = run(writerScript, [t.root, t.file, '400']);
    await new Promise((resolve) => w.child.stdout.once('data', resolve));
    await new Promise((resolve) => setTimeout(resolve, delay));
    w.child.kill('SIGKILL');
    const r = await w.exited;
    assert.equal(r.signal, 'SIGKILL', r.err);
    const cache = await FileHashCache.open({ file: t.file, root: t.root, files: t.paths, lockTimeout: 0 });
    assert.equal(cache.status, 'ok', `killed after ${delay} ms`);
    assert.deepEqual(await cache.changes(), { added: [], modified: [], removed: [] });
    // Every file's data comes from one and the same whole write.
    const rounds = new Set(t.paths.map((p) => {
      const m = /^([^:]+):(\d+);/.exec(cache.getData(p).subarray(0, 40).toString('latin1'));
      assert.ok(m && m[1] === p, `${p} after ${delay} ms`);
      return m[2];
    }));
    assert.equal(rounds.size, 1, `after ${delay} ms the data comes from writes ${[...rounds]}`);
    cache.close();
  }
  // What a killed writer left beside the cache goes with the next write.
  await (await FileHashCache.open({ file: t.file, root: t.root, files: t.paths, lockTimeout: 0 })).write();
  assert.deepEqual(fs.readdirSync(path.dirname(t.file)), [path.basename(t.file)]);
});

test('a write cut short over an older cache of the same size is never read as a whole cache', async () => {
  // What a write leaves when it stops part way: the new bytes up to some
  // offset, the old file's bytes after it. Incompressible data keeps both
  // files the same size with the same block structure.
  const t = tree(60);
  const { createHash } = require('crypto');
  const dataOf = (tag, p) => createHash('sha256').update(tag + p).digest();
  const files = [];
  for (const tag of ['old', 'new']) {
    const cache = await FileHashCache.open({ file: t.file, root: t.root, files: t.paths });
    for (const p of t.paths) cache.setData(p, dataOf(tag, p));
    await cache.write();
    files.push(fs.readFileSync(t.file));
  }
  const [older, newer] = files;
  assert.equal(older.length, newer.length);
  for (let cut = 1; cut < older.length; cut += 5) {
    fs.writeFileSync(t.file, Buffer.concat([newer.subarray(0, cut), older.subarray(cut)]));
    const cache = await FileHashCache.open({ file: t.file, root: t.root, files: t.paths });
    if (cache.status === 'invalid') {
      assert.equal(cache.getData(t.paths[0]), null);
    } else {
      // Only a cut inside bytes that both files share can leave a whole cache.
      const tag = cache.getData(t.paths[0]).equals(dataOf('new', t.paths[0])) ? 'new' : 'old';
      for (const p of t.paths) assert.ok(cache.getData(p).equals(dataOf(tag, p)), `cut at ${cut}: ${p}`);
    }
    cache.close();
  }
});

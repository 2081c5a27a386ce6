'use strict';
// FileHashCache against an independent oracle: random edits between runs
// (create, same-size rewrite, append, touch, delete, rename, replacement by a
// new inode, chmod, listing and unlisting), and after each one the reported
// changes, hashes and per-file data must equal what reading and hashing
// every file says, measured against the state of the last write.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');

const { velmor, tempDir, pseudoRandom } = require('./helpers');
const { FileHashCache } = require('../lib/cache');
const { readCacheFile } = require('./cache-write-fixtures');

/** xxh128 of a file in canonical hex, or null when it is missing. */
function oracleHash(file) {
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch {
    return null;
  }
  const out = Buffer.alloc(16);
  velmor.digestBufferTo(bytes, out, 0);
  return out.toString('hex');
}

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const kNames = Array.from({ length: 14 }, (_, i) => `${i % 3 === 0 ? 'lib/' : i % 3 === 1 ? 'src/deep/' : ''}n${i}.txt`);

function runProperty({ seed, rounds, minSize, maxSize }) {
  return async () => {
    const rand = mulberry32(seed);
    const pick = (xs) => xs[Math.floor(rand() * xs.length)];
    const root = tempDir('velmor-fhc-prop-');
    const cacheFile = path.join(root, '.cache', 'hashes');
    const full = (rel) => path.join(root, rel);
    const bytesOf = (size) => pseudoRandom(size, (rand() * 4294967296) >>> 0 || 1);
    const sizeOf = () => minSize + Math.floor(rand() * (maxSize - minSize));
    const exists = (rel) => fs.existsSync(full(rel));
    const write = (rel, bytes) => {
      fs.mkdirSync(path.dirname(full(rel)), { recursive: true });
      fs.writeFileSync(full(rel), bytes);
    };
    for (const rel of kNames.slice(0, 8)) write(rel, bytesOf(sizeOf()));

    const edits = {
      create: () => { const rel = pick(kNames.filter((p) => !exists(p))); if (rel) write(rel, bytesOf(sizeOf())); },
      sameSize: () => {
        const rel = pick(kNames.filter(exists));
        if (!rel) return;
        const old = fs.readFileSync(full(rel));
        const next = bytesOf(old.length);
        if (next.equals(old)) next[0] ^= 1;
        const st = fs.statSync(full(rel));
        fs.writeFileSync(full(rel), next);
        // Same size and the old times: only the content (and ctime) differ.
        fs.utimesSync(full(rel), st.atime, st.mtime);
      },
      append: () => { const rel = pick(kNames.filter(exists)); if (rel) fs.appendFileSync(full(rel), bytesOf(1 + Math.floor(rand() * 64))); },
      touchPast: () => { const rel = pick(kNames.filter(exists)); if (rel) { const t = new Date(Date.now() - 3600e3 * (1 + rand())); fs.utimesSync(full(rel), t, t); } },
      touchNow: () => { const rel = pick(kNames.filter(exists)); if (rel) { const t = new Date(); fs.utimesSync(full(rel), t, t); } },
      remove: () => { const rel = pick(kNames.filter(exists)); if (rel) fs.unlinkSync(full(rel)); },
      rename: () => {
        const from = pick(kNames.filter(exists));
        const to = pick(kNames.filter((p) => !exists(p)));
        if (from && to) { fs.mkdirSync(path.dirname(full(to)), { recursive: true }); fs.renameSync(full(from), full(to)); }
      },
      replaceInode: () => {
        const rel = pick(kNames.filter(exists));
        if (!rel) return;
        const st = fs.statSync(full(rel));
        const copy = Buffer.from(fs.readFileSync(full(rel)));
        if (rand() < 0.5) copy[copy.length >> 1] ^= 0x55;
        fs.writeFileSync(full(rel) + '.tmp', copy);
        fs.utimesSync(full(rel) + '.tmp', st.atime, st.mtime);
        fs.renameSync(full(rel) + '.tmp', full(rel));
      },
      chmod: () => { const rel = pick(kNames.filter(exists)); if (rel) fs.chmodSync(full(rel), rand() < 0.5 ? 0o600 : 0o644); },
    };
    const editNames = Object.keys(edits);

    // The oracle's record of the last write: path -> hash of the listed
    // files that existed when that run opened the cache.
    let recorded = new Map();
    for (let round = 0; round < rounds; round++) {
      if (round > 0) {
        const count = 1 + Math.floor(rand() * 4);
        for (let k = 0; k < count; k++) edits[pick(editNames)]();
      }
      // The list: every existing file, sometimes minus one, plus a missing
      // name now and then.
      let listed = kNames.filter(exists);
      if (rand() < 0.25 && listed.length) listed = listed.filter((p) => p !== pick(listed));
      if (rand() < 0.25) { const gone = pick(kNames.filter((p) => !exists(p))); if (gone) listed.push(gone); }
      const current = new Map();
      for (const rel of listed) { const h = oracleHash(full(rel)); if (h !== null) current.set(rel, h); }

      const expected = { added: [], modified: [], removed: [] };
      for (const [rel, h] of current) {
        if (!recorded.has(rel)) expected.added.push(rel);
        else if (recorded.get(rel) !== h) expected.modified.push(rel);
      }
      for (const rel of recorded.keys()) if (!current.has(rel)) expected.removed.push(rel);
      for (const k of Object.keys(expected)) expected[k].sort();

      const cache = await FileHashCache.open({ file: cacheFile, root, files: [...listed].reverse(), version: 3, fingerprint: 'property' });
      const what = `seed ${seed} round ${round}`;
      assert.deepEqual(await cache.changes(), expected, what);
      for (const rel of listed) {
        assert.equal(cache.hash(rel), current.get(rel) ?? null, `${what}: hash of ${rel}`);
        const data = cache.getData(rel);
        // Data stored last time is the hash then; it survives only unchanged content.
        const unchanged = current.has(rel) && recorded.get(rel) === current.get(rel);
        assert.equal(data && data.toString(), unchanged ? recorded.get(rel) : null, `${what}: data of ${rel}`);
        if (current.has(rel)) cache.setData(rel, Buffer.from(current.get(rel)));
      }
      const anyChange = expected.added.length + expected.modified.length + expected.removed.length > 0;
      if (round === 0) assert.equal(cache.status, 'invalid');
      else if (anyChange) assert.equal(cache.status, 'stale', what);
      else assert.ok(['ok', 'statRefreshed', 'stale'].includes(cache.status), `${what}: ${cache.status}`);
      // Now and then a run looks without recording: the next run must
      // report the same changes again.
      if (round > 0 && rand() < 0.2) {
        cache.close();
      } else {
        await cache.write();
        recorded = current;
      }
    }
  };
}

test('changes, hashes and per-file data match the oracle over random edits', async (t) => {
  const cases = [
    { name: 'small files', seed: 7, rounds: 40, minSize: 0, maxSize: 600 },
    { name: 'small files, other seed', seed: 1234, rounds: 40, minSize: 1, maxSize: 64 },
    { name: 'files above 128 KiB', seed: 99, rounds: 16, minSize: 131073, maxSize: 300000 },
  ];
  for (const c of cases) await t.test(c.name, runProperty(c));
});

test('every change is found when several files change and the first listed one is among them', async () => {
  // The native examination stops at the first changed file; the layer must
  // still report the others, also on the run after.
  const root = tempDir('velmor-fhc-first-');
  const files = Array.from({ length: 200 }, (_, i) => `f${String(i).padStart(3, '0')}.txt`);
  const past = new Date(Date.now() - 3600e3);
  for (const f of files) { fs.writeFileSync(path.join(root, f), `content of ${f}`); fs.utimesSync(path.join(root, f), past, past); }
  const file = path.join(root, 'cache');
  let cache = await FileHashCache.open({ file, root, files });
  await cache.write();
  const edited = ['f000.txt', 'f001.txt', 'f050.txt', 'f199.txt'];
  for (const f of edited) fs.writeFileSync(path.join(root, f), `CONTENT OF ${f}`);
  cache = await FileHashCache.open({ file, root, files });
  assert.deepEqual(await cache.changes(), { added: [], modified: edited, removed: [] });
  await cache.write();
  cache = await FileHashCache.open({ file, root, files });
  assert.deepEqual(await cache.changes(), { added: [], modified: [], removed: [] });
  cache.close();
});

test('a same-size rewrite in the same timestamp tick as the recorded hash is still found', async (t) => {
  // The rewrite keeps size, inode, mtime (restored) and, within one tick of
  // the file system clock, ctime: only reading the file again can tell.
  const root = tempDir('velmor-fhc-racy-');
  const file = path.join(root, 'cache');
  const rel = 'racy.txt';
  const full = path.join(root, rel);
  for (let attempt = 0; attempt < 200; attempt++) {
    fs.writeFileSync(full, `version A ${attempt}`);
    let cache = await FileHashCache.open({ file, root, files: [rel] });
    await cache.write();
    const before = fs.statSync(full, { bigint: true });
    fs.writeFileSync(full, `version B ${attempt}`);
    fs.utimesSync(full, before.atime, before.mtime);
    const after = fs.statSync(full, { bigint: true });
    cache = await FileHashCache.open({ file, root, files: [rel] });
    const changes = await cache.changes();
    cache.close();
    if (after.ctimeNs === before.ctimeNs && after.mtimeNs === before.mtimeNs) {
      assert.deepEqual(changes, { added: [], modified: [rel], removed: [] });
      return;
    }
    assert.deepEqual(changes.modified, [rel]);
  }
  t.skip('the file system clock never kept ctime over a rewrite here');
});

test('entries of files changed just before the run are recorded so that the next run reads them again', async () => {
  // A file changed within 100 ms of a run (2 s where timestamps are whole
  // seconds) is recorded with a change time of 0, which no file has, so the
  // next run's stat differs and the file is read; once the change is older
  // its real stat is recorded. The mark is no change of the file: the status
  // stays 'ok'.
  const root = tempDir('velmor-fhc-racy-');
  const file = path.join(root, 'cache');
  fs.writeFileSync(path.join(root, 'a.txt'), 'a');
  const { ctimeNs: ctime, mtimeNs: mtime } = fs.statSync(path.join(root, 'a.txt'), { bigint: true });
  const coarse = ctime % 1000000000n === 0n && mtime % 1000000000n === 0n;
  const runs = [];
  const run = async () => {
    const cache = await FileHashCache.open({ file, root, files: ['a.txt'] });
    const changes = await cache.changes();
    await cache.write();
    runs.push({ status: cache.status, added: changes.added, recordedCtime: readCacheFile(file).parsed.entries[0].ctimeNs });
  };
  await run();
  await run();
  await new Promise((resolve) => setTimeout(resolve, coarse ? 2100 : 150));
  await run();
  await run();
  assert.deepEqual(runs, [
    { status: 'invalid', added: ['a.txt'], recordedCtime: 0n },
    { status: 'ok', added: [], recordedCtime: 0n },
    { status: 'ok', added: [], recordedCtime: ctime },
    { status: 'ok', added: [], recordedCtime: ctime },
  ]);
});

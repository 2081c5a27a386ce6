'use strict';
// FileHashCache on a 10,000-file tree, as a linter uses it on its second
// run: open, changes, the stored data of every unchanged file (new data for
// the changed ones), write. Side by side in one run with
//   file-entry-cache, default mode (mtime and size) and checksum mode,
//   a hand-written JSON cache (stat every file, compare mtime and size),
//   the raw native calls doing the same work (cacheOpen, cacheWrite).
// Two cases: nothing changed, and 100 files edited before each run. Each
// contender runs in its own child process, so its peak RSS is its own.
// Figures are the best of three passes of the median of several rounds.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const tree = require('./tree');

const ROUNDS = Number(process.env.BENCH_ROUNDS) || 9;
const PASSES = Number(process.env.BENCH_PASSES) || 3;
const FILES = 10000;
const EDITED = 100;
const dataDir = path.join(__dirname, 'data', 'file-hash-cache');
const treeDir = path.join(dataDir, 'tree');

const treePaths = () => tree.treePaths(FILES, 'js');
const makeTree = () => tree.makeTree(treeDir, FILES, 'js');

const resultOf = (rel) => Buffer.from(JSON.stringify({ file: rel, messages: [], errorCount: 0, warningCount: 0 }));

/** One linter-style run per contender; each returns the number of files it linted. */
const contenders = {
  async velmor(ctx) {
    const { FileHashCache } = require('../lib/cache');
    const cache = await FileHashCache.open({ file: ctx.cacheFile, root: treeDir, files: ctx.paths, version: 1, fingerprint: 'lint config' });
    const { added, modified } = await cache.changes();
    const changed = new Set([...added, ...modified]);
    let linted = 0;
    for (const rel of ctx.paths) {
      if (!changed.has(rel) && cache.getData(rel) !== null) continue;
      cache.setData(rel, resultOf(rel));
      linted++;
    }
    await cache.write();
    return linted;
  },

  async raw(ctx) {
    // The native calls for the same work: open (which examines the files),
    // data items read out of the image, write with them.
    const velmor = require('../lib/native');
    const s = new Uint8Array(97 + ctx.cachePathBytes.length);
    const v = new DataView(s.buffer);
    v.setUint32(16, 1, true);
    v.setInt32(20, -1, true);
    v.setInt32(28, -1, true);
    v.setUint32(84, ctx.paths.length, true);
    ctx.cachePathBytes.copy(Buffer.from(s.buffer), 96);
    const image = await velmor.cacheOpen(s, ctx.list, ctx.root);
    const n = image.readUInt32LE(8);
    const cc = image.readUInt32LE(12);
    const uc = image.readUInt32LE(72);
    const O = 80 + 4 * uc + image.readUInt32LE(76);
    const items = new Array(ctx.paths.length);
    let linted = 0;
    const ok = cc === n && n === ctx.paths.length;
    const dataAt = O + 52 * n + 4 * cc + image.readUInt32LE(64);
    let prev = 0;
    for (let i = 0; i < ctx.paths.length; i++) {
      const end = ok ? image.readUInt32LE(O + 48 * n + 4 * i) : 0;
      const flags = ok ? image[O + 48 * i + 7] >> 5 : 0;
      // verified (bit 62 alone): unchanged, its data stands.
      if (ok && flags === 2 && end > prev) items[i] = image.subarray(dataAt + prev, dataAt + end);
      else { items[i] = resultOf(ctx.paths[i]); linted++; }
      prev = end;
    }
    if ((await velmor.cacheWrite(s, image, ctx.list, ctx.root, items, [])) !== 0) throw new Error('cacheWrite failed');
    return linted;
  },

  async fecDefault(ctx) {
    return fecRun(ctx, false);
  },

  async fecChecksum(ctx) {
    return fecRun(ctx, true);
  },

  async hand(ctx) {
    let old = {};
    try {
      old = JSON.parse(fs.readFileSync(ctx.cacheFile, 'utf8')).files;
    } catch {}
    const files = {};
    let linted = 0;
    for (const rel of ctx.paths) {
      const st = fs.statSync(path.join(treeDir, rel));
      const prev = old[rel];
      if (prev && prev.mtimeMs === st.mtimeMs && prev.size === st.size) {
        files[rel] = prev;
      } else {
        files[rel] = { mtimeMs: st.mtimeMs, size: st.size, result: resultOf(rel).toString() };
        linted++;
      }
    }
    fs.writeFileSync(ctx.cacheFile, JSON.stringify({ version: 1, files }));
    return linted;
  },
};

function fecRun(ctx, checksum) {
  const fileEntryCache = require('file-entry-cache');
  const cache = fileEntryCache.create(path.basename(ctx.cacheFile), path.dirname(ctx.cacheFile), checksum);
  let linted = 0;
  for (const abs of ctx.absolute) {
    const d = cache.getFileDescriptor(abs);
    if (!d.changed && d.meta.data) continue;
    d.meta.data = resultOf(abs).toString();
    linted++;
  }
  cache.reconcile();
  return linted;
}

/** Child: runs one contender in one case; prints { ms, peakRssMB, linted }. */
async function child(name, scenario) {
  const paths = treePaths();
  const cacheDir = path.join(dataDir, 'caches', `${name}-${scenario}`);
  fs.rmSync(cacheDir, { recursive: true, force: true });
  fs.mkdirSync(cacheDir, { recursive: true });
  const ctx = {
    paths,
    absolute: paths.map((p) => path.join(treeDir, p)),
    cacheFile: path.join(cacheDir, 'cache'),
    list: Buffer.from(paths.join('\0') + '\0'),
    root: Buffer.from(treeDir + '\0'),
  };
  ctx.cachePathBytes = Buffer.from(ctx.cacheFile);
  const run = contenders[name];
  await run(ctx); // first run: builds the cache
  await run(ctx); // and one unmeasured second run
  const times = [];
  let linted = 0;
  for (let r = 0; r < ROUNDS; r++) {
    if (scenario === 'edited') {
      for (let k = 0; k < EDITED; k++) {
        const rel = paths[(r * 7919 + k * 101) % paths.length];
        const full = path.join(treeDir, rel);
        const bytes = fs.readFileSync(full);
        bytes[0] ^= 0xff;
        fs.writeFileSync(full, bytes);
      }
    }
    const t0 = process.hrtime.bigint();
    linted = await run(ctx);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({ ms: times[times.length >> 1], peakRssMB: process.resourceUsage().maxRSS / 1024, linted }));
}

function measure(name, scenario) {
  const out = execFileSync(process.execPath, [__filename, '--child', name, scenario], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out);
}

function main() {
  makeTree();
  const { record } = require('./report');
  const fmt = (r) => `${r.ms.toFixed(2).padStart(8)} ms  ${r.peakRssMB.toFixed(0).padStart(4)} MB peak`;
  const ratio = (a, b) => `${(b.ms / a.ms).toFixed(1)}x`;
  console.log(`${FILES} files, best of ${PASSES} passes of the median of ${ROUNDS} second runs (open, changes, data, write)`);
  for (const scenario of ['unchanged', 'edited']) {
    const names = scenario === 'unchanged' ? ['velmor', 'raw', 'hand', 'fecDefault', 'fecChecksum'] : ['velmor', 'raw', 'fecDefault'];
    // Contenders take turns over several passes, and each keeps its best
    // median, so that a burst of load on the machine hits them alike.
    const r = {};
    for (let pass = 0; pass < PASSES; pass++) {
      for (const name of names) {
        const m = measure(name, scenario);
        if (!r[name] || m.ms < r[name].ms) r[name] = { ...m, peakRssMB: Math.max(m.peakRssMB, r[name] ? r[name].peakRssMB : 0) };
      }
    }
    console.log(`\n${scenario === 'unchanged' ? 'nothing changed' : `${EDITED} files edited before each run`}:`);
    const labels = { velmor: 'FileHashCache', raw: 'raw native calls', hand: 'hand-written JSON', fecDefault: 'file-entry-cache', fecChecksum: 'file-entry-cache checksum' };
    for (const name of names) console.log(`  ${labels[name].padEnd(26)} ${fmt(r[name])}  (${r[name].linted} linted)`);
    console.log(`  FileHashCache vs file-entry-cache ${ratio(r.velmor, r.fecDefault)}` +
      (r.fecChecksum ? `, vs its checksum mode ${ratio(r.velmor, r.fecChecksum)}` : '') +
      (r.hand ? `, vs hand-written ${ratio(r.velmor, r.hand)}` : '') +
      `; layer over raw calls: +${((r.velmor.ms / r.raw.ms - 1) * 100).toFixed(0)}%`);
    const row = (id, label, peer, peerName) => record({
      id, label, velmor: r.velmor.ms, unit: 'ms', peer: peer.ms, peerName, higherIsBetter: false,
      velmorPeakRssMB: r.velmor.peakRssMB, peerPeakRssMB: peer.peakRssMB,
    });
    if (scenario === 'unchanged') {
      row('cache.fhc.secondRun.fileEntryCache', 'FileHashCache second run, 10k files', r.fecDefault, 'file-entry-cache');
      row('cache.fhc.secondRun.fileEntryCacheChecksum', 'FileHashCache second run, 10k files', r.fecChecksum, 'file-entry-cache (checksum)');
      row('cache.fhc.secondRun.handJson', 'FileHashCache second run, 10k files', r.hand, 'hand-written JSON cache');
      row('cache.fhc.secondRun.rawNative', 'FileHashCache second run over raw cacheOpen + cacheWrite', r.raw, 'raw native calls');
    } else {
      row('cache.fhc.edited100.fileEntryCache', 'FileHashCache run after 100 edits, 10k files', r.fecDefault, 'file-entry-cache');
    }
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3], process.argv[4]).catch((err) => {
    console.error(err);
    process.exit(1);
  });
} else {
  main();
}

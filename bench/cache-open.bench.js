'use strict';
// cacheOpen of an unchanged 10,000-entry cache (files in the page cache),
// milliseconds per open, beside file-entry-cache (default and checksum mode:
// load, check every file, reconcile) and a hand-written cache that loads a
// JSON file of the same entries and stats every file.
//
// The cache file is written in the module's format by the JavaScript writer
// of the test fixtures, with true stat fields and content hashes.
const fs = require('fs');
const path = require('path');
const { xxh3 } = require('@node-rs/xxhash');
const fileEntryCache = require('file-entry-cache');
const velmor = require('../lib/native');
const fx = require('../test/cache-fixtures');
const { record, pick } = require('./report');

const FILES = 10000;
const dataDir = path.join(__dirname, 'data', 'cache-open');
const projectDir = path.join(dataDir, 'project');
const names = [];
for (let d = 0; d < 100; d++) {
  for (let f = 0; f < FILES / 100; f++) names.push(`pkg-${String(d).padStart(3, '0')}/src/module-${String(f).padStart(3, '0')}.js`);
}
names.sort();

function setUp() {
  fs.rmSync(dataDir, { recursive: true, force: true });
  for (const [i, name] of names.entries()) {
    const file = path.join(projectDir, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, `// ${name}\nexport const value${i} = ${i};\n`.repeat(1 + (i % 20)));
  }
  const mask64 = (1n << 64n) - 1n;
  const entries = names.map((name) => {
    const file = path.join(projectDir, name);
    const h = xxh3.xxh128(fs.readFileSync(file));
    return fx.entryOf(file, { low: h & mask64, high: h >> 64n });
  });
  const cachePath = path.join(dataDir, 'velmor.cache');
  fx.writeCache(cachePath, { paths: names, entries, version: 1 });

  const json = {};
  for (const [i, name] of names.entries()) {
    const st = fs.statSync(path.join(projectDir, name));
    json[name] = { size: st.size, mtimeMs: st.mtimeMs, ino: st.ino, hash: entries[i].hash.low.toString(16) };
  }
  fs.writeFileSync(path.join(dataDir, 'hand.json'), JSON.stringify(json));
  return cachePath;
}

async function timeIt(label, runs, fn) {
  for (let i = 0; i < 3; i++) await fn();
  const t = process.hrtime.bigint();
  for (let i = 0; i < runs; i++) await fn();
  const ms = Number(process.hrtime.bigint() - t) / 1e6 / runs;
  return { label, ms };
}

async function main() {
  const cachePath = setUp();
  const list = Buffer.concat(names.map((n) => Buffer.from(n + '\0')));
  const rootArg = Buffer.from(projectDir + '\0');
  const absolute = names.map((n) => path.join(projectDir, n));

  const velmorOpen = (known) => {
    const s = fx.makeState({ cachePath, version: 1, fileCount: FILES });
    if (known) velmor.cacheFileStatGet(s);
    return async () => {
      await velmor.cacheOpen(s, list, rootArg);
      if (fx.state.status(s) !== fx.STATUS.ok) throw new Error(`cacheOpen status ${fx.state.status(s)}`);
      velmor.cacheClose(s);
    };
  };

  const fecDir = path.join(dataDir, 'fec');
  const fecRun = (checksum) => () => {
    const cache = fileEntryCache.create(checksum ? 'sum' : 'default', fecDir, checksum);
    let changed = 0;
    for (const file of absolute) if (cache.getFileDescriptor(file).changed) changed++;
    cache.reconcile();
    return changed;
  };
  // First runs record every file; the measured ones find nothing changed.
  fecRun(false)();
  fecRun(true)();
  if (fecRun(false)() !== 0 || fecRun(true)() !== 0) throw new Error('file-entry-cache sees changes');

  const jsonPath = path.join(dataDir, 'hand.json');
  const handRun = () => {
    const cache = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
    let changed = 0;
    for (const name of names) {
      const e = cache[name];
      const st = fs.statSync(path.join(projectDir, name), { throwIfNoEntry: false });
      if (!st || st.size !== e.size || st.mtimeMs !== e.mtimeMs || st.ino !== e.ino) changed++;
    }
    if (changed) throw new Error('hand-written cache sees changes');
  };

  const results = [
    await timeIt('velmor cacheOpen, stale fileStatHash (path check)', pick(40, 10), velmorOpen(false)),
    await timeIt('velmor cacheOpen, current fileStatHash', pick(40, 10), velmorOpen(true)),
    await timeIt('hand-written JSON cache + statSync', pick(10, 3), handRun),
    await timeIt('file-entry-cache default (mtime + size)', pick(5, 2), fecRun(false)),
    await timeIt('file-entry-cache checksum mode', pick(3, 1), fecRun(true)),
  ];
  const base = results[0].ms;
  console.log(`${FILES} entries, unchanged, files in the page cache; ms per open (lower is better)`);
  for (const r of results) {
    console.log(`${r.label.padEnd(52)} ${r.ms.toFixed(3).padStart(9)} ms   ${(r.ms / base).toFixed(1).padStart(7)}x`);
  }
  const current = results[1].ms;
  const fec = results[3].ms;
  const hand = results[2].ms;
  console.log(`\nfile-entry-cache default / velmor: ${(fec / base).toFixed(1)}x (stale hash), ${(fec / current).toFixed(1)}x (current hash); target >= 40x`);
  console.log(`hand-written JSON / velmor:        ${(hand / base).toFixed(1)}x (stale hash), ${(hand / current).toFixed(1)}x (current hash); target >= 6x`);
  // The table takes the slower of the two opens (the stale hash checks
  // every path), against the faster and then the better-known peer.
  const note = `${FILES} entries, unchanged`;
  record({ id: 'cache.open', label: 'cacheOpen', velmor: base, unit: 'ms', peer: hand, peerName: 'JSON + statSync', higherIsBetter: false, note });
  record({ id: 'cache.open.fileEntryCache', label: 'cacheOpen', velmor: base, unit: 'ms', peer: fec, peerName: 'file-entry-cache', higherIsBetter: false, note });
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

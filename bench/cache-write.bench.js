'use strict';
// Cache writes on a 10,000-file tree, side by side with file-entry-cache in
// checksum mode and a hand-written cache (fs.readFileSync, @node-rs/xxhash,
// JSON):
//   new cache        cacheWriteNew (hashes every file) | hand-written build | file-entry-cache create
//   unchanged write  cacheWrite of a verified image    | hand-written JSON write | file-entry-cache reconcile
// Figures are medians of several rounds measured in this one run.
const fs = require('fs');
const path = require('path');

const velmor = require('../lib/native');
const tree = require('./tree');
const { xxh3 } = require('@node-rs/xxhash');
const fileEntryCache = require('file-entry-cache');
const { record, pick } = require('./report');

const ROUNDS = Number(process.env.BENCH_ROUNDS) || pick(7, 3);
const FILES = 10000;
const dataDir = path.join(__dirname, 'data', 'cache-write');
const treeDir = path.join(dataDir, 'tree');

const makeTree = () => tree.makeTree(treeDir, FILES, 'txt');

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[s.length >> 1];
}

async function timeIt(fn, rounds = ROUNDS) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    await fn(i);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

/** Median time of `measured(setup())`, leaving `setup` off the clock. */
async function timeSplit(setup, measured, rounds = ROUNDS) {
  const times = [];
  for (let i = 0; i < rounds; i++) {
    const input = await setup();
    const t0 = process.hrtime.bigint();
    await measured(input);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return median(times);
}

function stateFor(cachePath, fileCount) {
  const p = Buffer.from(cachePath);
  const s = new Uint8Array(97 + p.length);
  const v = new DataView(s.buffer);
  v.setUint32(16, 1, true); // version
  v.setInt32(20, -1, true); // wait for the lock without limit
  v.setInt32(28, -1, true); // no lock held
  v.setUint32(84, fileCount, true);
  p.copy(Buffer.from(s.buffer), 96);
  return s;
}

/** The hand-written cache: stat, read and hash every file, then JSON. */
function handBuild(paths) {
  const entries = {};
  for (const rel of paths) {
    const full = path.join(treeDir, rel);
    const st = fs.statSync(full);
    const hash = xxh3.xxh128(fs.readFileSync(full)).toString(16);
    entries[rel] = { size: st.size, mtimeMs: st.mtimeMs, ino: st.ino, hash };
  }
  return entries;
}

function handWrite(file, entries) {
  fs.writeFileSync(file, JSON.stringify({ version: 1, entries }));
}

async function main() {
  const paths = makeTree();
  const list = Buffer.concat(paths.map((p) => Buffer.from(p + '\0')));
  const root = Buffer.from(treeDir + '\0');
  const velmorCache = path.join(dataDir, 'velmor.cache');
  const handCache = path.join(dataDir, 'hand.json');
  const fecDir = path.join(dataDir, 'fec');
  const absolute = paths.map((p) => path.join(treeDir, p));
  // Warm the page cache once so that every contender reads from memory.
  handBuild(paths);

  const state = stateFor(velmorCache, paths.length);
  const newVelmor = await timeIt(async () => {
    if ((await velmor.cacheWriteNew(state, list, root, [], [])) !== 0) throw new Error('cacheWriteNew failed');
  });
  let handEntries;
  const newHand = await timeIt(() => {
    handEntries = handBuild(paths);
    handWrite(handCache, handEntries);
  });
  const newFec = await timeIt(() => {
    fs.rmSync(fecDir, { recursive: true, force: true });
    const cache = fileEntryCache.create('fec', fecDir, true);
    for (const file of absolute) cache.getFileDescriptor(file);
    cache.reconcile();
  });

  const fmt = (ms) => `${ms.toFixed(2).padStart(9)} ms`;
  const ratio = (a, b) => `${(b / a).toFixed(1)}x`;
  console.log(`${FILES} files, ${ROUNDS} rounds each, median`);
  console.log(`new cache:        velmor cacheWriteNew ${fmt(newVelmor)} | hand-written ${fmt(newHand)} | file-entry-cache ${fmt(newFec)}`);
  console.log(`                  velmor vs hand-written ${ratio(newVelmor, newHand)} (target 5x), vs file-entry-cache ${ratio(newVelmor, newFec)}`);
  const faster = newHand <= newFec ? { peer: newHand, peerName: 'hand-written JSON' } : { peer: newFec, peerName: 'file-entry-cache' };
  record({ id: 'cache.writeNew', label: 'cacheWriteNew', velmor: newVelmor, unit: 'ms', ...faster, higherIsBetter: false, note: `${FILES} files, median` });

  // Unchanged rewrite: the open (untimed) gives an image with every entry
  // verified, so the write opens no listed file.
  let imageLength = 0;
  const rewriteVelmor = await timeSplit(async () => {
    const s = stateFor(velmorCache, paths.length);
    const image = await velmor.cacheOpen(s, list, root);
    const status = new DataView(s.buffer).getUint32(24, true);
    if (status !== 0) throw new Error(`cacheOpen status ${status}`);
    imageLength = image.length;
    return { s, image };
  }, async ({ s, image }) => {
    if ((await velmor.cacheWrite(s, image, list, root, [], [])) !== 0) throw new Error('cacheWrite failed');
  });
  const rewriteHand = await timeIt(() => handWrite(handCache, handEntries));
  const reconcileFec = await timeSplit(() => fileEntryCache.create('fec', fecDir, true), (cache) => cache.reconcile());

  console.log(`image of ${imageLength} bytes`);
  console.log(`unchanged write:  velmor cacheWrite    ${fmt(rewriteVelmor)} | hand-written ${fmt(rewriteHand)} | file-entry-cache reconcile ${fmt(reconcileFec)}`);
  console.log(`                  velmor vs hand-written ${ratio(rewriteVelmor, rewriteHand)} (target 3x), vs file-entry-cache ${ratio(rewriteVelmor, reconcileFec)} (target 30x)`);
  const note = `${FILES} files, unchanged, median`;
  record({ id: 'cache.rewrite', label: 'cacheWrite', velmor: rewriteVelmor, unit: 'ms', peer: rewriteHand, peerName: 'hand-written JSON', higherIsBetter: false, note });
  record({ id: 'cache.rewrite.fileEntryCache', label: 'cacheWrite', velmor: rewriteVelmor, unit: 'ms', peer: reconcileFec, peerName: 'file-entry-cache reconcile', higherIsBetter: false, note });
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

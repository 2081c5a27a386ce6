'use strict';
// The JavaScript API's own cost: xxh128() and XxHash128Stream on 16 bytes
// next to the raw digestBufferTo into a reused buffer and the peers
// (@node-rs/xxhash, hash-wasm), hex output, and hashFiles() per-file
// digests next to the raw list digest over the same files. Everything is
// measured side by side in this one run.
//
// Options: --memory-only, --files-only, --files=N (default 10000).
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');

const velmor = require('..');
const native = require('../lib/native');
const { record } = require('./report');
const { xxh3 } = require('@node-rs/xxhash');
const { createXXHash128 } = require('hash-wasm');

const args = process.argv.slice(2);
const fileCount = Number((args.find((a) => a.startsWith('--files=')) || '--files=10000').split('=')[1]);

const fmtNs = (ns) => (ns < 1000 ? `${ns.toFixed(1)} ns` : ns < 1e6 ? `${(ns / 1000).toFixed(2)} us` : `${(ns / 1e6).toFixed(2)} ms`);

/** Calls per batch so that one batch of `fn` takes about 20 ms (also warms it up). */
function calibrate(fn) {
  let n = 1;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    const dt = Number(process.hrtime.bigint() - t0);
    if (dt > 20e6) return n;
    n *= dt < 1e6 ? 10 : 2;
  }
}

/** Best time per call in ns of each function, in interleaved rounds. */
function timeSideBySide(fns, rounds = 9) {
  const counts = fns.map(calibrate);
  const best = fns.map(() => Infinity);
  for (let r = 0; r < rounds; r++) {
    fns.forEach((fn, k) => {
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < counts[k]; i++) fn();
      best[k] = Math.min(best[k], Number(process.hrtime.bigint() - t0) / counts[k]);
    });
  }
  return best;
}

function printTable(head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => String(c).padEnd(widths[i])).join('  ');
  console.log(line(head));
  for (const r of rows) console.log(line(r));
}

async function memoryBench() {
  console.log('-- JavaScript API on 16 bytes (best time per call)');
  const input = crypto.randomBytes(16);
  const reused = Buffer.alloc(16);
  const wasm = await createXXHash128();
  const rsHasher = xxh3.Xxh3.withSeed();
  const rsStream = () => { rsHasher.reset(); rsHasher.update(input); return rsHasher.digest(); };
  const stream = velmor.createXxHash128();

  // All agree before anything is timed.
  const want = native.digestBufferTo(input, reused).toString('hex');
  wasm.init();
  wasm.update(input);
  if (velmor.xxh128(input, 'hex') !== want || wasm.digest('hex') !== want || xxh3.xxh128(input).toString(16).padStart(32, '0') !== want
    || stream.reset().update(input).digest('hex') !== want) throw new Error('digests disagree');

  const [rawNs, bufNs, rsNs, wasmNs] = timeSideBySide([
    () => native.digestBufferTo(input, reused),
    () => velmor.xxh128(input),
    () => xxh3.xxh128(input),
    () => { wasm.init(); wasm.update(input); return wasm.digest('binary'); },
  ]);
  const [hexNs, rsHexNs, wasmHexNs] = timeSideBySide([
    () => velmor.xxh128(input, 'hex'),
    () => xxh3.xxh128(input).toString(16).padStart(32, '0'),
    () => { wasm.init(); wasm.update(input); return wasm.digest('hex'); },
  ]);
  const [streamNs, wasmStreamNs, rsStreamNs] = timeSideBySide([
    () => stream.reset().update(input).digest(),
    () => { wasm.init(); wasm.update(input); return wasm.digest('binary'); },
    rsStream,
  ]);

  const bestPeer = (a, b) => (a <= b ? [a, '@node-rs/xxhash'] : [b, 'hash-wasm']);
  const [peerNs, peerName] = bestPeer(rsNs, wasmNs);
  const [peerHexNs, peerHexName] = bestPeer(rsHexNs, wasmHexNs);
  const [peerStreamNs, peerStreamName] = rsStreamNs <= wasmStreamNs ? [rsStreamNs, '@node-rs/xxhash Xxh3 (64-bit)'] : [wasmStreamNs, 'hash-wasm'];
  printTable(['case', 'velmor', 'raw digestBufferTo', '@node-rs/xxhash', 'hash-wasm', 'vs raw', 'vs best peer'], [
    ['xxh128(buf16)', fmtNs(bufNs), fmtNs(rawNs), fmtNs(rsNs), fmtNs(wasmNs), `${(bufNs / rawNs).toFixed(2)}x the time`, `${(peerNs / bufNs).toFixed(2)}x faster`],
    ["xxh128(buf16, 'hex')", fmtNs(hexNs), '', fmtNs(rsHexNs), fmtNs(wasmHexNs), '', `${(peerHexNs / hexNs).toFixed(2)}x faster`],
    ['stream reset+update+digest', fmtNs(streamNs), '', `${fmtNs(rsStreamNs)} (64-bit)`, fmtNs(wasmStreamNs), '', `${(peerStreamNs / streamNs).toFixed(2)}x faster`],
  ]);
  record({ id: 'api.xxh128.raw16', label: 'xxh128(16 B Buffer) vs digestBufferTo into a reused buffer', velmor: bufNs, unit: 'ns', floor: rawNs, floorName: 'digestBufferTo', higherIsBetter: false });
  record({ id: 'api.xxh128.buffer16', label: 'xxh128(16 B Buffer)', velmor: bufNs, unit: 'ns', peer: peerNs, peerName, higherIsBetter: false });
  record({ id: 'api.xxh128.hex16', label: "xxh128(16 B Buffer, 'hex')", velmor: hexNs, unit: 'ns', peer: peerHexNs, peerName: peerHexName, higherIsBetter: false });
  record({ id: 'api.stream.update16', label: 'XxHash128Stream update+digest, 16 B', velmor: streamNs, unit: 'ns', peer: peerStreamNs, peerName: peerStreamName, higherIsBetter: false });
}

/** A flat tree of `count` files of 0 to 16 KiB. */
function makeFiles(count) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-api-bench-'));
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  const paths = [];
  for (let i = 0; i < count; i++) {
    const file = path.join(dir, `f${i}.txt`);
    fs.writeFileSync(file, crypto.randomBytes((i * 2654435761) % 16384));
    paths.push(file);
  }
  return paths;
}

async function bestOf(fn, runs = 7) {
  let best = Infinity;
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    await fn();
    best = Math.min(best, Number(process.hrtime.bigint() - t0));
  }
  return best;
}

async function filesBench() {
  console.log(`\n-- per-file digests of ${fileCount} files (0-16 KiB, warm cache; best of 7)`);
  const paths = makeFiles(fileCount);
  const encoded = Buffer.concat(paths.map((p) => Buffer.from(`${p}\u0000`)));
  const out = Buffer.alloc(16);
  const each = Buffer.alloc(paths.length * 16);
  const loop = () => Promise.all(paths.map((p, i) => native.digestFileTo(p, each, i * 16)));
  await velmor.hashFiles(paths);
  await loop();
  const rounds = [];
  // Interleaved, so that a noisy moment hits all three.
  for (let r = 0; r < 3; r++) {
    rounds.push([
      await bestOf(() => native.encodedPathsDigestFilesParallelTo(encoded, 0, out, 0, true), 3),
      await bestOf(() => velmor.hashFiles(paths), 3),
      await bestOf(loop, 3),
    ]);
  }
  const [listNs, apiNs, loopNs] = [0, 1, 2].map((k) => Math.min(...rounds.map((r) => r[k])));
  printTable(['case', 'time', 'per file', 'vs list digest'], [
    ['encodedPathsDigestFilesParallelTo (one digest)', fmtNs(listNs), fmtNs(listNs / fileCount), '1.00x'],
    ['hashFiles (per-file digests)', fmtNs(apiNs), fmtNs(apiNs / fileCount), `${(listNs / apiNs).toFixed(2)}x the speed`],
    ['Promise.all of digestFileTo', fmtNs(loopNs), fmtNs(loopNs / fileCount), `${(listNs / loopNs).toFixed(2)}x the speed`],
  ]);
  record({ id: 'api.hashFiles', label: `hashFiles, ${fileCount} files vs the parallel list digest`, velmor: apiNs / 1e6, unit: 'ms', floor: listNs / 1e6, floorName: 'encodedPathsDigestFilesParallelTo', higherIsBetter: false });
}

(async () => {
  if (!args.includes('--files-only')) await memoryBench();
  if (!args.includes('--memory-only')) await filesBench();
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

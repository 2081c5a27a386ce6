'use strict';
// This checkout's native module next to another build of it (for example
// the binary of an earlier commit), case by case in one process: each case
// runs a batch on one binary, then on the other, in turns, and the best
// time per call of each is kept. Above 1.00x this checkout is faster.
//
//   node compare-binaries.js OTHER.node [--quick]
//
// The cases are the hot synchronous paths of each family: digests of
// buffers and strings (short, long, past the caches), stream updates, LZ4
// into a Buffer and to a new Buffer on text and random bytes, and the
// project root search.
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { pick } = require('./report');

const otherFile = process.argv.slice(2).find((a) => !a.startsWith('--'));
if (!otherFile) {
  console.error('usage: node compare-binaries.js OTHER.node [--quick]');
  process.exit(2);
}
const here = require('../lib/native');
const other = require(path.resolve(otherFile));
const hereFile = require('../lib/native-file').get();

/** Best ns per call of `fn(module)` for each module, in alternating batches. */
function alternate(fn) {
  const mods = [here, other];
  const batchNs = pick(20e6, 5e6);
  let n = 1;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn(here);
    if (Number(process.hrtime.bigint() - t0) > batchNs) break;
    n *= 2;
  }
  const best = [Infinity, Infinity];
  for (let round = 0; round < pick(11, 3); round++) {
    for (const k of round % 2 ? [1, 0] : [0, 1]) {
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < n; i++) fn(mods[k]);
      best[k] = Math.min(best[k], Number(process.hrtime.bigint() - t0) / n);
    }
  }
  return best;
}

function text(size) {
  const parts = [];
  let length = 0;
  for (const file of fs.readdirSync(path.join(__dirname, '..', 'lib')).sort()) {
    const data = fs.readFileSync(path.join(__dirname, '..', 'lib', file));
    parts.push(data);
    length += data.length;
  }
  const once = Buffer.concat(parts, length);
  const out = Buffer.alloc(size);
  for (let at = 0; at < size; at += once.length) once.copy(out, at, 0, Math.min(once.length, size - at));
  return out;
}

const out = new Uint8Array(16);
const cases = [];
for (const [label, size] of [['16 B', 16], ['1 KiB', 1024], ['100 KB', 100000], ['1 MiB', 1 << 20], ['4 MiB', 4 << 20], ['16 MiB', 16 << 20], ['64 MiB', 64 << 20]]) {
  const input = crypto.randomBytes(size);
  cases.push([`digestBufferTo ${label}`, (v) => v.digestBufferTo(input, out)]);
}
for (const [label, size] of [['32 chars', 32], ['10 KB', 10000]]) {
  const s = crypto.randomBytes(size).toString('base64').slice(0, size);
  cases.push([`digestStringTo ${label}`, (v) => v.digestStringTo(s, out)]);
}
{
  const states = new Map([[here, here.streamAllocState()], [other, other.streamAllocState()]]);
  const small = crypto.randomBytes(16);
  const chunk = crypto.randomBytes(64 << 10);
  cases.push(['streamAddBuffer 16 B', (v) => v.streamAddBuffer(states.get(v), small)]);
  cases.push(['streamAddBuffer 64 KiB', (v) => v.streamAddBuffer(states.get(v), chunk)]);
}
for (const [kind, data] of [['text', text(1 << 20)], ['random', crypto.randomBytes(1 << 20)]]) {
  for (const [label, size] of [['4 KiB', 4096], ['64 KiB', 65536], ['1 MiB', 1 << 20]]) {
    const input = Buffer.from(data.subarray(0, size));
    const room = Buffer.alloc(here.lz4CompressBound(size));
    const block = here.lz4CompressBlock(input);
    const restored = Buffer.alloc(size);
    cases.push([`lz4CompressBlockTo ${kind} ${label}`, (v) => v.lz4CompressBlockTo(input, room)]);
    cases.push([`lz4DecompressBlockTo ${kind} ${label}`, (v) => v.lz4DecompressBlockTo(block, size, restored)]);
    cases.push([`lz4CompressBlock ${kind} ${label}`, (v) => v.lz4CompressBlock(input)]);
  }
}
cases.push(['findProjectRootSync', (v) => v.findProjectRootSync(__dirname)]);

console.log(`this checkout: ${hereFile}\nother:         ${path.resolve(otherFile)}`);
console.log('best time per call in alternating batches; ratio = other / this (above 1.00x: this checkout is faster)');
const rows = cases.map(([label, fn]) => {
  const [a, b] = alternate(fn);
  return [label, a, b, b / a];
});
const fmt = (ns) => (ns < 1000 ? `${ns.toFixed(1)} ns` : ns < 1e6 ? `${(ns / 1000).toFixed(2)} us` : `${(ns / 1e6).toFixed(2)} ms`);
const width = Math.max(...rows.map((r) => r[0].length));
console.log(`${'case'.padEnd(width)}  ${'this'.padStart(10)}  ${'other'.padStart(10)}  ratio`);
for (const [label, a, b, r] of rows) console.log(`${label.padEnd(width)}  ${fmt(a).padStart(10)}  ${fmt(b).padStart(10)}  ${r.toFixed(2)}x`);
const slower = rows.filter((r) => r[3] < 0.95);
console.log(slower.length ? `slower by more than 5%: ${slower.map((r) => r[0]).join(', ')}` : 'no case slower by more than 5%');

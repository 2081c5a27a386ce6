'use strict';
// Hashing benchmark: the module's one-shot digests next to @node-rs/xxhash
// and hash-wasm (both XXH3-128) and xxhsum's own XXH128 benchmark figure;
// then the multi-file digest over a synthetic tree of 10,000 files next to
// xxhsum -H2, a readFileSync + @node-rs/xxhash loop, per-file digestFileTo
// calls (awaited one by one, and 64, 1024 or all in flight) and a C loop that reads
// and hashes the files on every core (the native floor). Everything is
// measured in this one run; ratios are printed side by side, and each case
// is recorded for the summary table of run.js.
//
// Then digestBufferTo over long inputs, 16 KiB to 1 GiB, next to xxhsum -b
// at each size and a C program over written memory (longBench).
//
// Options: --memory-only, --files-only, --passes=N (file passes, default 5),
// --quick (see report.js).
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawnSync } = require('child_process');

const velmor = require('../lib/native');
const { xxh3 } = require('@node-rs/xxhash');
const { createXXHash128 } = require('hash-wasm');
const { record, quick, pick } = require('./report');

const args = process.argv.slice(2);
const passes = Number((args.find((a) => a.startsWith('--passes=')) || `--passes=${pick(5, 2)}`).split('=')[1]);
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

function fmtNs(ns) {
  return ns < 1000 ? `${ns.toFixed(1)} ns` : ns < 1e6 ? `${(ns / 1000).toFixed(2)} us` : `${(ns / 1e6).toFixed(2)} ms`;
}
const fmtRate = (bytesPerSec) => `${(bytesPerSec / 1e9).toFixed(2)} GB/s`;

/** Calls per batch so that one batch of `fn` takes about 20 ms (5 ms quick; also warms it up). */
function calibrate(fn) {
  const batchNs = pick(20e6, 5e6);
  let n = 1;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < n; i++) fn();
    const dt = Number(process.hrtime.bigint() - t0);
    if (dt > batchNs) return n;
    n *= dt < 1e6 ? 10 : 2;
  }
}

/**
 * Best time per call in ns of each function, measured in interleaved rounds
 * (one batch of each per round) so that a noisy moment hits all of them.
 */
function timeSideBySide(fns, rounds = pick(9, 3)) {
  const counts = fns.map(calibrate);
  const best = fns.map(() => Infinity);
  for (let r = 0; r < rounds; r++) {
    fns.forEach((fn, k) => {
      const n = counts[k];
      const t0 = process.hrtime.bigint();
      for (let i = 0; i < n; i++) fn();
      best[k] = Math.min(best[k], Number(process.hrtime.bigint() - t0) / n);
    });
  }
  return best;
}

/** xxhsum -b's XXH128 figure over its own 100 KB input: {bytesPerSec, line}. */
function xxhsumBench() {
  // Variant 11 is XXH128 on an aligned input in the xxhsum benchmark list.
  const run = spawnSync('xxhsum', ['-b11', '-i5'], { encoding: 'utf8' });
  if (run.error || run.status !== 0) return null;
  const text = `${run.stdout}\n${run.stderr}`.split('\r').join('\n');
  const lines = text.split('\n').filter((l) => /#XXH128\b/.test(l) && /it\/s/.test(l));
  const m = lines.length && lines[lines.length - 1].match(/:\s*(\d+)\s*->\s*(\d+)\s*it\/s/);
  if (!m) return null;
  return { bytesPerSec: Number(m[1]) * Number(m[2]), size: Number(m[1]), line: lines[lines.length - 1].trim().replace(/\s+/g, ' ') };
}

async function memoryBench() {
  console.log('-- in-memory digests (best time per call)');
  const wasm = await createXXHash128();
  const out = new Uint8Array(16);
  const buffers = [['16 B', 16, 'buffer16'], ['1 KiB', 1024, 'buffer1k'], ['100 KB', 100000, 'buffer100k'], ['1 MiB', 1048576, 'buffer1m']]
    .map(([label, size, id]) => ({ label, id, kind: 'buffer', input: crypto.randomBytes(size), size }));
  const strings = [['32 chars', 32, 'string32'], ['10 KB', 10000, 'string10k']].map(([label, size, id]) => {
    const s = crypto.randomBytes(size).toString('base64').slice(0, size);
    return { label, id, kind: 'string', input: s, size: Buffer.byteLength(s) };
  });
  // Check that all three agree before timing anything.
  for (const c of [...buffers, ...strings]) {
    const ours = Buffer.from(c.kind === 'buffer' ? velmor.digestBufferTo(c.input, out) : velmor.digestStringTo(c.input, out)).toString('hex');
    const rs = xxh3.xxh128(c.input).toString(16).padStart(32, '0');
    wasm.init();
    wasm.update(c.input);
    const hw = wasm.digest('hex');
    if (ours !== rs || ours !== hw) throw new Error(`digests disagree for ${c.kind} ${c.label}: ${ours} ${rs} ${hw}`);
  }
  const before = xxhsumBench();
  const rows = [];
  for (const c of [...buffers, ...strings]) {
    const input = c.input;
    const ours = c.kind === 'buffer' ? () => velmor.digestBufferTo(input, out) : () => velmor.digestStringTo(input, out);
    const [oursNs, rsNs, wasmNs] = timeSideBySide([ours, () => xxh3.xxh128(input), () => {
      wasm.init();
      wasm.update(input);
      wasm.digest('binary');
    }]);
    rows.push({ c, oursNs, rsNs, wasmNs });
  }
  // The reference is taken before and after the timings, and the better of
  // the two is kept: a busy moment must not flatter the module.
  const after = xxhsumBench();
  const native = [before, after].filter(Boolean).sort((a, b) => b.bytesPerSec - a.bytesPerSec)[0] || null;
  const head = ['input', 'velmor', '@node-rs/xxhash', 'hash-wasm', 'vs faster peer', 'velmor rate', 'vs xxhsum -b'];
  const table = rows.map(({ c, oursNs, rsNs, wasmNs }) => {
    const rate = (c.size / oursNs) * 1e9;
    return [
      `${c.kind === 'buffer' ? 'digestBufferTo' : 'digestStringTo'} ${c.label}`,
      fmtNs(oursNs), fmtNs(rsNs), fmtNs(wasmNs),
      `${(Math.min(rsNs, wasmNs) / oursNs).toFixed(2)}x`,
      fmtRate(rate),
      native && c.size >= 1024 ? `${((rate / native.bytesPerSec) * 100).toFixed(0)}%` : '',
    ];
  });
  printTable(head, table);
  for (const { c, oursNs, rsNs, wasmNs } of rows) {
    const label = `${c.kind === 'buffer' ? 'digestBufferTo' : 'digestStringTo'} ${c.label}`;
    const peerName = rsNs <= wasmNs ? '@node-rs/xxhash' : 'hash-wasm';
    const peerNs = Math.min(rsNs, wasmNs);
    // Small inputs are timed per call; from 1 KiB on, rates meet xxhsum -b.
    if (c.size < 1024) {
      record({ id: `hash.${c.id}`, label, velmor: oursNs, unit: 'ns', peer: peerNs, peerName, higherIsBetter: false });
    } else {
      const gbps = (ns) => c.size / ns;
      // xxhsum -b's figure is for its 100 KB input: a floor from that size on.
      const floor = native && c.size >= 100000 ? { floor: native.bytesPerSec / 1e9, floorName: 'xxhsum -b' } : {};
      record({ id: `hash.${c.id}`, label, velmor: gbps(oursNs), unit: 'GB/s', peer: gbps(peerNs), peerName, ...floor, higherIsBetter: true });
    }
  }
  if (native) console.log(`xxhsum -b XXH128 (native reference, better of a run before and after): ${fmtRate(native.bytesPerSec)} over ${native.size} B  [${native.line}]`);
  else console.log('xxhsum -b: not available');
  console.log('targets: 16 B at least 2.5x the faster peer; 100 KB and 1 MiB at least 90% of xxhsum -b XXH128');
}

// ---------------------------------------------------------------- long inputs

/** xxhsum -b's XXH128 rate (bytes/s) over a `size`-byte input, or null. */
function xxhsumAt(size) {
  const run = spawnSync('xxhsum', ['-b11', `-i${pick(3, 1)}`, `-B${size}`], { encoding: 'utf8' });
  if (run.error || run.status !== 0) return null;
  const text = `${run.stdout}\n${run.stderr}`.split('\r').join('\n');
  const m = text.split('\n').filter((l) => /#XXH128\b/.test(l)).map((l) => l.match(/:\s*(\d+)\s*->\s*(\d+)\s*it\/s/)).filter(Boolean).pop();
  return m && Number(m[1]) === size ? Number(m[1]) * Number(m[2]) : null;
}

/**
 * A C program with xxhash.h inlined, built for this processor
 * (-O3 -march=native, so xxHash takes its widest path here), over a
 * malloc'd buffer that it writes first: the native floor for written
 * memory. Returns run(size) -> bytes/s, or null without a compiler.
 */
function cFloor(dir) {
  fs.writeFileSync(path.join(dir, 'long.c'), `
#define XXH_INLINE_ALL
#include <xxhash.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
int main(int argc, char** argv) {
  size_t size = strtoull(argv[1], 0, 0);
  int rounds = atoi(argv[2]);
  unsigned char* p = malloc(size);
  for (size_t i = 0; i < size; i++) p[i] = (unsigned char)(i * 2654435761u >> 13);
  size_t calls = size >= 200000000 ? 2 : 1 + 400000000 / size;
  double best = 1e30;
  unsigned long long sink = 0;
  for (int r = 0; r < rounds; r++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (size_t i = 0; i < calls; i++) sink += XXH3_128bits(p, size).low64;
    clock_gettime(CLOCK_MONOTONIC, &b);
    double t = ((b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9) / calls;
    if (t < best) best = t;
  }
  printf("%.0f %llu\\n", size / best, sink & 1);
  return 0;
}
`);
  const bin = path.join(dir, 'long');
  const built = spawnSync('cc', ['-O3', '-march=native', '-o', bin, path.join(dir, 'long.c')]);
  if (built.error || built.status !== 0) return null;
  return (size) => {
    const run = spawnSync(bin, [String(size), String(pick(7, 3))], { encoding: 'utf8' });
    return run.status === 0 ? Number(run.stdout.split(' ')[0]) : null;
  };
}

/**
 * digestBufferTo over long inputs, 16 KiB to 1 GiB, next to xxhsum -b at
 * the same size (taken before and after, the better kept), in two states of
 * memory:
 * - written: the data real callers hash, from memory past the caches; also
 *   against the C program above;
 * - never written, as xxhsum -b has its own buffer (its resident set stays
 *   at about 1.5 MB while it hashes 256 MiB: it reads the kernel's zero
 *   page, so from about 16 MiB on it measures address translation rather
 *   than memory): the like-for-like comparison.
 */
function longBench() {
  console.log('\n-- long inputs: digestBufferTo, best time per call');
  const sizes = pick([16 << 10, 256 << 10, 1 << 20, 4 << 20, 16 << 20, 64 << 20, 256 << 20, 1 << 30], [16 << 10, 1 << 20, 64 << 20]);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-long-'));
  const out = new Uint8Array(16);
  const head = ['input', 'written', 'vs xxhsum -b', 'never written', 'vs xxhsum -b', 'xxhsum -b', 'C -march=native', 'vs C'];
  const table = [];
  try {
    const floor = cFloor(dir);
    for (const size of sizes) {
      const label = size >= 1 << 30 ? `${size >> 30} GiB` : size >= 1 << 20 ? `${size >> 20} MiB` : `${size >> 10} KiB`;
      const key = size >= 1 << 20 ? `${size >> 20}m` : `${size >> 10}k`;
      const before = xxhsumAt(size);
      let fresh = Buffer.alloc(size);
      const [freshNs] = timeSideBySide([() => velmor.digestBufferTo(fresh, out)]);
      fresh = null;
      const after = xxhsumAt(size);
      const xxhsum = Math.max(before || 0, after || 0) || null;
      let written = Buffer.allocUnsafe(size);
      for (let i = 0; i < size; i += 4) written.writeUInt32LE((i * 2654435761) >>> 0, i);
      const [writtenNs] = timeSideBySide([() => velmor.digestBufferTo(written, out)]);
      written = null;
      const c = floor ? floor(size) : null;
      const freshRate = (size / freshNs) * 1e9;
      const writtenRate = (size / writtenNs) * 1e9;
      const pct = (rate, of) => (of ? `${((rate / of) * 100).toFixed(0)}%` : '');
      table.push([
        `digestBufferTo ${label}`, fmtRate(writtenRate), pct(writtenRate, xxhsum), fmtRate(freshRate), pct(freshRate, xxhsum),
        xxhsum ? fmtRate(xxhsum) : 'n/a', c ? fmtRate(c) : 'n/a', pct(writtenRate, c),
      ]);
      const xxhsumFloor = xxhsum ? { floor: xxhsum / 1e9, floorName: 'xxhsum -b' } : {};
      record({
        id: `hash.long.${key}`, label: `digestBufferTo ${label}, written memory`, velmor: writtenRate / 1e9, unit: 'GB/s',
        ...xxhsumFloor, higherIsBetter: true,
      });
      record({
        id: `hash.long.${key}.unwritten`, label: `digestBufferTo ${label}, memory never written`, velmor: freshRate / 1e9,
        unit: 'GB/s', ...xxhsumFloor, higherIsBetter: true,
      });
      record({
        id: `hash.long.${key}.c`, label: `digestBufferTo ${label}, written memory vs C`, velmor: writtenRate / 1e9, unit: 'GB/s',
        ...(c ? { floor: c / 1e9, floorName: 'C -march=native' } : {}), higherIsBetter: true,
      });
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  printTable(head, table);
  console.log('targets: at least 95% of xxhsum -b at the same size, on written memory and on memory never written, and 95% of the C program');
}

function printTable(head, rows) {
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join('  ');
  console.log(line(head));
  for (const r of rows) console.log(line(r));
}

// ---------------------------------------------------------------- files

const kTreeVersion = 'tree-v2';

/** Deterministic sizes: mostly 1-20 KiB, some 200 KiB, a few of several MiB. */
function treeSizes() {
  let x = 0x9e3779b9;
  const next = () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
  const sizes = [];
  for (let i = 0; i < 10000; i++) {
    const r = next() % 1000;
    if (r < 1) sizes.push(3 * 1048576 + (next() % (4 * 1048576))); // ~0.1%: 3-7 MiB
    else if (r < 32) sizes.push(200 * 1024); // 3%: 200 KiB
    else sizes.push(1024 + (next() % (19 * 1024))); // 1-20 KiB
  }
  return sizes;
}

/** Makes (once) the tree under bench/data and returns its relative paths. */
function ensureTree() {
  const root = path.join(__dirname, 'data', kTreeVersion);
  const sizes = treeSizes();
  const rel = sizes.map((_, i) => path.join(`d${String(i % 100).padStart(2, '0')}`, `f${String(i).padStart(5, '0')}.bin`));
  const marker = path.join(root, '.complete');
  if (!fs.existsSync(marker)) {
    console.log(`generating ${rel.length} files under ${path.relative(process.cwd(), root) || root} ...`);
    fs.rmSync(root, { recursive: true, force: true });
    for (let i = 0; i < rel.length; i++) {
      const file = path.join(root, rel[i]);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, crypto.randomBytes(sizes[i]));
    }
    fs.writeFileSync(marker, '');
  }
  const total = sizes.reduce((a, b) => a + b, 0);
  return { root, rel, total };
}

async function timePasses(fn) {
  const times = [];
  for (let p = 0; p < passes; p++) {
    const t0 = process.hrtime.bigint();
    await fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return { best: times[0], median: times[Math.floor(times.length / 2)] };
}

async function filesBench() {
  const { root, rel, total } = ensureTree();
  const abs = rel.map((r) => path.join(root, r));
  const list = Buffer.concat(abs.map((p) => Buffer.from(`${p}\0`)));
  const out = new Uint8Array(16);
  console.log(`\n-- ${rel.length} files, ${(total / 1e6).toFixed(0)} MB, ${cores} cores, page cache warm, ${passes} passes`);

  // Warm the page cache and check that every method agrees on the files.
  const ref = spawnSync('xxhsum', ['-H2', ...rel], { cwd: root, encoding: 'utf8', maxBuffer: 1 << 26 });
  const haveXxhsum = !ref.error && ref.status === 0;
  const perFile = haveXxhsum ? ref.stdout.split('\n').filter(Boolean).map((l) => l.slice(0, 32)) : null;
  await velmor.encodedPathsDigestFilesParallelTo(list, 0, out);
  if (perFile) {
    const want = Buffer.from(velmor.digestBufferTo(Buffer.from(perFile.join(''), 'hex'), new Uint8Array(16))).toString('hex');
    if (Buffer.from(out).toString('hex') !== want) throw new Error('parallel digest disagrees with xxhsum');
  }

  const rows = [];
  rows.push(['encodedPathsDigestFilesParallelTo', await timePasses(() => velmor.encodedPathsDigestFilesParallelTo(list, 0, out))]);
  if (haveXxhsum) {
    rows.push(['xxhsum -H2 (one process)', await timePasses(() => {
      const r = spawnSync('xxhsum', ['-H2', ...rel], { cwd: root, maxBuffer: 1 << 26 });
      if (r.status !== 0) throw new Error('xxhsum failed');
    })]);
  }
  rows.push(['velmor hash (CLI process)', await timePasses(() => {
    const r = spawnSync(process.execPath, [path.join(__dirname, '..', 'bin', 'velmor.js'), 'hash', ...rel], { cwd: root, maxBuffer: 1 << 26, encoding: 'utf8' });
    if (r.status !== 0) throw new Error('velmor hash failed');
    if (haveXxhsum && r.stdout !== ref.stdout) throw new Error('velmor hash output differs from xxhsum -H2');
  })]);
  rows.push(['readFileSync + @node-rs/xxhash loop', await timePasses(() => {
    for (const p of abs) xxh3.xxh128(fs.readFileSync(p));
  })]);
  rows.push(['await digestFileTo loop', await timePasses(async () => {
    for (const p of abs) await velmor.digestFileTo(p, out);
  })]);
  // Per-file digests into one output, `window` calls in flight at a time.
  const perFileOut = new Uint8Array(16 * abs.length);
  const windowed = (window) => async () => {
    let next = 0;
    const lane = async () => {
      while (next < abs.length) {
        const i = next++;
        await velmor.digestFileTo(abs[i], perFileOut, i * 16);
      }
    };
    await Promise.all(Array.from({ length: Math.min(window, abs.length) }, lane));
  };
  await windowed(64)();
  if (perFile && Buffer.from(perFileOut).toString('hex') !== perFile.join('')) throw new Error('digestFileTo disagrees with xxhsum -H2');
  rows.push(['digestFileTo, 64 in flight', await timePasses(windowed(64))]);
  rows.push(['digestFileTo, 1024 in flight', await timePasses(windowed(1024))]);
  rows.push([`digestFileTo, all ${abs.length} in flight`, await timePasses(windowed(abs.length))]);
  rows.push(['encodedPathsDigestFilesSequentialTo', await timePasses(() => velmor.encodedPathsDigestFilesSequentialTo(list, out))]);
  const floor = cReadLoop(list, abs.length);
  if (floor) rows.push([`C read + XXH3 loop, ${cores} threads (floor)`, floor]);

  const base = haveXxhsum ? rows.find((r) => r[0].startsWith('xxhsum'))[1].best : null;
  printTable(['method', 'best pass', 'median pass', 'rate (best)', 'vs xxhsum -H2'], rows.map(([name, t]) => [
    name, `${t.best.toFixed(1)} ms`, `${t.median.toFixed(1)} ms`, fmtRate((total / t.best) * 1e3),
    base ? `${(base / t.best).toFixed(2)}x` : '',
  ]));
  console.log('targets: the parallel digest at least 5x xxhsum -H2 on 8 or more cores, 1.5x on 2 cores;');
  console.log('         digestFileTo with 64 in flight at least 5x xxhsum -H2 on 8 cores; 1024 in flight within 1.5x of the parallel digest');

  const best = (prefix) => rows.find((r) => r[0].startsWith(prefix))[1].best;
  const peer = haveXxhsum ? { peer: best('xxhsum'), peerName: 'xxhsum -H2' } : {};
  const floorFields = floor ? { floor: floor.best, floorName: 'C read loop' } : {};
  const note = `${abs.length} files, best of ${passes}`;
  const fileRow = (id, label, prefix, extra = {}) => record({
    id, label, velmor: best(prefix), unit: 'ms', ...peer, ...floorFields, higherIsBetter: false, note, ...extra,
  });
  const listDigest = { ref: best('encodedPathsDigestFilesParallelTo'), refName: 'the list digest' };
  fileRow('hash.files.parallel', 'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesParallelTo');
  fileRow('hash.files.sequential', 'encodedPathsDigestFilesSequentialTo', 'encodedPathsDigestFilesSequentialTo');
  fileRow('hash.files.digestFileTo1', 'digestFileTo awaited one by one', 'await digestFileTo loop');
  fileRow('hash.files.digestFileTo64', 'digestFileTo, 64 in flight', 'digestFileTo, 64 in flight', listDigest);
  fileRow('hash.files.digestFileTo1024', 'digestFileTo, 1024 in flight', 'digestFileTo, 1024 in flight', listDigest);
  fileRow('hash.files.digestFileToAll', 'digestFileTo, all in flight', 'digestFileTo, all', listDigest);
  if (!quick) allocationCheck(list, abs.length);
}

// ---------------------------------------------------------------- native floor

/**
 * The floor for digests of many files: a C program (built here when a C
 * compiler and libxxhash exist) in which one thread per usable core claims
 * files from a shared counter and reads each in 128 KiB blocks into an XXH3
 * state, as the module's workers do. Returns {best, median} in ms, or null.
 */
function cReadLoop(list, fileCount) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-floor-'));
  try {
    fs.writeFileSync(path.join(dir, 'floor.c'), `
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xxhash.h>
static char** paths;
static long count, next;
static void* lane(void* arg) {
  (void)arg;
  static __thread unsigned char block[131072];
  XXH3_state_t* st = XXH3_createState();
  for (;;) {
    long i = __atomic_fetch_add(&next, 1, __ATOMIC_RELAXED);
    if (i >= count) break;
    int fd = open(paths[i], O_RDONLY | O_CLOEXEC | O_NOATIME);
    if (fd < 0) fd = open(paths[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    XXH3_128bits_reset(st);
    ssize_t n;
    while ((n = read(fd, block, sizeof block)) > 0) XXH3_128bits_update(st, block, (size_t)n);
    close(fd);
    volatile XXH128_hash_t h = XXH3_128bits_digest(st);
    (void)h;
  }
  XXH3_freeState(st);
  return NULL;
}
int main(int argc, char** argv) {
  int threads = atoi(argv[2]), passes = atoi(argv[3]);
  FILE* f = fopen(argv[1], "rb");
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* bytes = malloc(size);
  if (fread(bytes, 1, size, f) != (size_t)size) return 1;
  paths = malloc(sizeof(char*) * (size + 1));
  for (long at = 0; at < size; at += strlen(bytes + at) + 1) paths[count++] = bytes + at;
  for (int p = 0; p < passes; p++) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    next = 0;
    pthread_t t[256];
    for (int k = 0; k < threads; k++) pthread_create(&t[k], NULL, lane, NULL);
    for (int k = 0; k < threads; k++) pthread_join(t[k], NULL);
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.3f\\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  }
  return 0;
}
`);
    const bin = path.join(dir, 'floor');
    const built = spawnSync('cc', ['-O2', '-pthread', '-o', bin, path.join(dir, 'floor.c'), '-lxxhash']);
    if (built.error || built.status !== 0) {
      console.log('C read loop: no C compiler or libxxhash, floor not measured');
      return null;
    }
    fs.writeFileSync(path.join(dir, 'list.bin'), list);
    const run = spawnSync(bin, [path.join(dir, 'list.bin'), String(Math.min(cores, 256)), String(passes + 1)], { encoding: 'utf8' });
    if (run.status !== 0) return null;
    // The first pass warms the program up and is left out.
    const times = run.stdout.trim().split('\n').slice(1).map(Number).sort((a, b) => a - b);
    if (times.length === 0 || fileCount === 0) return null;
    return { best: times[0], median: times[Math.floor(times.length / 2)] };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// ---------------------------------------------------------------- allocations

/**
 * Counts malloc, calloc and realloc calls per digest in a child process with
 * a counting allocator preloaded (built here when a C compiler exists). The child reads
 * the count through getppid(), which the preload answers with it; V8's own
 * background allocations show in the empty loop.
 */
function allocationCheck(list, fileCount) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-malloc-'));
  try {
    fs.writeFileSync(path.join(dir, 'count.c'), `
#define _GNU_SOURCE
#include <stddef.h>
#include <sys/types.h>
static long count;
extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
void* malloc(size_t n) { __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); return __libc_malloc(n); }
void* calloc(size_t n, size_t m) { __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); return __libc_calloc(n, m); }
void* realloc(void* p, size_t n) { __atomic_add_fetch(&count, 1, __ATOMIC_RELAXED); return __libc_realloc(p, n); }
pid_t getppid(void) { return (pid_t)__atomic_load_n(&count, __ATOMIC_RELAXED); }
`);
    const lib = path.join(dir, 'count.so');
    const built = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', lib, path.join(dir, 'count.c')]);
    if (built.error || built.status !== 0) return console.log('\n-- allocations: no C compiler, not measured');
    fs.writeFileSync(path.join(dir, 'list.bin'), list);
    const script = `
const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
const out = new Uint8Array(16);
const b16 = Buffer.alloc(16), b1m = Buffer.alloc(1 << 20), s32 = 'x'.repeat(32), s10k = 'y'.repeat(10000);
const st = v.streamAllocState();
const cases = [
  ['empty loop (V8 background)', () => {}],
  ['digestBufferTo 16 B', () => v.digestBufferTo(b16, out)],
  ['digestBufferTo 1 MiB', () => v.digestBufferTo(b1m, out)],
  ['digestBufferRangeTo', () => v.digestBufferRangeTo(b1m, 5, 1000, out)],
  ['digestStringTo 32 chars', () => v.digestStringTo(s32, out)],
  ['digestStringTo 10 KB', () => v.digestStringTo(s10k, out)],
  ['streamAddBuffer 16 B', () => v.streamAddBuffer(st, b16)],
  ['streamAddString 10 KB', () => v.streamAddString(st, s10k)],
];
const n = 100000;
for (const [name, fn] of cases) {
  for (let i = 0; i < 1000; i++) fn();
  const before = process.ppid;
  for (let i = 0; i < n; i++) fn();
  console.log('  ' + name.padEnd(34) + ((process.ppid - before) / n).toFixed(4) + ' per call');
}
const list = require('fs').readFileSync(${JSON.stringify(path.join(dir, 'list.bin'))});
(async () => {
  await v.encodedPathsDigestFilesParallelTo(list, 0, out);
  const before = process.ppid;
  await v.encodedPathsDigestFilesParallelTo(list, 0, out);
  console.log('  ' + 'encodedPathsDigestFilesParallelTo'.padEnd(34) + ((process.ppid - before) / ${fileCount}).toFixed(4) + ' per file (whole call: ' + (process.ppid - before) + ')');
})();
`;
    const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: lib } });
    console.log('\n-- heap allocations: malloc/calloc/realloc calls (counting allocator preloaded; target: none on these paths)');
    process.stdout.write(run.stdout || run.stderr);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

(async () => {
  if (!args.includes('--files-only')) await memoryBench();
  if (!args.includes('--files-only')) longBench();
  if (!args.includes('--memory-only')) await filesBench();
})().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

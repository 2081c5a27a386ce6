'use strict';
// LZ4 block compression and decompression speed, side by side with the npm
// `lz4` package (its native build: liblz4 through its own binding, writing
// into a preallocated output) and lz4-napi (which returns new Buffers), at
// 4 KiB, 64 KiB, 1 MiB and 16 MiB of JavaScript text and of random bytes,
// and against the lz4 command line's own benchmark mode on 16 MiB. The
// ...To forms also run next to a C program's one-block calls of the same
// liblz4 (the C floor), in the same rounds.
//
// Speeds are MB/s of uncompressed bytes (1 MB = 1,000,000 bytes, the unit
// the command line prints). Every sample is one batch of calls (about
// BATCH_BYTES of input, at least three calls); the contenders of a case take
// turns batch by batch, ROUNDS times, and each figure is the median of its
// samples. Between batches the event loop turns once, outside the timed
// part, so that memory handed to JavaScript is freed as a real caller's
// would be; the cost of fresh output memory stays inside the timing. The
// order of the contenders turns round every round.
//
// VELMOR_BENCH_QUICK=1 runs fewer rounds, for a sanity check.
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawnSync } = require('child_process');

const velmor = require('../lib/native');
const { record } = require('./report');
const targets = require('./targets');

const QUICK = process.env.VELMOR_BENCH_QUICK === '1';
const ROUNDS = QUICK ? 5 : 15;
const BATCH_BYTES = QUICK ? 16 << 20 : 48 << 20;
const CLI_RUNS = QUICK ? 3 : 7;
const SIZES = [4 << 10, 64 << 10, 1 << 20, 16 << 20];
const LARGEST = SIZES[SIZES.length - 1];

function collectJs(dir, out, budget) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
  } catch {
    return;
  }
  for (const entry of entries) {
    if (budget.left <= 0) return;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) collectJs(full, out, budget);
    else if (entry.isFile() && entry.name.endsWith('.js')) {
      const data = fs.readFileSync(full);
      out.push(data);
      budget.left -= data.length;
    }
  }
}

/** LARGEST bytes of the .js files found under the node_modules folders, repeated as needed. */
function javascriptText() {
  const parts = [];
  const budget = { left: LARGEST };
  for (const dir of [path.join(__dirname, 'node_modules'), path.join(__dirname, '..', 'node_modules')]) {
    collectJs(dir, parts, budget);
  }
  if (parts.length === 0) throw new Error('no .js files found under node_modules; run npm install first');
  const once = Buffer.concat(parts);
  const out = Buffer.alloc(LARGEST);
  for (let pos = 0; pos < LARGEST; pos += once.length) once.copy(out, pos, 0, Math.min(once.length, LARGEST - pos));
  return { data: out, distinct: once.length };
}

function loadNpmLz4() {
  // The package's native part exists only when npm ran its install script;
  // without it only its pure JavaScript block functions are left, which are
  // no measure of the library's speed.
  try {
    const lz4 = require('lz4');
    const dir = path.dirname(require.resolve('lz4/package.json'));
    const native = fs.existsSync(path.join(dir, 'build', 'Release', 'lz4.node'));
    return { name: native ? 'npm lz4' : 'npm lz4 (JavaScript)', encode: lz4.encodeBlock, decode: lz4.decodeBlock };
  } catch {
    return null;
  }
}

function loadLz4Napi() {
  try {
    return require('lz4-napi');
  } catch {
    return null;
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const turn = () => new Promise(setImmediate);

/**
 * Medians in MB/s of each contender ({ name, run }) over interleaved rounds;
 * `run` is synchronous or returns a promise. Returns the medians in order.
 */
async function sideBySide(size, contenders) {
  const calls = Math.max(3, Math.round(BATCH_BYTES / size));
  const samples = contenders.map(() => []);
  for (const c of contenders) {
    if (c.run) await c.run();
    await turn();
  }
  const order = contenders.map((_, i) => i);
  for (let round = 0; round < ROUNDS; round++) {
    // The order turns round every round: the second of two batches in a row
    // runs a little faster (caches, clock), and no contender may keep that
    // place.
    for (const i of round % 2 ? [...order].reverse() : order) {
      const { run, async, measure } = contenders[i];
      if (measure) {
        // A native program times its own batch.
        samples[i].push(measure(calls));
        await turn();
        continue;
      }
      const start = process.hrtime.bigint();
      if (async) {
        // One call in flight at a time: the figure is the cost of one call
        // (its hop to a pool thread and back included), not the pool's width.
        for (let n = 0; n < calls; n++) await run();
      } else {
        for (let n = 0; n < calls; n++) run();
      }
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      samples[i].push((size * calls) / seconds / 1e6);
      await turn();
    }
  }
  return samples.map(median);
}

/** Runs `lz4 -b1` once on `file` and parses its compress and decompress speeds. */
function lz4Command(file) {
  const run = spawnSync('lz4', ['-b1', '-i1', file], { encoding: 'utf8' });
  if (run.error || run.status !== 0) return null;
  const text = `${run.stdout}${run.stderr}`.split('\r').join('\n');
  const matches = [...text.matchAll(/:\s*(\d+) ->\s*(\d+) \(\s*([\d.]+)\),\s*([\d.]+) MB\/s ,\s*([\d.]+) MB\/s/g)];
  if (matches.length === 0) return null;
  const last = matches[matches.length - 1];
  return { compress: Number(last[4]), decompress: Number(last[5]) };
}

/**
 * The command line's figures on `data` next to this module's ...To speeds,
 * run by run in turns: medians { cli: {compress, decompress}, own: {...} }.
 */
async function againstCommandLine(data, label) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-lz4-bench-'));
  try {
    const file = path.join(dir, `${label}.bin`);
    fs.writeFileSync(file, data);
    if (!lz4Command(file)) return null;
    const room = Buffer.alloc(velmor.lz4CompressBound(data.length));
    const block = velmor.lz4CompressBlock(data);
    const restored = Buffer.alloc(data.length);
    const cli = { compress: [], decompress: [] };
    const own = { compress: [], decompress: [] };
    for (let i = 0; i < CLI_RUNS; i++) {
      const figures = lz4Command(file);
      if (figures) {
        cli.compress.push(figures.compress);
        cli.decompress.push(figures.decompress);
      }
      const [c] = await sideBySide(data.length, [{ run: () => velmor.lz4CompressBlockTo(data, room) }]);
      const [d] = await sideBySide(data.length, [{ run: () => velmor.lz4DecompressBlockTo(block, data.length, restored) }]);
      own.compress.push(c);
      own.decompress.push(d);
    }
    const m = (o) => ({ compress: median(o.compress), decompress: median(o.decompress) });
    return { cli: m(cli), own: m(own) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

/**
 * The C floor: a program that makes one-block calls of the same liblz4 that
 * the module links (LZ4_compress_default, LZ4_decompress_safe; Debian's
 * liblz4.a), timing a batch of calls itself. Returns
 * { compress(file, size, calls), decompress(file, size, calls) } in MB/s,
 * or null without a compiler.
 */
function buildCFloor(dir) {
  fs.writeFileSync(path.join(dir, 'floor.c'), `
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
/* floor c|d FILE SIZE CALLS: c compresses the first SIZE bytes of FILE,
   d decompresses the block in FILE to SIZE bytes; prints MB/s of
   uncompressed bytes over CALLS one-block calls. */
int main(int argc, char** argv) {
  if (argc != 5) return 2;
  FILE* f = fopen(argv[2], "rb");
  if (!f) return 2;
  fseek(f, 0, SEEK_END);
  long fileSize = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* in = malloc(fileSize);
  if (fread(in, 1, fileSize, f) != (size_t)fileSize) return 2;
  fclose(f);
  int size = atoi(argv[3]);
  long calls = atol(argv[4]);
  int room = LZ4_compressBound(size);
  char* out = malloc(room > size ? room : size);
  int compress = strcmp(argv[1], "c") == 0;
  long sink = 0;
  /* One call first, as the module's contenders are warmed up. */
  sink += compress ? LZ4_compress_default(in, out, size, room) : LZ4_decompress_safe(in, out, (int)fileSize, size);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  for (long i = 0; i < calls; i++)
    sink += compress ? LZ4_compress_default(in, out, size, room) : LZ4_decompress_safe(in, out, (int)fileSize, size);
  clock_gettime(CLOCK_MONOTONIC, &b);
  double seconds = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  printf("%.1f %ld\\n", (double)size * calls / seconds / 1e6, sink & 1);
  return 0;
}
`);
  const bin = path.join(dir, 'floor');
  const built = spawnSync('cc', ['-O2', '-o', bin, path.join(dir, 'floor.c'), '-l:liblz4.a']);
  if (built.error || built.status !== 0) return null;
  const run = (mode) => (file, size, calls) => {
    const r = spawnSync(bin, [mode, file, String(size), String(calls)], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`C floor failed: ${r.stderr}`);
    return Number(r.stdout.split(' ')[0]);
  };
  return { compress: run('c'), decompress: run('d') };
}

function checkInterop(input, napi, npm) {
  // Every encoder's raw block must decode with every decoder; lz4-napi puts
  // the uncompressed size (4 bytes, little-endian) in front of its block.
  const ours = velmor.lz4CompressBlock(input);
  const problems = [];
  if (napi) {
    const theirs = napi.compressSync(input);
    if (theirs.readUInt32LE(0) !== input.length || !velmor.lz4DecompressBlock(theirs.subarray(4), input.length).equals(input))
      problems.push('lz4-napi block does not decode here');
    if (!napi.uncompressSync(withSizePrefix(ours, input.length)).equals(input)) problems.push('lz4-napi cannot decode our block');
  }
  if (npm) {
    const room = Buffer.alloc(velmor.lz4CompressBound(input.length));
    const n = npm.encode(input, room);
    if (n > 0 && !velmor.lz4DecompressBlock(room.subarray(0, n), input.length).equals(input))
      problems.push('npm lz4 block does not decode here');
    const out = Buffer.alloc(input.length);
    if (npm.decode(ours, out) !== input.length || !out.equals(input)) problems.push('npm lz4 cannot decode our block');
  }
  return problems;
}

function withSizePrefix(block, size) {
  const prefixed = Buffer.alloc(block.length + 4);
  prefixed.writeUInt32LE(size, 0);
  block.copy(prefixed, 4);
  return prefixed;
}

function sizeName(size) {
  return size >= 1 << 20 ? `${size >> 20} MiB` : `${size >> 10} KiB`;
}

function sizeKey(size) {
  return size >= 1 << 20 ? `${size >> 20}m` : `${size >> 10}k`;
}

const rows = [];

const kFreshFloor = '...To into a fresh Buffer';
const kCFloor = 'C one-block call';

function show(id, label, own, peer, peerName, floor, floorName) {
  rows.push([id, label, own, peer, peerName, floor, floorName]);
  record({ id, label, velmor: own, unit: 'MB/s', peer, peerName, floor, floorName, higherIsBetter: true });
}

async function benchCase(kind, input, napi, npm, floor, dir) {
  const size = input.length;
  const room = Buffer.alloc(velmor.lz4CompressBound(size));
  const block = velmor.lz4CompressBlock(input);
  const prefixed = withSizePrefix(block, size);
  const restored = Buffer.alloc(size);
  const key = `${kind}.${sizeKey(size)}`;
  const name = `${kind} ${sizeName(size)}`;

  // The ...To forms next to the npm lz4 package and to the C one-block
  // calls, all in the same interleaved rounds.
  const inputFile = path.join(dir, `${key}.in`);
  const blockFile = path.join(dir, `${key}.lz4`);
  if (floor) {
    fs.writeFileSync(inputFile, input);
    fs.writeFileSync(blockFile, block);
  }
  const withFloor = (contenders, measure) => (floor ? [...contenders, { measure }] : contenders);
  if (npm || floor) {
    const [own, ...others] = await sideBySide(size, withFloor([
      { run: () => velmor.lz4CompressBlockTo(input, room) },
      ...(npm ? [{ run: () => npm.encode(input, room) }] : []),
    ], (calls) => floor.compress(inputFile, size, calls)));
    const peer = npm ? others.shift() : undefined;
    if (npm) show(`lz4.compressTo.${key}`, `LZ4 compress into a Buffer, ${name}`, own, peer, npm.name);
    if (floor) show(`lz4.compressTo.${key}.c`, `LZ4 compress into a Buffer vs C, ${name}`, own, undefined, undefined, others[0], kCFloor);
    const [ownD, ...othersD] = await sideBySide(size, withFloor([
      { run: () => velmor.lz4DecompressBlockTo(block, size, restored) },
      ...(npm ? [{ run: () => npm.decode(block, restored) }] : []),
    ], (calls) => floor.decompress(blockFile, size, calls)));
    const peerD = npm ? othersD.shift() : undefined;
    if (npm) show(`lz4.decompressTo.${key}`, `LZ4 decompress into a Buffer, ${name}`, ownD, peerD, npm.name);
    if (floor) {
      show(`lz4.decompressTo.${key}.c`, `LZ4 decompress into a Buffer vs C, ${name}`, ownD, undefined, undefined, othersD[0], kCFloor);
    }
  }
  if (napi) {
    // The floor of an allocating form: the library's work into a Buffer that
    // JavaScript has just made, the cheapest new Buffer there is (for
    // compression one of the worst-case size, as the output's size is only
    // known afterwards). Neither this module nor a peer can return a new
    // Buffer for less.
    const [own, peer, floor] = await sideBySide(size, [
      { run: () => velmor.lz4CompressBlock(input) },
      { run: () => napi.compressSync(input) },
      {
        run: () => {
          const out = Buffer.allocUnsafeSlow(room.length);
          return out.subarray(0, velmor.lz4CompressBlockTo(input, out));
        },
      },
    ]);
    show(`lz4.compress.${key}`, `LZ4 compress to a new Buffer, ${name}`, own, peer, 'lz4-napi', floor, kFreshFloor);
    const [ownD, peerD, floorD] = await sideBySide(size, [
      { run: () => velmor.lz4DecompressBlock(block, size) },
      { run: () => napi.uncompressSync(prefixed) },
      {
        run: () => {
          const out = Buffer.allocUnsafeSlow(size);
          velmor.lz4DecompressBlockTo(block, size, out);
          return out;
        },
      },
    ]);
    show(`lz4.decompress.${key}`, `LZ4 decompress to a new Buffer, ${name}`, ownD, peerD, 'lz4-napi', floorD, kFreshFloor);
    const [ownA, peerA] = await sideBySide(size, [
      { run: () => velmor.lz4CompressBlockAsync(input), async: true },
      { run: () => napi.compress(input), async: true },
    ]);
    show(`lz4.compressAsync.${key}`, `LZ4 compress on the pool, ${name}`, ownA, peerA, 'lz4-napi');
    const [ownAD, peerAD] = await sideBySide(size, [
      { run: () => velmor.lz4DecompressBlockAsync(block, size), async: true },
      { run: () => napi.uncompress(prefixed), async: true },
    ]);
    show(`lz4.decompressAsync.${key}`, `LZ4 decompress on the pool, ${name}`, ownAD, peerAD, 'lz4-napi');
  }
}

function printTable() {
  const cell = (x) => (x === undefined || x === null ? '' : x.toFixed(0));
  console.log(`\n${'MB/s'.padEnd(58)}${'velmor'.padStart(8)}${'other'.padStart(8)}  ${'other is'.padEnd(10)}`
    + `${'ratio'.padStart(7)}${'target'.padStart(8)}`);
  for (const [id, label, own, peer, peerName, floor, floorName] of rows) {
    const target = targets[id];
    const onFloor = target ? target.against === 'floor' : floor !== undefined;
    const against = onFloor ? floor : peer;
    const ratio = own / against;
    const verdict = target ? `${target.ratio.toFixed(2)} ${ratio >= target.ratio ? 'met' : 'MISSED'}` : '';
    console.log(`${label.padEnd(58)}${cell(own).padStart(8)}${cell(against).padStart(8)}  `
      + `${String(onFloor ? floorName : peerName).padEnd(10)}${ratio.toFixed(2).padStart(6)}x  ${verdict}`);
  }
}

async function main() {
  const text = javascriptText();
  const random = crypto.randomBytes(LARGEST);
  const napi = loadLz4Napi();
  const npm = loadNpmLz4();
  console.log(`LZ4 blocks: medians of ${ROUNDS} interleaved rounds, batches of about ${BATCH_BYTES >> 20} MiB; MB/s`);
  console.log(`JavaScript text: ${text.distinct} distinct bytes of .js files from node_modules, repeated`);
  console.log(`peers: lz4-napi ${napi ? 'loaded' : 'missing'}; npm lz4 ${npm ? (npm.name === 'npm lz4' ? 'native build' : 'JavaScript only') : 'missing'}; `
    + `lz4 command ${spawnSync('lz4', ['--version']).status === 0 ? 'found' : 'missing'}`);
  for (const input of [text.data.subarray(0, 1 << 20), random.subarray(0, 1 << 20)]) {
    const problems = checkInterop(input, napi, npm);
    console.log(problems.length ? `interop problems: ${problems.join('; ')}` : 'interop: every block decodes with every decoder');
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-lz4-floor-'));
  try {
    const floor = buildCFloor(dir);
    console.log(`C floor: ${floor ? 'built (cc -O2, Debian liblz4.a)' : 'no C compiler or liblz4.a, not measured'}`);
    for (const [kind, data] of [['text', text.data], ['random', random]]) {
      // A fresh copy per size, so that no case reads another's warm cache lines.
      for (const size of SIZES) await benchCase(kind, Buffer.from(data.subarray(0, size)), napi, npm, floor, dir);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  for (const [kind, data] of [['text', text.data], ['random', random]]) {
    const vs = await againstCommandLine(data, kind);
    if (!vs) continue;
    const name = `${kind} ${sizeName(LARGEST)}`;
    show(`lz4.cli.compress.${kind}`, `LZ4 compress into a Buffer vs lz4 -b1, ${name}`, vs.own.compress, undefined,
      undefined, vs.cli.compress, 'lz4 -b1');
    show(`lz4.cli.decompress.${kind}`, `LZ4 decompress into a Buffer vs lz4 -b1, ${name}`, vs.own.decompress,
      undefined, undefined, vs.cli.decompress, 'lz4 -b1');
  }
  printTable();
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

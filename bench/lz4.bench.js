'use strict';
// LZ4 block compression and decompression speed, side by side with lz4-napi,
// the npm `lz4` package's block functions and the lz4 command line's own
// benchmark mode, on 16 MiB of JavaScript text and 16 MiB of random bytes.
// Speeds are MB/s of uncompressed bytes (1 MB = 1,000,000 bytes, the unit
// the command line prints): the fastest of repeated runs, as `lz4 -b` does,
// and in brackets the mean over all runs, which also carries the cost of
// fresh memory (page faults, garbage collection) for functions that return
// new Buffers.
const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { spawnSync } = require('child_process');

const velmor = require('../lib/native');

const SIZE = 16 * 1024 * 1024;
const SECONDS = 1.5;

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

/** 16 MiB of the .js files found under the node_modules folders, repeated as needed. */
function javascriptText() {
  const parts = [];
  const budget = { left: SIZE };
  for (const dir of [path.join(__dirname, 'node_modules'), path.join(__dirname, '..', 'node_modules')]) {
    collectJs(dir, parts, budget);
  }
  if (parts.length === 0) throw new Error('no .js files found under node_modules; run npm install first');
  const once = Buffer.concat(parts);
  const out = Buffer.alloc(SIZE);
  for (let pos = 0; pos < SIZE; pos += once.length) once.copy(out, pos, 0, Math.min(once.length, SIZE - pos));
  return { data: out, distinct: once.length };
}

/**
 * Speeds of `fn` over repeated runs lasting about SECONDS: { best, mean } in
 * MB/s, from the fastest run and from all runs together.
 */
async function measure(fn) {
  await fn();
  let best = Infinity;
  let total = 0;
  let runs = 0;
  const until = process.hrtime.bigint() + BigInt(Math.round(SECONDS * 1e9));
  for (; runs < 3 || process.hrtime.bigint() < until; runs++) {
    const start = process.hrtime.bigint();
    const pending = fn();
    if (pending && typeof pending.then === 'function') await pending;
    const took = Number(process.hrtime.bigint() - start) / 1e9;
    total += took;
    if (took < best) best = took;
    // Node.js frees the memory of external Buffers (this module's and
    // lz4-napi's results) only from the event loop, so every run is followed
    // by a turn of it, outside the timed part, as a real caller's would be.
    await new Promise(setImmediate);
  }
  return { best: SIZE / best / 1e6, mean: (SIZE * runs) / total / 1e6 };
}

function loadNpmLz4() {
  // The package's native part exists only when npm ran its install script;
  // without it the package cannot be loaded, and only its pure JavaScript
  // block functions (lib/binding.js) are left.
  try {
    const lz4 = require('lz4');
    const native = fs.existsSync(path.join(path.dirname(require.resolve('lz4/package.json')), 'build', 'Release', 'lz4.node'));
    return { kind: native ? 'native build' : 'JavaScript', encode: lz4.encodeBlock, decode: lz4.decodeBlock };
  } catch {
    try {
      const js = require('lz4/lib/binding');
      return { kind: 'JavaScript fallback', encode: js.compress, decode: js.uncompress };
    } catch {
      return null;
    }
  }
}

function loadLz4Napi() {
  try {
    return require('lz4-napi');
  } catch {
    return null;
  }
}

/** Runs `lz4 -b1` on a file holding `data` and parses its speeds. */
function lz4Command(data, name, extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-lz4-bench-'));
  try {
    const file = path.join(dir, name);
    fs.writeFileSync(file, data);
    const run = spawnSync('lz4', ['-b1', ...extra, file], { encoding: 'utf8' });
    if (run.error || run.status !== 0) return null;
    const text = `${run.stdout}${run.stderr}`.split('\r').join('\n');
    const matches = [...text.matchAll(/:\s*(\d+) ->\s*(\d+) \(\s*([\d.]+)\),\s*([\d.]+) MB\/s ,\s*([\d.]+) MB\/s/g)];
    if (matches.length === 0) return null;
    const last = matches[matches.length - 1];
    return { compressed: Number(last[2]), compress: Number(last[4]), decompress: Number(last[5]) };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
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
    const prefixed = Buffer.concat([Buffer.alloc(4), ours]);
    prefixed.writeUInt32LE(input.length, 0);
    if (!napi.uncompressSync(prefixed).equals(input)) problems.push('lz4-napi cannot decode our block');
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

function pad(text, width) {
  return String(text).padEnd(width);
}

async function benchInput(label, input, napi, npm) {
  const bound = velmor.lz4CompressBound(SIZE);
  const room = Buffer.alloc(bound);
  const block = velmor.lz4CompressBlock(input);
  const restored = Buffer.alloc(SIZE);
  const rows = [];

  rows.push(['velmor lz4CompressBlockTo / lz4DecompressBlockTo',
    await measure(() => { velmor.lz4CompressBlockTo(input, room); }),
    await measure(() => { velmor.lz4DecompressBlockTo(block, SIZE, restored); })]);
  rows.push(['velmor lz4CompressBlock / lz4DecompressBlock (new Buffers)',
    await measure(() => { velmor.lz4CompressBlock(input); }),
    await measure(() => { velmor.lz4DecompressBlock(block, SIZE); })]);
  rows.push(['velmor ...Async (pool thread, new Buffers)',
    await measure(() => velmor.lz4CompressBlockAsync(input)),
    await measure(() => velmor.lz4DecompressBlockAsync(block, SIZE))]);

  let napiRow = null;
  if (napi) {
    const theirs = napi.compressSync(input);
    napiRow = ['lz4-napi compressSync / uncompressSync',
      await measure(() => { napi.compressSync(input); }),
      await measure(() => { napi.uncompressSync(theirs); })];
    rows.push(napiRow);
  }
  if (npm) {
    const theirsRoom = Buffer.alloc(bound);
    const n = npm.encode(input, theirsRoom);
    // The package returns 0 for input it finds incompressible; decoding then
    // has nothing to work on, so it decodes this module's block instead.
    const theirs = n > 0 ? theirsRoom.subarray(0, n) : block;
    rows.push([`npm lz4 encodeBlock / decodeBlock (${npm.kind})`,
      await measure(() => { npm.encode(input, theirsRoom); }),
      await measure(() => { npm.decode(theirs, restored); })]);
  }
  const cliDefault = lz4Command(input, `${label}.bin`);
  const cliWhole = lz4Command(input, `${label}.bin`, [`-B${SIZE}`]);
  const fixed = (value) => ({ best: value, mean: null });
  if (cliDefault) rows.push(['lz4 -b1 (command line, default blocks)', fixed(cliDefault.compress), fixed(cliDefault.decompress)]);
  if (cliWhole) {
    rows.push([`lz4 -b1 -B${SIZE} (one 16 MiB block)`, fixed(cliWhole.compress), fixed(cliWhole.decompress)]);
  }

  console.log(`\n${label}: ${SIZE} bytes -> ${block.length} bytes (ratio ${(SIZE / block.length).toFixed(3)})`);
  const cell = (m) => pad(m.best.toFixed(1) + (m.mean === null ? '' : ` (${m.mean.toFixed(1)})`), 22);
  console.log(`${pad('MB/s: fastest (mean)', 62)}${pad('compress', 22)}decompress`);
  for (const [name, c, d] of rows) console.log(`${pad(name, 62)}${cell(c)}${cell(d)}`);

  const [ours, oursNew] = rows;
  const ratio = (a, b) => `${(a / b * 100).toFixed(1)}%`;
  for (const [name, ref] of [['lz4 -b1', cliDefault], [`lz4 -b1 -B${SIZE}`, cliWhole]]) {
    if (!ref) continue;
    console.log(`  velmor To vs ${name} (fastest): compress ${ratio(ours[1].best, ref.compress)}, `
      + `decompress ${ratio(ours[2].best, ref.decompress)} (target >= 95%)`);
  }
  if (napiRow) {
    for (const [label, row] of [['To', ours], ['new Buffers', oursNew]]) {
      console.log(`  velmor ${label} vs lz4-napi: compress ${ratio(row[1].best, napiRow[1].best)} fastest, `
        + `${ratio(row[1].mean, napiRow[1].mean)} mean; decompress ${ratio(row[2].best, napiRow[2].best)} fastest, `
        + `${ratio(row[2].mean, napiRow[2].mean)} mean (target > 100%)`);
    }
  }
}

async function main() {
  const text = javascriptText();
  const random = crypto.randomBytes(SIZE);
  const napi = loadLz4Napi();
  const npm = loadNpmLz4();
  console.log(`LZ4 blocks, ${SIZE} bytes per input; fastest run of about ${SECONDS} s of repeats each`);
  console.log(`JavaScript text: ${text.distinct} distinct bytes of .js files from node_modules, repeated`);
  console.log(`peers: lz4-napi ${napi ? 'loaded' : 'missing'}; npm lz4 ${npm ? npm.kind : 'missing'}; `
    + `lz4 command ${spawnSync('lz4', ['--version']).status === 0 ? 'found' : 'missing'}`);
  for (const input of [text.data.subarray(0, 1 << 20), random.subarray(0, 1 << 20)]) {
    const problems = checkInterop(input, napi, npm);
    console.log(problems.length ? `interop problems: ${problems.join('; ')}` : 'interop: every block decodes with every decoder');
  }
  await benchInput('javascript-text', text.data, napi, npm);
  await benchInput('random', random, napi, npm);
}

main().catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

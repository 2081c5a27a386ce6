'use strict';
// LZ4 under hostile conditions: inputs whose buffers change length while the
// pool works on them, and memory that runs out. Each case runs in a child
// process, so that a crash shows as its exit status instead of taking the
// test runner with it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir } = require('./helpers');

const nativePath = require.resolve('../lib/native');
const sanitized = process.env.VELMOR_SANITIZED === '1';

// Runs `body` (inside an async function) in a fresh node process with the
// raw exports as `v`; `print` collects values, written as JSON at the end.
function runChild(body, { env = {}, timeout = 60000 } = {}) {
  const script = `
    const v = require(${JSON.stringify(nativePath)});
    const fs = require('fs');
    // Results are shown by their SHA-256, which is short enough to print.
    const digest = (b) => require('crypto').createHash('sha256').update(b).digest('hex');
    const settle = (p) => p.then((r) => (r instanceof Uint8Array ? digest(r) : r), (e) => 'rejected: ' + e.message);
    const attempt = (fn) => { try { const r = fn(); return r && typeof r.then === 'function' ? settle(r) : r instanceof Uint8Array ? digest(r) : r; }
      catch (e) { return 'threw: ' + e.message; } };
    const out = [];
    const print = (x) => out.push(x);
    (async () => { ${body} })().then(() => { fs.writeSync(1, JSON.stringify(out)); process.exit(0); },
      (e) => { process.stderr.write(String(e && e.stack)); process.exit(3); });`;
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8', timeout, killSignal: 'SIGKILL', env: { ...process.env, ...env },
  });
  const how = run.signal ? `signal ${run.signal}` : `status ${run.status}`;
  assert.equal(run.status, 0, `child ended with ${how}: ${run.stderr.slice(-2000)}`);
  return JSON.parse(run.stdout);
}

test('async LZ4 inputs over resizable or growable buffers give the fixed-length results, and shrinking them mid-call cannot crash', () => {
  const dir = tempDir();
  const seen = runChild(`
    const dir = ${JSON.stringify(dir)};
    // Text with some variety, so that compression takes a while.
    const text = (size) => {
      const out = Buffer.alloc(size);
      let x = 12345;
      for (let i = 0; i < size; i++) { x = (x * 1103515245 + 12345) >>> 0; out[i] = 97 + ((x >>> 24) % 8); }
      return out;
    };
    const kinds = {
      fixed: (bytes) => new Uint8Array(bytes),
      resizable: (bytes) => { const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 2 }); const u = new Uint8Array(ab, 0, bytes.length); u.set(bytes); return u; },
      tracking: (bytes) => { const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 2 }); const u = new Uint8Array(ab); u.set(bytes); return u; },
      growable: (bytes) => { const sab = new SharedArrayBuffer(bytes.length, { maxByteLength: bytes.length * 2 }); const u = new Uint8Array(sab); u.set(bytes); return u; },
    };
    const plain = text(100000);
    const packed = v.lz4CompressBlock(plain);
    for (const [kind, make] of Object.entries(kinds)) {
      const file = dir + '/' + kind;
      print([kind,
        await settle(v.lz4CompressBlockAsync(make(plain))),
        await settle(v.lz4CompressBlockAsync(make(plain), 1000, 5000)),
        await settle(v.lz4DecompressBlockAsync(make(packed), plain.length)),
        await settle(v.lz4DecompressAndWrite(make(packed), plain.length, file)),
        fs.readFileSync(file).equals(plain)]);
    }
    // A large input shrunk to nothing on the next turn while the pool is
    // still working on it.
    const size = 64 << 20;
    const big = text(size);
    const bigPacked = v.lz4CompressBlock(big);
    const calls = {
      compress: (u) => v.lz4CompressBlockAsync(u),
      decompress: (u) => v.lz4DecompressBlockAsync(u, size),
      decompressAndWrite: (u) => v.lz4DecompressAndWrite(u, size, dir + '/big'),
    };
    for (const [name, call] of Object.entries(calls)) {
      const bytes = name === 'compress' ? big : bigPacked;
      const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length });
      const view = new Uint8Array(ab);
      view.set(bytes);
      const pending = call(view);
      setImmediate(() => ab.resize(0));
      const got = await settle(pending);
      const want = await settle(call(new Uint8Array(bytes)));
      print([name, got === want]);
    }
    print(['written', fs.readFileSync(dir + '/big').equals(big)]);`, { timeout: 120000 });
  const [fixed, ...others] = seen.slice(0, 4);
  assert.equal(fixed[0], 'fixed');
  assert.equal(fixed[5], true);
  for (const row of others) assert.deepEqual(row.slice(1), fixed.slice(1), row[0]);
  assert.deepEqual(seen.slice(4), [['compress', true], ['decompress', true], ['decompressAndWrite', true], ['written', true]]);
});

// An allocator shim for LD_PRELOAD: while the first byte of the file named
// by VELMOR_FAIL_ALLOC_FILE (mapped at load, so that every thread sees a
// write at once) is 'n' or 'm', operator new or malloc fails when the module
// itself calls it (the caller's address lies in one of its .node files,
// whichever build is loaded);
// everything else is served.
const kShim = `
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <new>
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_memalign(size_t, size_t);
static volatile const char* armed = nullptr;
__attribute__((constructor)) static void mapFlag() {
  const char* file = getenv("VELMOR_FAIL_ALLOC_FILE");
  int fd = file ? open(file, O_RDONLY) : -1;
  if (fd < 0) return;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (page != MAP_FAILED) armed = static_cast<const char*>(page);
}
static bool failing(char kind, void* caller) {
  if (!armed || *armed != kind) return false;
  Dl_info info;
  if (!dladdr(caller, &info) || !info.dli_fname) return false;
  const size_t len = strlen(info.dli_fname);
  return len > 5 && strcmp(info.dli_fname + len - 5, ".node") == 0;
}
extern "C" void* malloc(size_t n) {
  if (failing('m', __builtin_return_address(0))) return nullptr;
  return __libc_malloc(n);
}
extern "C" void* aligned_alloc(size_t a, size_t n) {
  if (failing('m', __builtin_return_address(0))) return nullptr;
  return __libc_memalign(a, n);
}
void* operator new(size_t n) {
  if (failing('n', __builtin_return_address(0))) throw std::bad_alloc();
  void* p = __libc_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (failing('n', __builtin_return_address(0))) return nullptr;
  return __libc_malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  if (failing('n', __builtin_return_address(0))) return nullptr;
  return __libc_malloc(n ? n : 1);
}
`;

function buildShim() {
  const dir = tempDir();
  const source = path.join(dir, 'fail_alloc.cc');
  const shim = path.join(dir, 'fail_alloc.so');
  fs.writeFileSync(source, kShim);
  const r = spawnSync('g++', ['-shared', '-fPIC', '-O1', '-o', shim, source, '-ldl'], { encoding: 'utf8' });
  return r.status === 0 ? shim : null;
}

test('LZ4 functions report out of memory as an Error or a rejection, never an abort', { skip: sanitized && 'the sanitizer runtime owns the allocator' }, (t) => {
  const shim = buildShim();
  if (!shim) return t.skip('no C++ compiler');
  const dir = tempDir();
  const flagFile = path.join(dir, 'flag');
  fs.writeFileSync(flagFile, Buffer.alloc(4096, '0'));
  const seen = runChild(`
    const dir = ${JSON.stringify(dir)};
    const input = (size) => { const b = Buffer.alloc(size); for (let i = 0; i < size; i++) b[i] = (i * 7) % 251; return b; };
    const resizable = (bytes) => { const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 2 }); const u = new Uint8Array(ab); u.set(bytes); return u; };
    // Every row takes a size of its own class (sizes 1.5 times apart), and
    // its block is made in a caller's array, so that no output block kept
    // from an earlier call can stand in for the allocation that fails.
    let size = 40000;
    const rows = [
      ['new', 'lz4CompressBlockAsync', (b) => v.lz4CompressBlockAsync(b)],
      ['new', 'lz4DecompressBlockAsync', (b, p) => v.lz4DecompressBlockAsync(p, b.length)],
      ['new', 'lz4ReadAndCompress', () => v.lz4ReadAndCompress('/x')],
      ['new', 'lz4DecompressAndWrite', (b, p) => v.lz4DecompressAndWrite(p, b.length, '/x')],
      ['malloc', 'lz4CompressBlock', (b) => v.lz4CompressBlock(b)],
      ['malloc', 'lz4DecompressBlock', (b, p) => v.lz4DecompressBlock(p, b.length)],
      ['malloc', 'lz4CompressBlockAsync', (b) => v.lz4CompressBlockAsync(b)],
      ['malloc', 'lz4DecompressBlockAsync', (b, p) => v.lz4DecompressBlockAsync(p, b.length)],
      ['malloc', 'lz4CompressBlockAsync', (b) => v.lz4CompressBlockAsync(resizable(b))],
      ['malloc', 'lz4DecompressBlockAsync', (b, p) => v.lz4DecompressBlockAsync(resizable(p), b.length)],
      ['malloc', 'lz4DecompressAndWrite', (b, p) => v.lz4DecompressAndWrite(p, b.length, dir + '/out')],
    ];
    const flag = fs.openSync(process.env.VELMOR_FAIL_ALLOC_FILE, 'r+');
    const arm = (c) => fs.writeSync(flag, c, 0);
    for (const [kind, name, call] of rows) {
      const bytes = input(size = Math.round(size * 1.5));
      const room = Buffer.alloc(v.lz4CompressBound(bytes.length));
      const packed = room.subarray(0, v.lz4CompressBlockTo(bytes, room));
      // Armed until the call has settled: pool threads allocate meanwhile.
      arm(kind[0]);
      const got = await attempt(() => call(bytes, packed));
      arm('0');
      // Afterwards the same call works.
      const again = await attempt(() => call(bytes, packed));
      print([kind, name, got, typeof again === 'string' && /^(threw|rejected)/.test(again) ? again : 'works']);
    }
    print(['out', fs.existsSync(dir + '/out')]);`, { env: { LD_PRELOAD: shim, VELMOR_FAIL_ALLOC_FILE: flagFile } });
  const oom = (kind, name) => [kind, name, `${name === 'lz4CompressBlock' || name === 'lz4DecompressBlock' || kind === 'new' ? 'threw' : 'rejected'}: ${name}: out of memory`, 'works'];
  const expected = [
    oom('new', 'lz4CompressBlockAsync'),
    oom('new', 'lz4DecompressBlockAsync'),
    oom('new', 'lz4ReadAndCompress'),
    oom('new', 'lz4DecompressAndWrite'),
    oom('malloc', 'lz4CompressBlock'),
    oom('malloc', 'lz4DecompressBlock'),
    oom('malloc', 'lz4CompressBlockAsync'),
    oom('malloc', 'lz4DecompressBlockAsync'),
    // A resizable input is copied at the call; without memory for the copy
    // the call throws.
    ['malloc', 'lz4CompressBlockAsync', 'threw: lz4CompressBlockAsync: out of memory', 'works'],
    ['malloc', 'lz4DecompressBlockAsync', 'threw: lz4DecompressBlockAsync: out of memory', 'works'],
    oom('malloc', 'lz4DecompressAndWrite'),
    ['out', true],
  ];
  // lz4ReadAndCompress and the second lz4DecompressAndWrite of a missing
  // path fail for the path once memory is back.
  seen[2][3] = seen[2][3].replace(/^rejected: lz4ReadAndCompress: cannot open file$/, 'works');
  seen[3][3] = seen[3][3].replace(/^rejected: lz4DecompressAndWrite: failed to open file for writing$/, 'works');
  assert.deepEqual(seen, expected);
});

test('an output copied past the external-memory budget reports out of memory, never an abort', { skip: sanitized && 'the sanitizer runtime cannot start in a capped address space' }, (t) => {
  if (spawnSync('prlimit', ['--version']).status !== 0) return t.skip('prlimit is not installed');
  // Past 128 MiB of unfinalized output Buffers, outputs are copied into V8's
  // memory; when that memory cannot be had, the call fails as this module's
  // out of memory.
  const seen = runChild(`
    require('v8').setFlagsFromString('--expose-gc');
    const gc = require('vm').runInNewContext('gc');
    const plain = (n) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i += 4096) b[i] = i & 255; return b; };
    const size = 24 << 20;
    const block = v.lz4CompressBlock(plain(size));
    // A 24 MiB output block goes back to the kept blocks once its Buffer is
    // collected and finalized.
    v.lz4DecompressBlock(block, size);
    gc();
    await new Promise(setImmediate);
    await new Promise(setImmediate);
    // Outputs of another size hold the budget.
    const small = v.lz4CompressBlock(plain(16 << 20));
    const held = [];
    for (let i = 0; i < 9; i++) held.push(v.lz4DecompressBlock(small, 16 << 20));
    const mapped = Number(fs.readFileSync('/proc/self/status', 'utf8').match(/VmSize:\\s+(\\d+)/)[1]) * 1024;
    const cap = require('child_process').spawnSync('prlimit', ['--pid', String(process.pid), '--as=' + (mapped + 8 * 1048576)]);
    if (cap.status !== 0) throw new Error('prlimit: ' + cap.stderr);
    print(attempt(() => v.lz4DecompressBlock(block, size)));
    print(held.length);`);
  assert.deepEqual(seen, ['threw: lz4DecompressBlock: out of memory', 9]);
});

'use strict';
// Hostile inputs that cross subsystems: buffers that change length under
// the pool, files that never end or never open, path strings of hundreds of
// MiB. Each case runs in a child process, so that a crash or a hang shows as
// its exit status instead of taking the test runner with it. Last, the
// layering of the source folders that keeps these mends in one place.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir, writeTree } = require('./helpers');
const { layerViolations } = require('../scripts/check-layers');

const nativePath = require.resolve('../lib/native');
const sanitized = process.env.VELMOR_SANITIZED === '1';

// Runs `body` (inside an async function) in a fresh node process with the
// raw exports as `v`; `print` collects values, written as JSON at the end.
// `memoryKb` caps the child's address space.
function runChild(body, { timeout = 30000, memoryKb = 0 } = {}) {
  const script = `
    const v = require(${JSON.stringify(nativePath)});
    const fs = require('fs');
    const { Worker } = require('worker_threads');
    const hex = (b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength).toString('hex');
    const settle = (p) => p.then((r) => (r instanceof Uint8Array ? hex(r) : r), (e) => 'rejected: ' + e.message);
    const out = [];
    const print = (x) => out.push(x);
    (async () => { ${body} })().then(() => { process.stdout.write(JSON.stringify(out)); process.exit(0); },
      (e) => { process.stderr.write(String(e && e.stack)); process.exit(3); });`;
  const args = ['-e', script];
  const command = memoryKb ? 'bash' : process.execPath;
  const argv = memoryKb
    ? ['-c', `ulimit -v ${memoryKb} && exec "$0" "$@"`, process.execPath, ...args]
    : args;
  const run = spawnSync(command, argv, { encoding: 'utf8', timeout, killSignal: 'SIGKILL' });
  const how = run.signal ? `signal ${run.signal}` : `status ${run.status}`;
  assert.equal(run.status, 0, `child ended with ${how}: ${run.stderr.slice(-2000)}`);
  return JSON.parse(run.stdout);
}

function makeFifo(dir, name) {
  const fifo = path.join(dir, name);
  return spawnSync('mkfifo', [fifo]).status === 0 ? fifo : null;
}

test('a path list over a resizable or growable buffer gives the fixed-length result, and shrinking it mid-call cannot crash', () => {
  const dir = tempDir();
  writeTree(dir, { a: 'alpha', b: 'bravo' });
  const files = [path.join(dir, 'a'), path.join(dir, 'missing'), path.join(dir, 'b')];
  const seen = runChild(`
    const files = ${JSON.stringify(files)};
    const bytes = Buffer.from(files.map((f) => f + '\\0').join(''));
    const kinds = {
      fixed: () => new Uint8Array(bytes),
      resizable: () => { const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 4 }); const u = new Uint8Array(ab, 0, bytes.length); u.set(bytes); return u; },
      tracking: () => { const ab = new ArrayBuffer(bytes.length, { maxByteLength: bytes.length * 4 }); new Uint8Array(ab).set(bytes); return new Uint8Array(ab); },
      growable: () => { const sab = new SharedArrayBuffer(bytes.length, { maxByteLength: bytes.length * 4 }); const u = new Uint8Array(sab); u.set(bytes); return u; },
    };
    const digestOf = (state) => hex(v.streamDigestTo(state, new Uint8Array(16)));
    for (const [kind, make] of Object.entries(kinds)) {
      const row = [kind];
      row.push(await settle(v.encodedPathsDigestFilesParallelTo(make(), 2, new Uint8Array(16), 0, false)));
      row.push(await settle(v.encodedPathsDigestFilesSequentialTo(make(), new Uint8Array(16), 0, false)));
      let state = v.streamAllocState();
      await v.streamAddFilesParallel(state, make(), 2, false);
      row.push(digestOf(state));
      state = v.streamAllocState();
      await v.streamAddFilesSequential(state, make(), false);
      row.push(digestOf(state));
      print(row);
    }
    // A large list of long, missing paths, shrunk to nothing on the next
    // turn while the pool is still reading it.
    const entry = Buffer.from('/nonexistent/' + 'n'.repeat(4000) + '\\0');
    const size = 128 << 20;
    for (const call of ['parallel', 'sequential']) {
      const ab = new ArrayBuffer(size, { maxByteLength: size });
      const view = new Uint8Array(ab);
      for (let at = 0; at + entry.length <= size; at += entry.length) entry.copy(view, at);
      const fixed = new Uint8Array(view);
      const run = (list) => call === 'parallel'
        ? v.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16), 0, false)
        : v.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), 0, false);
      const pending = run(view);
      setImmediate(() => ab.resize(0));
      print([call, (await settle(pending)) === (await settle(run(fixed)))]);
    }`, { timeout: 120000 });
  const [fixed, ...others] = seen.slice(0, 4);
  assert.equal(fixed[0], 'fixed');
  for (const row of others) assert.deepEqual(row.slice(1), fixed.slice(1), row[0]);
  assert.deepEqual(seen.slice(4), [['parallel', true], ['sequential', true]]);
});

test('multi-file digests and filesEqual read regular files only: a FIFO or a device is unreadable, never a wait', (t) => {
  const dir = tempDir();
  const fifo = makeFifo(dir, 'pipe');
  if (!fifo) return t.skip('mkfifo is not available');
  writeTree(dir, { a: 'alpha' });
  const a = path.join(dir, 'a');
  const zero = path.join(dir, 'zero');
  fs.symlinkSync('/dev/zero', zero);
  const seen = runChild(`
    const a = ${JSON.stringify(a)};
    for (const odd of [${JSON.stringify(fifo)}, ${JSON.stringify(zero)}]) {
      const list = Buffer.from([a, odd, a].map((p) => p + '\\0').join(''));
      const alone = Buffer.from(a + '\\0' + a + '\\0');
      const row = [];
      // Without throwOnError: a zero slot, or the file skipped.
      row.push(await settle(v.encodedPathsDigestFilesParallelTo(list, 2, new Uint8Array(16), 0, false)));
      row.push(await settle(v.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), 0, false)) ===
               await settle(v.encodedPathsDigestFilesSequentialTo(alone, new Uint8Array(16))));
      row.push(await settle(v.encodedPathsDigestFilesParallelTo(list, 2, new Uint8Array(16))));
      row.push(await settle(v.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16))));
      row.push(await settle(v.streamAddFilesSequential(v.streamAllocState(), list)));
      row.push(await settle(v.filesEqual(odd, odd)), await settle(v.filesEqual(a, odd)));
      print(row);
    }
    const slots = Buffer.alloc(48);
    v.digestBufferTo(Buffer.from('alpha'), slots, 0);
    v.digestBufferTo(Buffer.from('alpha'), slots, 32);
    print(hex(v.digestBufferTo(slots, new Uint8Array(16))));`, { timeout: 20000 });
  const zeroSlot = seen.pop();
  const row = [zeroSlot, true,
    'rejected: digestFilesParallelTo: one or more files could not be read',
    'rejected: hashFilesSequential: read error',
    'rejected: hashFilesSequential: read error',
    false, false];
  assert.deepEqual(seen, [row, row]);
});

test('hashFiles and hashFileList refuse a FIFO or a device in a list at once, naming it, and later calls still settle', (t) => {
  const dir = tempDir();
  const fifo = makeFifo(dir, 'pipe');
  if (!fifo) return t.skip('mkfifo is not available');
  writeTree(dir, { a: 'alpha', b: 'bravo' });
  const [a, b] = ['a', 'b'].map((name) => path.join(dir, name));
  const zero = path.join(dir, 'zero');
  fs.symlinkSync('/dev/zero', zero);
  const seen = runChild(`
    const api = require(${JSON.stringify(path.join(__dirname, '..'))});
    const failure = (e) => ({ message: e.message, code: e.code, path: e.path, failures: e.failures });
    const list = ${JSON.stringify([a, fifo, zero, b])};
    print(await api.hashFiles(list).then(() => 'resolved', failure));
    print(await api.hashFiles(list, { throwOnError: false, encoding: 'hex' }));
    print(await api.hashFileList([${JSON.stringify(a)}, ${JSON.stringify(zero)}]).then(() => 'resolved', failure));
    print(await api.hashFileList([${JSON.stringify(fifo)}], { sequential: true }).then(() => 'resolved', failure));
    // The pool is free: a call made afterwards settles.
    print(await api.hashFile(${JSON.stringify(b)}, 'hex'));`, { timeout: 20000 });
  const hexOf = (text) => {
    const out = new Uint8Array(16);
    require('../lib/native').digestBufferTo(Buffer.from(text), out);
    return Buffer.from(out).toString('hex');
  };
  const refused = (file) => ({ path: file, code: 'ERR_VELMOR_NOT_REGULAR_FILE' });
  const code = 'ERR_VELMOR_NOT_REGULAR_FILE';
  assert.deepEqual(seen, [
    { message: `hashFiles: 2 files could not be read: '${fifo}' (${code}), '${zero}' (${code})`, code, path: fifo, failures: [refused(fifo), refused(zero)] },
    [hexOf('alpha'), null, null, hexOf('bravo')],
    { message: `hashFileList: 1 file could not be read: '${zero}' (${code})`, code, path: zero, failures: [refused(zero)] },
    { message: `hashFileList: 1 file could not be read: '${fifo}' (${code})`, code, path: fifo, failures: [refused(fifo)] },
    hexOf('bravo'),
  ]);
});

test('digestFileTo and streamAddFile still read a pipe the caller names, to the end of its writer', (t) => {
  const dir = tempDir();
  const fifo = makeFifo(dir, 'pipe');
  if (!fifo) return t.skip('mkfifo is not available');
  const bytes = Buffer.alloc(300000, 'piped output ');
  const seen = runChild(`
    const fifo = ${JSON.stringify(fifo)};
    const bytes = Buffer.alloc(300000, 'piped output ');
    const write = () => setTimeout(() => fs.writeFileSync(fifo, bytes), 150);
    write();
    print(await settle(v.digestFileTo(fifo, new Uint8Array(16))));
    const state = v.streamAllocState();
    v.streamAddString(state, 'head:');
    write();
    await v.streamAddFile(state, fifo);
    print(hex(v.streamDigestTo(state, new Uint8Array(16))));`);
  const expect = (buf) => {
    const out = new Uint8Array(16);
    require('../lib/native').digestBufferTo(buf, out);
    return Buffer.from(out).toString('hex');
  };
  assert.deepEqual(seen, [expect(bytes), expect(Buffer.concat([Buffer.from('head:'), bytes]))]);
});

test('terminating a worker whose file digest reads a device or waits on a pipe, or whose filesEqual compares huge files, does not hang', (t) => {
  const dir = tempDir();
  const fifo = makeFifo(dir, 'pipe');
  if (!fifo) return t.skip('mkfifo is not available');
  const zero = path.join(dir, 'zero');
  fs.symlinkSync('/dev/zero', zero);
  // Two equal sparse files of 1 TiB: comparing them to the end would take minutes.
  const huge = ['huge-a', 'huge-b'].map((name) => path.join(dir, name));
  for (const file of huge) {
    fs.writeFileSync(file, '');
    fs.truncateSync(file, 2 ** 40);
  }
  const calls = [
    `v.digestFileTo(${JSON.stringify(zero)}, new Uint8Array(16))`,
    `v.streamAddFile(v.streamAllocState(), ${JSON.stringify(zero)})`,
    `v.digestFileTo(${JSON.stringify(fifo)}, new Uint8Array(16))`,
    `v.streamAddFile(v.streamAllocState(), ${JSON.stringify(fifo)})`,
    `v.filesEqual(${JSON.stringify(huge[0])}, ${JSON.stringify(huge[1])})`,
  ];
  const seen = runChild(`
    for (const call of ${JSON.stringify(calls)}) {
      const w = new Worker(\`
        const v = require(${JSON.stringify(nativePath)});
        \${call};
        require('worker_threads').parentPort.postMessage('started');\`, { eval: true });
      await new Promise((resolve) => w.once('message', resolve));
      await new Promise((resolve) => setTimeout(resolve, 100));
      print(await w.terminate());
    }
    // The process itself still works afterwards.
    print(await settle(v.filesEqual(${JSON.stringify(__filename)}, ${JSON.stringify(__filename)})));`, { timeout: 20000 });
  assert.deepEqual(seen, [1, 1, 1, 1, 1, true]);
});

test('a path string of hundreds of MiB gets the answer of a too-long path, without copying it', (t) => {
  if (sanitized) return t.skip('the sanitizer runtime cannot run under an address-space limit');
  const seen = runChild(`
    const huge = 'p'.repeat((1 << 29) - 64);
    const long = 'p'.repeat(5000);
    const block = v.lz4CompressBlock(Buffer.from('abc'));
    const calls = [
      [(p) => v.digestFileTo(p, new Uint8Array(16)), 'rejected: hashFile: cannot open file'],
      [(p) => v.digestFileTo(p, new Uint8Array(16), 0, false), '00'.repeat(16)],
      [(p) => v.streamAddFile(v.streamAllocState(), p), 'rejected: updateFile: cannot open file'],
      [(p) => v.filesEqual(p, p), false],
      [(p) => v.filesEqual(${JSON.stringify(__filename)}, p), false],
      [(p) => v.lz4ReadAndCompress(p), 'rejected: lz4ReadAndCompress: cannot open file'],
      [(p) => v.lz4DecompressAndWrite(block, 3, p), 'rejected: lz4DecompressAndWrite: failed to open file for writing'],
      [(p) => Promise.resolve(v.findProjectRootSync(p).nearestPackageJson), null],
      [(p) => v.findProjectRoot(p).then((r) => r.gitRoot), null],
      [(p) => Promise.resolve(v.findNearestProjectFilesSync(p).packageJson), null],
      [(p) => v.findNearestProjectFiles(p).then((r) => r.nodeModules), null],
    ];
    for (const [call, answer] of calls) print([await settle(call(huge)), await settle(call(long)), answer]);`,
  { memoryKb: 1200000, timeout: 60000 });
  assert.deepEqual(seen.map(([huge, long]) => [huge, long]), seen.map(([, , answer]) => [answer, answer]));
  assert.equal(seen.length, 11, 'every call answered');
});

test('includes run one way: runtime at the bottom, hash, lz4 and project on it, cache on hash and runtime', () => {
  assert.deepEqual(layerViolations(path.join(__dirname, '..', 'src')), []);
  // The check itself, over a small tree with one include of each kind.
  const src = path.join(tempDir(), 'src');
  writeTree(src, {
    'runtime/a.h': '#include "b.h"\n#include "../hash/x.h"\n#include <napi.h>\n',
    'runtime/b.h': '',
    'hash/x.h': '#include "../runtime/a.h"\n  #  include "../cache/c.h"\n',
    'lz4/l.cc': '#include "../runtime/a.h"\n#include "../cache/c.h"\n#include "../hash/x.h"\n',
    'project/p.cc': '#include "../cache/c.h"\n',
    'cache/c.h': '#include "../hash/x.h"\n#include "../runtime/a.h"\n#include "../lz4/l.h"\n',
  });
  assert.deepEqual(layerViolations(src), [
    'src/cache/c.h:3: includes "../lz4/l.h"',
    'src/hash/x.h:2: includes "../cache/c.h"',
    'src/lz4/l.cc:2: includes "../cache/c.h"',
    'src/lz4/l.cc:3: includes "../hash/x.h"',
    'src/project/p.cc:1: includes "../cache/c.h"',
    'src/runtime/a.h:2: includes "../hash/x.h"',
  ]);
});

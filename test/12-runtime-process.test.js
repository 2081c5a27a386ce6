'use strict';
// Process-level behaviour of the runtime: what keeps node alive, the pool's
// threads and their retirement, and environments in worker threads.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const fs = require('fs');
const os = require('os');
const { spawnSync, spawn } = require('child_process');
const { tempDir, preloadLibrary, withPreload } = require('./helpers');

const moduleDir = path.join(__dirname, '..', 'lib', 'native');
const dir = tempDir();
const bigFile = path.join(dir, 'big.bin');
fs.writeFileSync(bigFile, Buffer.alloc(8 << 20, 7));

// Runs `body` in a fresh node process with the module as `velmor` and a
// helper `poolThreads()` counting this process's pool threads.
function runChild(body, env = {}, timeout = 30000) {
  const prelude = `
    const velmor = require(${JSON.stringify(moduleDir)});
    const fs = require('fs');
    const bigFile = ${JSON.stringify(bigFile)};
    const poolThreads = () => fs.readdirSync('/proc/self/task')
      .filter((t) => { try { return fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim() === 'velmor-pool'; } catch { return false; } }).length;
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  `;
  const r = spawnSync(process.execPath, ['-e', prelude + body], {
    encoding: 'utf8', timeout, env: { ...process.env, ...env },
  });
  return r;
}

test('an idle module does not keep the process alive', () => {
  const r = runChild(`velmor.digestBufferTo(new Uint8Array(4), new Uint8Array(16)); console.log('loaded', poolThreads());`);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'loaded 0');
});

test('a pending promise keeps the process alive until it settles', () => {
  const r = runChild(`
    const out = new Uint8Array(16);
    velmor.digestFileTo(bigFile, out).then(() => console.log('settled', Buffer.from(out).toString('hex') !== '0'.repeat(32)));
  `);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'settled true');
});

test('calls awaited one by one share one worker; calls in flight together spread over the pool; all retire after the idle timeout', () => {
  const r = runChild(`
    (async () => {
      const outs = Array.from({ length: 40 }, () => new Uint8Array(16));
      for (const o of outs.slice(0, 10)) await velmor.digestFileTo(bigFile, o);
      const alone = poolThreads();
      await Promise.all(outs.map((o) => velmor.digestFileTo(bigFile, o)));
      const together = poolThreads();
      const same = outs.every((o) => Buffer.compare(o, outs[0]) === 0);
      await sleep(1500);
      const later = poolThreads();
      await velmor.digestFileTo(bigFile, outs[0]);
      console.log(alone, together >= 2 && together <= Math.max(2, require('os').availableParallelism()), same, later, poolThreads());
    })();
  `, { VELMOR_POOL_IDLE_TIMEOUT_MS: '200ms' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), '1 true true 0 1');
});

test('an invalid idle timeout keeps the default, and poolTrim ends idle workers promptly', () => {
  const r = runChild(`
    (async () => {
      await velmor.digestFileTo(bigFile, new Uint8Array(16));
      await sleep(800);
      const kept = poolThreads();
      const ret = velmor.poolTrim();
      let gone = -1;
      for (let i = 0; i < 100; i++) { await sleep(20); if (poolThreads() === 0) { gone = 0; break; } }
      console.log(kept, ret, gone);
      // The default timeout (15 s) would keep the process alive only
      // through a referenced handle; it has none once the promise settled.
    })();
  `, { VELMOR_POOL_IDLE_TIMEOUT_MS: 'abc' });
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), '1 undefined 0');
});

test('worker threads get independent environments; terminating one with queued tasks leaves the other working', () => {
  const r = runChild(`
    const { Worker } = require('worker_threads');
    const src = (n) => \`
      const { parentPort } = require('worker_threads');
      const velmor = require(\${JSON.stringify(${JSON.stringify(moduleDir)})});
      const outs = Array.from({ length: \${n} }, () => new Uint8Array(16));
      Promise.all(outs.map((o) => velmor.digestFileTo(\${JSON.stringify(bigFile)}, o)))
        .then(() => parentPort.postMessage(Buffer.from(outs[0]).toString('hex')));
      parentPort.postMessage('queued');
    \`;
    (async () => {
      const doomed = new Worker(src(200), { eval: true });
      await new Promise((r) => doomed.once('message', r));
      const survivor = new Worker(src(5), { eval: true });
      const messages = [];
      const digested = new Promise((r) => survivor.on('message', (m) => { messages.push(m); if (messages.length === 2) r(m); }));
      await doomed.terminate();
      const digest = await digested;
      const out = new Uint8Array(16);
      await velmor.digestFileTo(bigFile, out);
      console.log(digest === Buffer.from(out).toString('hex'));
      await survivor.terminate();
    })();
  `, {}, 120000);
  assert.strictEqual(r.status, 0, r.stderr);
  assert.strictEqual(r.stdout.trim(), 'true');
});

// pthread_create failing with EAGAIN for the pool's workers only (they alone
// ask for 256 KiB stacks), while VELMOR_TEST_NO_POOL_THREADS is set: the
// state of a process at its thread limit, without starving node's own
// threads.
const noPoolThreadsSource = `
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  static CreateFn real;
  if (!real) real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
  size_t size = 0;
  if (attr && getenv("VELMOR_TEST_NO_POOL_THREADS") && pthread_attr_getstacksize(attr, &size) == 0 && size == 262144)
    return EAGAIN;
  return real(thread, attr, start, arg);
}
`;

// Every kind of pool task, through the raw exports and the public names:
// each call rejects with "<function>: cannot start a worker thread" and
// the thread creation's errno. The process then ends by itself.
const noThreadCalls = `
  const api = require(${JSON.stringify(path.join(__dirname, '..'))});
  const file = bigFile;
  const list = Buffer.from(file + '\\0');
  const out = () => new Uint8Array(16);
  const block = velmor.lz4CompressBlock(Buffer.from('some bytes'));
  const state = velmor.streamAllocState();
  const { makeState } = require(${JSON.stringify(path.join(__dirname, 'cache-fixtures'))});
  const cache = () => makeState({ cachePath: ${JSON.stringify(path.join(dir, 'cache.bin'))} });
  const calls = [
    ['digestFileTo', () => velmor.digestFileTo(file, out())],
    ['streamAddFile', () => velmor.streamAddFile(state, file)],
    ['streamAddFilesParallel', () => velmor.streamAddFilesParallel(state, list, 0)],
    ['streamAddFilesSequential', () => velmor.streamAddFilesSequential(state, list)],
    ['encodedPathsDigestFilesParallelTo', () => velmor.encodedPathsDigestFilesParallelTo(list, 0, out())],
    ['encodedPathsDigestFilesSequentialTo', () => velmor.encodedPathsDigestFilesSequentialTo(list, out())],
    ['filesEqual', () => velmor.filesEqual(file, file)],
    ['findProjectRoot', () => velmor.findProjectRoot(${JSON.stringify(dir)})],
    ['findNearestProjectFiles', () => velmor.findNearestProjectFiles(${JSON.stringify(dir)})],
    ['lz4CompressBlockAsync', () => velmor.lz4CompressBlockAsync(Buffer.from('some bytes'))],
    ['lz4DecompressBlockAsync', () => velmor.lz4DecompressBlockAsync(block, 10)],
    ['lz4ReadAndCompress', () => velmor.lz4ReadAndCompress(file)],
    ['lz4DecompressAndWrite', () => velmor.lz4DecompressAndWrite(block, 10, ${JSON.stringify(path.join(dir, 'written'))})],
    ['cacheOpen', () => velmor.cacheOpen(cache(), Buffer.alloc(0), Buffer.from('\\0'))],
    ['cacheOpenLockOnly', () => velmor.cacheOpenLockOnly(cache())],
    ['cacheWaitUnlocked', () => velmor.cacheWaitUnlocked(cache(), 0)],
    ['hashFile', () => api.hashFile(file)],
    ['hashFiles', () => api.hashFiles([file, file])],
    ['hashFiles', () => api.hashFiles([file], { throwOnError: false })],
    ['hashFileList', () => api.hashFileList([file])],
    ['hashFileList', () => api.hashFileList([file], { sequential: true })],
    ['XxHash128Stream.updateFile', () => api.createXxHash128().updateFile(file)],
    ['XxHash128Stream.updateFiles', () => api.createXxHash128().updateFiles([file])],
    ['filesEqual', () => api.filesEqual(file, file)],
    ['findProjectRoot', () => api.findProjectRoot(${JSON.stringify(dir)})],
    ['findNearest', () => api.findNearest(${JSON.stringify(dir)})],
  ];
  (async () => {
    const seen = [];
    for (const [name, call] of calls) {
      const outcome = await call().then(() => 'resolved', (e) => [e.message === name + ': cannot start a worker thread', e.code, e.errno]);
      seen.push([name, outcome, velmor.streamIsBusy(state)]);
    }
    console.log(JSON.stringify({ seen, threads: poolThreads() }));
  })();
`;

test('with no worker thread to be had, every pool call rejects at once naming its function, and the process exits', (t) => {
  const library = preloadLibrary('no_pool_threads', noPoolThreadsSource);
  if (!library) return t.skip('no C compiler to build the pthread_create shim');
  const r = runChild(noThreadCalls, { LD_PRELOAD: withPreload(library), VELMOR_TEST_NO_POOL_THREADS: '1' });
  assert.strictEqual(r.signal, null, `the child hung: ${r.stderr}`);
  assert.strictEqual(r.status, 0, r.stderr);
  const { seen, threads } = JSON.parse(r.stdout);
  const eagain = -os.constants.errno.EAGAIN;
  for (const [name, outcome, busy] of seen) {
    assert.deepStrictEqual(outcome, [true, 'ERR_VELMOR_NO_WORKER_THREAD', eagain], name);
    assert.strictEqual(busy, false, `${name} left the stream busy`);
  }
  assert.strictEqual(threads, 0);
  return undefined;
});

// The same through the kernel's own limit: a process of an unprivileged
// user whose RLIMIT_NPROC is lowered, once node has started, below the
// user's threads. Root ignores the limit, so the child runs as nobody.
test('a process at its RLIMIT_NPROC rejects pool calls and exits', { skip: process.getuid && process.getuid() !== 0 ? 'needs root to run a child as nobody' : false }, async (t) => {
  const nobody = spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' });
  const prlimit = spawnSync('prlimit', ['--version'], { encoding: 'utf8' });
  if (nobody.status !== 0 || prlimit.error) return t.skip('no nobody user or no prlimit');
  const uid = Number(nobody.stdout.trim());
  const shared = tempDir();
  fs.chmodSync(shared, 0o755);
  const file = path.join(shared, 'file');
  fs.writeFileSync(file, 'contents', { mode: 0o644 });
  const readable = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(moduleDir)}); require('fs').readFileSync(${JSON.stringify(file)})`], { uid, gid: uid });
  if (readable.status !== 0) return t.skip('nobody cannot read the checkout');
  const script = `
    const velmor = require(${JSON.stringify(moduleDir)});
    process.stdout.write('ready\\n');
    process.stdin.once('data', () => {
      process.stdin.pause();
      velmor.digestFileTo(${JSON.stringify(file)}, new Uint8Array(16)).then(() => console.log('resolved'),
        (e) => console.log(JSON.stringify([e.message, e.code, e.errno])));
    });`;
  const child = spawn(process.execPath, ['-e', script], { uid, gid: uid, stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  const ready = new Promise((resolve) => child.stdout.on('data', (d) => { stdout += d; if (stdout.includes('ready\n')) resolve(); }));
  await Promise.race([ready, ended]);
  assert.ok(stdout.includes('ready\n'), `the child ended before it was ready: ${stderr}`);
  // Lowered by a process of the same user, which needs no privilege.
  const limited = spawnSync('prlimit', ['--pid', String(child.pid), '--nproc=1:1'], { uid, gid: uid, encoding: 'utf8' });
  if (limited.status !== 0) {
    child.kill('SIGKILL');
    clearTimeout(timer);
    return t.skip(`prlimit failed: ${limited.stderr}`);
  }
  child.stdin.end('go\n');
  const { code, signal } = await ended;
  clearTimeout(timer);
  assert.strictEqual(signal, null, `the child hung: ${stderr}`);
  assert.strictEqual(code, 0, stderr);
  const printed = JSON.parse(stdout.slice(stdout.indexOf('ready\n') + 6));
  assert.deepStrictEqual(printed, ['digestFileTo: cannot start a worker thread', 'ERR_VELMOR_NO_WORKER_THREAD', -os.constants.errno.EAGAIN]);
  return undefined;
});

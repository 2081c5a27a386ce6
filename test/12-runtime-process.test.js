'use strict';
// Process-level behaviour of the runtime: what keeps node alive, the pool's
// threads and their retirement, and environments in worker threads.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');
const { tempDir } = require('./helpers');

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

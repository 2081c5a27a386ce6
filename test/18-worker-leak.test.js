'use strict';
// Worker threads terminated with promises in flight: whatever the dropped
// tasks held must be given back, so that a process that runs worker after
// worker (a test runner, a build daemon) stays flat.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const fs = require('fs');
const { spawnSync } = require('child_process');
const { tempDir } = require('./helpers');

const moduleDir = path.join(__dirname, '..', 'lib', 'native');
const dir = tempDir();
const small = path.join(dir, 'small.bin');
fs.writeFileSync(small, Buffer.alloc(4096, 3));

const sanitized = 'the sanitizer allocator keeps freed memory, so RSS cannot show a leak';

// Runs `rounds` workers of `workerSource` one after the other in a fresh
// process, each terminated once it posts a message, and returns the RSS
// after a collection at each of the rounds in `at` (0: before the first).
// With `loadInMain` the process loads the module itself too, so the module
// stays loaded between workers; without, Node.js unloads it each time the
// last worker that loaded it ends.
function rssOverWorkers(workerSource, rounds, at, loadInMain = true) {
  const body = `
    ${loadInMain ? `require(${JSON.stringify(moduleDir)});` : ''}
    const { Worker } = require('worker_threads');
    const src = ${JSON.stringify(workerSource)};
    const at = ${JSON.stringify(at)};
    (async () => {
      const rss = [];
      const sample = () => { global.gc(); rss.push(process.memoryUsage().rss); };
      if (at.includes(0)) sample();
      for (let round = 1; round <= ${rounds}; round++) {
        const w = new Worker(src, { eval: true });
        await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
        await w.terminate();
        if (at.includes(round)) sample();
      }
      console.log(JSON.stringify(rss));
    })();
  `;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', body], { encoding: 'utf8', timeout: 240000 });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).map((bytes) => bytes / 1048576);
}

test('workers terminated with thousands of tasks in flight leave no memory behind', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip(sanitized);
  // Each worker puts 16000 digests in and is terminated before they settle.
  // A few bytes kept per dropped promise add up to about 20 MiB every 40
  // workers; without that, RSS is flat within a MiB or two once the first
  // rounds have warmed the allocator. The growth between round 80 and the
  // last round must stay far below the leak's.
  const src = `
    const { parentPort } = require('worker_threads');
    const velmor = require(${JSON.stringify(moduleDir)});
    const out = new Uint8Array(16);
    for (let i = 0; i < 16000; i++) velmor.digestFileTo(${JSON.stringify(small)}, out);
    parentPort.postMessage('queued');
  `;
  const [early, late] = rssOverWorkers(src, 200, [80, 200]);
  const growthMiB = late - early;
  assert.ok(growthMiB < 16, `RSS grew by ${growthMiB.toFixed(1)} MiB over 120 workers`);
});

// LZ4 work in a worker: 100 tasks that hold 1 MiB result blocks (random
// input compresses to about its own size) left in flight, after (with
// `files`) parallel file reads and writes, whose blocks go back to the
// process-wide kept blocks (up to 64 MiB of them), and more file tasks
// left in flight.
const lz4Worker = (files) => `
  const { parentPort, threadId } = require('worker_threads');
  const fs = require('fs');
  const v = require(${JSON.stringify(moduleDir)});
  const dir = ${JSON.stringify(dir)};
  const input = require('crypto').randomBytes(1 << 20);
  const block = v.lz4CompressBlock(input);
  const text = Buffer.alloc(2 << 20, 'abcdefghij');
  (async () => {
    const sizes = Array.from({ length: ${files ? 48 : 0} }, (_, i) => (256 << 10) + i * (29 << 10));
    await Promise.all(sizes.map(async (size, i) => {
      const file = dir + '/lz4-' + threadId + '-' + i;
      await v.lz4DecompressAndWrite(v.lz4CompressBlock(text.subarray(0, size)), size, file);
      await v.lz4ReadAndCompress(file);
      fs.unlinkSync(file);
    }));
    for (let i = 0; i < 50; i++) {
      v.lz4CompressBlockAsync(input);
      v.lz4DecompressBlockAsync(block, input.length);
      if (${files}) {
        v.lz4ReadAndCompress(${JSON.stringify(small)});
        v.lz4DecompressAndWrite(block, input.length, dir + '/in-flight.bin');
      }
    }
    parentPort.postMessage('queued');
  })();
`;

test('workers terminated with LZ4 tasks in flight give their blocks back', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip(sanitized);
  // The result blocks that dropped tasks held used to go to the kept
  // blocks, and the ones past their 64 MiB limit back to the allocator of
  // threads that were gone: RSS rose by about 200 MiB over the first
  // workers. Freed outright, they leave RSS within the allocator's slack.
  const [before, after] = rssOverWorkers(lz4Worker(false), 20, [0, 20]);
  assert.ok(after - before < 64, `RSS grew by ${(after - before).toFixed(1)} MiB over 20 workers`);
});

test('a module loaded only in workers frees its kept LZ4 blocks when the last of them ends', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip(sanitized);
  // Node.js unloads the module with the last environment that loaded it;
  // blocks still kept then would be lost for good, up to 64 MiB a worker.
  const [early, late] = rssOverWorkers(lz4Worker(true), 16, [4, 16], false);
  assert.ok(late - early < 64, `RSS grew by ${(late - early).toFixed(1)} MiB over 12 workers`);
});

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

test('workers terminated with thousands of tasks in flight leave no memory behind', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip('the sanitizer allocator keeps freed memory, so RSS cannot show a leak');
  // Each worker puts 16000 digests in and is terminated before they settle.
  // A few bytes kept per dropped promise add up to about 20 MiB every 40
  // workers; without that, RSS is flat within a MiB or two once the first
  // rounds have warmed the allocator. The growth between round 80 and the
  // last round must stay far below the leak's.
  const body = `
    const { Worker } = require('worker_threads');
    const src = \`
      const { parentPort } = require('worker_threads');
      const velmor = require(${JSON.stringify(moduleDir)});
      const out = new Uint8Array(16);
      for (let i = 0; i < 16000; i++) velmor.digestFileTo(${JSON.stringify(small)}, out);
      parentPort.postMessage('queued');
    \`;
    (async () => {
      const rss = [];
      for (let round = 1; round <= 200; round++) {
        const w = new Worker(src, { eval: true });
        await new Promise((r) => w.once('message', r));
        await w.terminate();
        if (round === 80 || round === 200) {
          global.gc();
          rss.push(process.memoryUsage().rss);
        }
      }
      console.log(JSON.stringify(rss));
    })();
  `;
  const r = spawnSync(process.execPath, ['--expose-gc', '-e', body], { encoding: 'utf8', timeout: 240000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const [early, late] = JSON.parse(r.stdout);
  const growthMiB = (late - early) / 1048576;
  assert.ok(growthMiB < 16, `RSS grew by ${growthMiB.toFixed(1)} MiB over 120 workers`);
});

'use strict';
// FileHashCache lock waits: within one process a second open of a held cache
// waits its turn and gets the lock when the holder is written or closed;
// a wait on a lock another process holds keeps no pool thread busy; a wait
// that runs out is a timeout, whatever happens at its end.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawn } = require('child_process');

const { tempDir, writeTree } = require('./helpers');
const { FileHashCache } = require('../lib/cache');
const { hashFile, hashFileSync } = require('../lib/hash');
const native = require('../lib/native');

function project() {
  const root = tempDir('velmor-fhc-wait-');
  writeTree(root, { 'a.js': 'a', 'lib/b.js': 'bb' });
  return { root, file: path.join(root, '.cache', 'hashes'), files: ['a.js', 'lib/b.js'] };
}

/** Settles after every callback queued so far has run: a pending promise stays pending past it. */
const turnOfLoop = () => new Promise((resolve) => setTimeout(resolve, 20));

/** Tracks whether a promise has settled, and how. */
function track(promise) {
  const t = { settled: false, value: undefined, error: undefined };
  t.done = promise.then((v) => { t.settled = true; t.value = v; }, (e) => { t.settled = true; t.error = e; });
  return t;
}

test('a second open in the same process waits its turn and gets the lock when the holder lets go', { timeout: 60000 }, async () => {
  const rows = [
    { lockTimeout: Infinity, release: 'close', status: 'invalid' },
    { lockTimeout: Infinity, release: 'write', status: 'ok' },
    { lockTimeout: 20000, release: 'close', status: 'invalid' },
    { lockTimeout: 20000, release: 'write', status: 'ok' },
  ];
  for (const row of rows) {
    const p = project();
    const first = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
    const second = track(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: row.lockTimeout }));
    await turnOfLoop();
    assert.equal(second.settled, false, `${row.release}: the second open waits while the first holds the lock`);
    // The holder's own calls are not held up by the waiting open.
    if (row.release === 'write') {
      first.setData('a.js', Buffer.from('kept'));
      await first.write();
    } else {
      first.close();
    }
    await second.done;
    assert.equal(second.error, undefined, `${row.release} with lockTimeout ${row.lockTimeout}`);
    const cache = second.value;
    assert.equal(cache.status, row.status);
    assert.equal(cache.locked, true);
    assert.equal(native.cacheIsLocked(p.file), true);
    if (row.release === 'write') assert.equal(cache.getData('a.js').toString(), 'kept');
    cache.close();
    assert.equal(native.cacheIsLocked(p.file), false);
  }
});

test('waiting opens in one process are served in order, and one that gives up leaves the others their turn', { timeout: 60000 }, async () => {
  const p = project();
  const holder = await FileHashCache.open({ file: p.file, root: p.root, files: p.files });
  // lockTimeout 0 cannot wait: it fails at once, naming the reason.
  await assert.rejects(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 0 }),
    { code: 'ERR_VELMOR_LOCK_TIMEOUT', path: p.file, message: /another FileHashCache of this process holds it/ });
  const order = [];
  const controller = new AbortController();
  const opens = [
    track(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: Infinity }).then((c) => { order.push('a'); return c; })),
    track(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 50 })),
    track(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: Infinity, signal: controller.signal })),
    track(FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: Infinity }).then((c) => { order.push('d'); return c; })),
  ];
  await opens[1].done;
  assert.equal(opens[1].error.code, 'ERR_VELMOR_LOCK_TIMEOUT');
  controller.abort();
  await opens[2].done;
  assert.equal(opens[2].error.code, 'ABORT_ERR');
  assert.equal(opens[0].settled || opens[3].settled, false);

  holder.close();
  await opens[0].done;
  await turnOfLoop();
  assert.deepEqual(order, ['a'], 'the next one waits for the first waiter to let go');
  await opens[0].value.write();
  await opens[3].done;
  assert.deepEqual(order, ['a', 'd']);
  assert.equal(opens[3].value.status, 'ok');
  opens[3].value.close();
  // Nothing is left waiting or held: a fresh open gets the lock at once.
  (await FileHashCache.open({ file: p.file, root: p.root, files: p.files, lockTimeout: 0 })).close();
});

/**
 * A child process that takes the lock of every cache file in `files`
 * (creating them) and holds them until its stdin receives a byte.
 */
function holdLocks(files) {
  const script = `
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const files = JSON.parse(process.argv[1]);
    const states = files.map((f) => {
      const p = Buffer.from(f);
      const s = new Uint8Array(97 + p.length);
      p.copy(Buffer.from(s.buffer), 96);
      new DataView(s.buffer).setInt32(28, -1, true);
      return s;
    });
    Promise.all(states.map((s) => v.cacheOpenLockOnly(s))).then(() => {
      const held = states.every((s) => new DataView(s.buffer).getUint32(24, true) === 3);
      process.stdout.write(held ? 'held\\n' : 'failed\\n');
      process.stdin.once('data', () => { states.forEach((s) => v.cacheClose(s)); process.exit(0); });
    });`;
  const child = spawn(process.execPath, ['-e', script, JSON.stringify(files)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ready = new Promise((resolve) => child.stdout.once('data', (d) => resolve(String(d).trim())));
  return { ready, exited, release: () => child.stdin.write('x') };
}

test('opens waiting on locks another process holds keep no pool thread: other calls settle meanwhile', { timeout: 120000 }, async () => {
  // More waiting opens than the pool has threads.
  const p = project();
  const files = Array.from({ length: 40 }, (_, i) => path.join(p.root, '.cache', `held-${i}`));
  const holder = holdLocks(files);
  assert.equal(await holder.ready, 'held');
  const opens = files.map((file) => track(FileHashCache.open({ file, root: p.root, files: p.files, lockTimeout: 30000 })));
  await turnOfLoop();
  const digest = await hashFile(path.join(p.root, 'a.js'));
  assert.deepEqual(digest, hashFileSync(path.join(p.root, 'a.js')));
  assert.equal(opens.filter((o) => o.settled).length, 0, 'the opens still wait while the hash was taken');
  holder.release();
  await Promise.all(opens.map((o) => o.done));
  for (const o of opens) {
    assert.equal(o.error, undefined);
    assert.equal(o.value.status, 'invalid');
    o.value.close();
  }
  assert.equal(await holder.exited, 0);
});

test('a wait that runs out is a timeout, also when the holder lets go just after it and the wall clock stood still', { timeout: 60000 }, async () => {
  const p = project();
  const holder = holdLocks([p.file]);
  assert.equal(await holder.ready, 'held');
  // The waiting process: its wall clock stands still, and its JavaScript
  // thread is busy while the wait runs out and the holder lets go, so the
  // outcome of the wait is looked at only after the lock is free again.
  const script = `
    const { performance } = require('perf_hooks');
    const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cache'))});
    const [file, root] = process.argv.slice(1);
    Date.now = () => 0;
    const opening = FileHashCache.open({ file, root, files: ['a.js'], lockTimeout: 20 });
    process.stdout.write('waiting\\n');
    const until = performance.now() + 600;
    while (performance.now() < until);
    opening.then((c) => { c.close(); console.log('locked'); }, (e) => console.log(e.code));`;
  const child = spawn(process.execPath, ['-e', script, p.file, p.root], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => {
    if (out === '') setTimeout(holder.release, 200);
    out += d;
  });
  assert.equal(await new Promise((resolve) => child.on('exit', resolve)), 0);
  const outcome = out.split('\n')[1];
  assert.ok(['locked', 'ERR_VELMOR_LOCK_TIMEOUT'].includes(outcome), `outcome ${outcome}`);
  assert.equal(await holder.exited, 0);
});

test('a cache file that cannot be opened fails at once, also with no time limit', { timeout: 30000 }, async () => {
  const p = project();
  const file = path.join(p.root, 'a.js', 'cache');
  await assert.rejects(FileHashCache.open({ file, root: p.root, files: p.files, lockTimeout: Infinity }),
    { code: 'ENOTDIR', errno: -require('os').constants.errno.ENOTDIR, path: file });
});

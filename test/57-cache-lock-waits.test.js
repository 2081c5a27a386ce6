'use strict';
// Lock waits of the raw cache functions (cacheOpen with a lockTimeout,
// cacheOpenLockOnly, cacheWaitUnlocked, cacheWriteNew): a wait keeps no pool
// thread, so other calls go on and a holder in the same process can still
// write; a wait that runs out is a timeout; cancellation ends it at once;
// and a wait pending when its environment ends leaves nothing behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const { tempDir, writeTree } = require('./helpers');
const { holdLockInChild, STATUS } = require('./cache-fixtures');

const { EAGAIN, ECANCELED } = os.constants.errno;
const nativePath = path.join(__dirname, '..', 'lib', 'native');
const fixturesPath = require.resolve('./cache-fixtures');

// The pool starts at most as many workers for single calls as the process
// may use processors, and never fewer than 2: pinned to one processor, a
// child has a pool of 2 workers that two waits on pool threads would fill.
const haveTaskset = spawnSync('taskset', ['-c', '0', 'true']).status === 0;
const pinned = { skip: !haveTaskset && 'taskset cannot pin a process to processor 0 here' };

/**
 * Runs `body` (the text of an async function body) in a child process,
 * pinned to processor 0 when `pin` is set. The body sees `v` (the native
 * module), `fx` (the cache fixtures), `args` (the extra arguments) and
 * `report(value)`, which prints one JSON line; a settle helper `track`
 * records whether a promise has settled. Resolves with the lines and the
 * exit. `onLine` sees each line as it arrives.
 */
function runChild(body, args, { pin = false, onLine = () => {} } = {}) {
  const script = `
    const v = require(${JSON.stringify(nativePath)});
    const fx = require(${JSON.stringify(fixturesPath)});
    const args = JSON.parse(process.argv[1]);
    const report = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
    const track = (promise) => {
      const t = { settled: false };
      t.done = promise.then((value) => { t.settled = true; t.value = value; return value; });
      return t;
    };
    (async () => { ${body} })().catch((e) => { console.error(e.stack || e); process.exit(2); });`;
  const argv = ['-e', script, JSON.stringify(args)];
  const child = pin ? spawn('taskset', ['-c', '0', process.execPath, ...argv], { stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(process.execPath, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let buffered = '';
  let stderr = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      const line = JSON.parse(buffered.slice(0, i));
      buffered = buffered.slice(i + 1);
      lines.push(line);
      onLine(line);
    }
  });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr, lines })));
  return { child, exited };
}

function project() {
  const root = tempDir('velmor-raw-wait-');
  writeTree(root, { 'a.js': 'hello', 'lib/b.js': 'bb' });
  return { root, file: path.join(root, '.cache', 'hashes') };
}

// Starts one raw wait of each kind on `args.file` (the lock another process
// holds): `name` gives its limit; cacheOpen and cacheWriteNew by lockTimeout,
// cacheWaitUnlocked by its argument. Every wait gets its own state.
const startWaits = `
  const list = Buffer.from('a.js\\0lib/b.js\\0');
  const root = Buffer.from(args.root + '\\0');
  const start = (kind, limit) => {
    const s = fx.makeState({ cachePath: args.file, lockTimeout: limit, fileCount: 2, version: 1 });
    const call = kind === 'cacheOpen' ? v.cacheOpen(s, list, root)
      : kind === 'cacheOpenLockOnly' ? v.cacheOpenLockOnly(s)
      : kind === 'cacheWaitUnlocked' ? v.cacheWaitUnlocked(s, limit)
      : v.cacheWriteNew(s, list, root, [], []);
    return { kind, s, t: track(call) };
  };
  const outcome = (w) => ({
    kind: w.kind, settled: w.t.settled, status: fx.state.status(w.s), errno: fx.state.errno(w.s),
    lockHandle: fx.state.lockHandle(w.s),
    value: Buffer.isBuffer(w.t.value) ? 'buffer ' + w.t.value.length : String(w.t.value),
  });`;

test('waits on a lock another process holds keep no pool thread: a burst of other calls, short waits and a cancellation settle meanwhile', { ...pinned, timeout: 120000 }, async (t) => {
  const p = project();
  const holder = await holdLockInChild(p.file);
  t.after(() => holder.child.kill());
  assert.equal(holder.status, STATUS.invalid);

  // Long waits first, so that on a pool of two threads anything behind
  // them would only run once two of them had run out (after 15 s).
  const body = `${startWaits}
    const long = [start('cacheOpen', 15000), start('cacheWriteNew', 15000), start('cacheWaitUnlocked', 15000)];
    const cancelled = start('cacheOpenLockOnly', 15000);
    await new Promise((r) => setTimeout(r, 100));

    const file = require('path').join(args.root, 'a.js');
    const digests = await Promise.all(Array.from({ length: 12 }, () => v.digestFileTo(file, new Uint8Array(16))));
    const expected = Buffer.from(v.digestBufferTo(require('fs').readFileSync(file), new Uint8Array(16))).toString('hex');
    report({ step: 'digests', same: digests.every((d) => Buffer.from(d).toString('hex') === expected), long: long.map(outcome) });

    const short = ['cacheOpen', 'cacheOpenLockOnly', 'cacheWaitUnlocked', 'cacheWriteNew'].map((kind) => start(kind, 150));
    await Promise.all(short.map((w) => w.t.done));
    report({ step: 'short', short: short.map(outcome), long: long.map(outcome) });

    v.cacheFireCancel(cancelled.s);
    await cancelled.t.done;
    report({ step: 'cancelled', cancelled: outcome(cancelled), long: long.map(outcome) });

    // The holder lets go now. The open keeps the lock it gets until it is
    // closed, so the write can follow it.
    long[0].t.done.then(() => v.cacheClose(long[0].s));
    await Promise.all(long.map((w) => w.t.done));
    report({ step: 'released', long: long.map(outcome), locked: v.cacheIsLocked(args.file) });`;
  const run = runChild(body, p, {
    pin: true,
    onLine: (line) => { if (line.step === 'cancelled') holder.release(); },
  });
  const { code, signal, stderr, lines } = await run.exited;
  assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
  const byStep = Object.fromEntries(lines.map((l) => [l.step, l]));
  const stillWaiting = (step) => byStep[step].long.map((w) => [w.kind, w.settled]);
  const waiting = [['cacheOpen', false], ['cacheWriteNew', false], ['cacheWaitUnlocked', false]];

  assert.equal(byStep.digests.same, true);
  assert.deepEqual(stillWaiting('digests'), waiting, 'the digests settled while every long wait was still pending');

  // A wait that runs out is a timeout: the lock failed with EAGAIN, never
  // another errno, and the results each function documents for it.
  assert.deepEqual(byStep.short.short, [
    { kind: 'cacheOpen', settled: true, status: STATUS.lockFailed, errno: EAGAIN, lockHandle: -1, value: 'buffer 80' },
    { kind: 'cacheOpenLockOnly', settled: true, status: STATUS.lockFailed, errno: EAGAIN, lockHandle: -1, value: 'undefined' },
    { kind: 'cacheWaitUnlocked', settled: true, status: 0xffffffff, errno: 0, lockHandle: -1, value: 'false' },
    { kind: 'cacheWriteNew', settled: true, status: 0xffffffff, errno: EAGAIN, lockHandle: -1, value: '-1' },
  ]);
  assert.deepEqual(stillWaiting('short'), waiting, 'the short waits ran out while the long ones went on');

  assert.deepEqual(byStep.cancelled.cancelled,
    { kind: 'cacheOpenLockOnly', settled: true, status: STATUS.lockFailed, errno: ECANCELED, lockHandle: -1, value: 'undefined' });
  assert.deepEqual(stillWaiting('cancelled'), waiting, 'the cancellation ended only its own wait');

  // Once the holder let go, every long wait got what it waited for.
  const [open, writeNew, unlocked] = byStep.released.long;
  // The open finds the empty file the holder made, or the write's cache
  // when the write got the lock first.
  assert.ok([STATUS.invalid, STATUS.ok].includes(open.status), `open status ${open.status}`);
  assert.equal(open.errno, 0);
  assert.equal(open.lockHandle, -1, 'closed by the child once it settled');
  assert.equal(writeNew.value, '0');
  assert.equal(writeNew.errno, 0);
  assert.equal(unlocked.value, 'true');
  assert.equal(byStep.released.locked, false);
});

test('waits for a lock this process holds leave the pool to the holder, whose write ends them', { ...pinned, timeout: 120000 }, async () => {
  const p = project();
  // Two waits on a pool of two threads: were they to sit on the threads,
  // the holder's write behind them could not run until they gave up.
  const body = `${startWaits}
    const holder = fx.makeState({ cachePath: args.file, lockTimeout: 0, fileCount: 2, version: 1 });
    const image = await v.cacheOpen(holder, list, root);
    if (fx.state.lockHandle(holder) < 0) throw new Error('the holder got no lock');
    const waits = [start('cacheOpen', 20000), start('cacheOpenLockOnly', 20000)];
    await new Promise((r) => setTimeout(r, 100));
    const written = await v.cacheWrite(holder, image, list, root, [Buffer.from('from the holder')], []);
    const settledBeforeWrite = waits.map((w) => w.t.settled);
    // The first wait to get the lock holds it until it is closed; the other
    // one then gets it.
    const first = await Promise.race(waits.map((w) => w.t.done.then(() => w)));
    const second = waits.find((w) => w !== first);
    const firstHeld = fx.state.lockHandle(first.s) >= 0;
    const secondBeforeClose = second.t.settled;
    v.cacheClose(first.s);
    await second.t.done;
    const results = Object.fromEntries(waits.map((w) => [w.kind, outcome(w)]));
    report({ written, settledBeforeWrite, firstHeld, secondBeforeClose, results, secondClosed: v.cacheClose(second.s), locked: v.cacheIsLocked(args.file) });`;
  const { code, signal, stderr, lines } = await runChild(body, p, { pin: true }).exited;
  assert.deepEqual({ code, signal, stderr }, { code: 0, signal: null, stderr: '' });
  const [r] = lines;
  assert.equal(r.written, 0);
  assert.deepEqual(r.settledBeforeWrite, [false, false], 'the holder wrote while both waits were pending');
  assert.equal(r.firstHeld, true);
  assert.equal(r.secondBeforeClose, false, 'the second wait queued behind the first');
  assert.deepEqual([r.secondClosed, r.locked], [true, false]);
  // Both got the lock in turn; the open read what the holder wrote.
  const { cacheOpen: open, cacheOpenLockOnly: lockOnly } = r.results;
  assert.deepEqual([open.status, open.errno, lockOnly.status, lockOnly.errno], [STATUS.ok, 0, STATUS.invalid, 0]);
  assert.match(open.value, /^buffer \d+$/);
  assert.ok(Number(open.value.slice(7)) > 80, 'the open returned the written image');
});

test('a raw wait pending when its environment ends: nothing is left behind and the process exits', { timeout: 120000 }, async (t) => {
  const p = project();
  const holder = await holdLockInChild(p.file);
  t.after(() => holder.child.kill());
  // ends: how the waiting environment goes away. 'settles': the last wait
  // times out and nothing else is pending, so the process ends by itself;
  // 'exit': process.exit while the waits are pending; 'worker': a worker
  // thread with pending waits is terminated, and the process then ends by
  // itself (a handle left open in the worker's loop would abort it).
  const rows = [
    { ends: 'settles', expected: [{ step: 'waiting' }, { step: 'settled', status: STATUS.lockFailed, errno: EAGAIN }] },
    { ends: 'exit', expected: [{ step: 'waiting' }] },
    { ends: 'worker', expected: [{ step: 'waiting' }, { step: 'terminated', locked: true }] },
  ];
  const waitsBody = `${startWaits}
    const waits = ['cacheOpen', 'cacheOpenLockOnly', 'cacheWaitUnlocked', 'cacheWriteNew'].map((kind) => start(kind, args.limit));`;
  for (const row of rows) {
    let body;
    if (row.ends === 'worker') {
      body = `
        const { Worker } = require('worker_threads');
        const worker = new Worker(${JSON.stringify(`
          const { parentPort, workerData: args } = require('worker_threads');
          const v = require(${JSON.stringify(nativePath)});
          const fx = require(${JSON.stringify(fixturesPath)});
          const track = (promise) => ({ done: promise });
          ${waitsBody}
          setTimeout(() => parentPort.postMessage('waiting'), 150);`)}, { eval: true, workerData: { ...args, limit: -1 } });
        await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
        report({ step: 'waiting' });
        await worker.terminate();
        report({ step: 'terminated', locked: v.cacheIsLocked(args.file) });`;
    } else {
      body = `${waitsBody.replace('args.limit', row.ends === 'exit' ? '-1' : '400')}
        setTimeout(() => report({ step: 'waiting' }), 100);
        if (${JSON.stringify(row.ends)} === 'exit') setTimeout(() => process.exit(0), 150);
        await Promise.all(waits.map((w) => w.t.done));
        const open = outcome(waits[0]);
        report({ step: 'settled', status: open.status, errno: open.errno });`;
    }
    const run = runChild(body, p);
    const stop = setTimeout(() => run.child.kill('SIGKILL'), 30000);
    const { code, signal, stderr, lines } = await run.exited;
    clearTimeout(stop);
    assert.deepEqual({ code, signal, stderr, lines }, { code: 0, signal: null, stderr: '', lines: row.expected }, row.ends);
  }
  assert.equal(await holder.release(), 'released');
});

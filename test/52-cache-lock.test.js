'use strict';
// The cache lock: probing, lock-only opens, waiting for a lock to be given
// up, cancellation, cacheClose and the lock registry, with the lock held by
// another process, by this process, and by a worker thread that is torn down.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');
const { velmor, tempDir } = require('./helpers');
const { makeState, state, holdLockInChild, STATUS } = require('./cache-fixtures');

const root = tempDir();
let dirCount = 0;
/** A fresh folder under this file's temporary folder. */
const freshDir = () => {
  const dir = path.join(root, String(dirCount++));
  fs.mkdirSync(dir);
  return dir;
};

const elapsedOf = async (fn) => {
  const t = process.hrtime.bigint();
  const value = await fn();
  return { value, ms: Number(process.hrtime.bigint() - t) / 1e6 };
};

describe('cacheIsLocked', () => {
  test('refuses anything but a string', () => {
    for (const bad of [undefined, 5, null, Buffer.from('x')]) {
      assert.throws(() => velmor.cacheIsLocked(bad), { name: 'TypeError', message: 'cacheIsLocked: expected (cachePath: string)' });
    }
    assert.throws(() => velmor.cacheIsLocked(), TypeError);
  });

  test('missing and empty paths are not locked; a free file is left free and unchanged', () => {
    const dir = freshDir();
    assert.strictEqual(velmor.cacheIsLocked(path.join(dir, 'nope')), false);
    assert.strictEqual(fs.existsSync(path.join(dir, 'nope')), false);
    assert.strictEqual(velmor.cacheIsLocked(''), false);
    const file = path.join(dir, 'free');
    fs.writeFileSync(file, 'abc');
    const before = fs.statSync(file);
    assert.strictEqual(velmor.cacheIsLocked(file), false);
    assert.strictEqual(velmor.cacheIsLocked(file), false);
    assert.strictEqual(fs.readFileSync(file, 'utf8'), 'abc');
    assert.strictEqual(fs.statSync(file).mtimeMs, before.mtimeMs);
  });
});

test('a FIFO at the cache path is no cache file: probing it, taking its stat and waiting on it return at once', (t) => {
  const dir = freshDir();
  const fifo = path.join(dir, 'cache.vlm');
  if (require('child_process').spawnSync('mkfifo', [fifo]).status !== 0) return t.skip('mkfifo is not available');
  // In a child, since an open that waits for a writer would hang this process.
  const script = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const { makeState, state } = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const fifo = ${JSON.stringify(fifo)};
    (async () => {
      const locked = velmor.cacheIsLocked(fifo);
      const s = makeState({ cachePath: fifo, fileStatHash: { low: 1n, high: 2n } });
      const statChanged = velmor.cacheStatHash(s);
      velmor.cacheFileStatGet(s);
      const hash = String(Object.values(state.hash(s)));
      const waited = await Promise.all([0, 200].map((limit) => velmor.cacheWaitUnlocked(makeState({ cachePath: fifo }), limit)));
      console.log(JSON.stringify({ locked, statChanged, hash, waited }));
    })();`;
  const r = require('child_process').spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.signal, null, 'the child hung on the FIFO');
  assert.deepEqual(JSON.parse(r.stdout), { locked: false, statChanged: true, hash: '0,0', waited: [true, true] });
});

describe('cacheOpenLockOnly', { timeout: 30000 }, () => {
  test('creates missing folders and an empty file, reports invalid and a handle', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'a', 'b', 'c', 'cache.bin');
    const s = makeState({ cachePath: file });
    assert.strictEqual(await velmor.cacheOpenLockOnly(s), undefined);
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.ok(state.lockHandle(s) >= 0);
    assert.strictEqual(fs.statSync(file).size, 0);
    assert.strictEqual(velmor.cacheIsLocked(file), true);
    assert.strictEqual(velmor.cacheClose(s), true);
    assert.strictEqual(state.lockHandle(s), -1);
    assert.strictEqual(velmor.cacheIsLocked(file), false);
    assert.strictEqual(velmor.cacheClose(s), false);
  });

  test('invalid state buffers resolve undefined and write nothing', async () => {
    const short = new Uint8Array(95).fill(7);
    for (const bad of [short, new ArrayBuffer(200), 'x', undefined]) {
      assert.strictEqual(await velmor.cacheOpenLockOnly(bad), undefined);
    }
    assert.ok(short.every((b) => b === 7));
    assert.strictEqual(await velmor.cacheOpenLockOnly(), undefined);
  });

  test('an empty cache path, or a 96-byte state buffer, fails the lock without file access', async () => {
    const cwdBefore = fs.readdirSync(process.cwd()).sort();
    for (const s of [makeState({ cachePath: '' }), makeState({ cachePath: '', noNul: true })]) {
      assert.strictEqual(s.byteLength >= 96, true);
      await velmor.cacheOpenLockOnly(s);
      assert.strictEqual(state.status(s), STATUS.lockFailed);
      assert.strictEqual(state.lockHandle(s), -1);
    }
    assert.deepStrictEqual(fs.readdirSync(process.cwd()).sort(), cwdBefore);
  });

  test('a path without a NUL runs to the end of the state buffer, never beyond it', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'exact.bin');
    // The bytes that follow the view in its ArrayBuffer must not be read.
    const backing = new Uint8Array(96 + Buffer.byteLength(file) + 8);
    const s = backing.subarray(0, 96 + Buffer.byteLength(file));
    Buffer.from(file).copy(Buffer.from(s.buffer, s.byteOffset), 96);
    backing.fill('z'.charCodeAt(0), s.byteLength);
    new DataView(s.buffer).setInt32(28, -1, true);
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.ok(fs.existsSync(file));
    assert.ok(!fs.existsSync(file + 'zzzzzzzz'));
    velmor.cacheClose(s);
  });

  test('the cache path is taken when the call is made', async () => {
    const dir = freshDir();
    const s = makeState({ cachePath: path.join(dir, 'first.bin') });
    const pending = velmor.cacheOpenLockOnly(s);
    Buffer.from(path.join(dir, 'other.bin') + '\0').copy(Buffer.from(s.buffer), 96);
    await pending;
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.ok(fs.existsSync(path.join(dir, 'first.bin')));
    assert.ok(!fs.existsSync(path.join(dir, 'other.bin')));
    velmor.cacheClose(s);
  });

  test('a path too long for a path buffer fails the lock', async () => {
    const s = makeState({ cachePath: '/tmp/' + 'x'.repeat(5000) });
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.lockFailed);
  });

  test('a path whose folders cannot be made fails; a root-level file gets no folders made', async () => {
    const dir = freshDir();
    fs.writeFileSync(path.join(dir, 'plain'), '');
    const s = makeState({ cachePath: path.join(dir, 'plain', 'sub', 'c.bin') });
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(s), -1);
    // "/<name>" whose only slash is the first character: the open fails
    // (or succeeds as root) but no folder is attempted.
    const r = makeState({ cachePath: '/velmor-no-such-dir-' + process.pid + '/x' });
    await velmor.cacheOpenLockOnly(r);
    if (state.status(r) === STATUS.invalid) {
      velmor.cacheClose(r);
      fs.rmSync('/velmor-no-such-dir-' + process.pid, { recursive: true, force: true });
    } else {
      assert.strictEqual(state.status(r), STATUS.lockFailed);
    }
  });

  test('a cancelled state fails before touching the file, until cancel is cleared', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const s = makeState({ cachePath: file });
    velmor.cacheFireCancel(s);
    assert.strictEqual(Buffer.from(s.buffer).readUInt32LE(80), 1);
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.lockFailed);
    assert.strictEqual(fs.existsSync(file), false);
    assert.strictEqual(await velmor.cacheWaitUnlocked(s), false);
    state.setCancel(s, 0);
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.strictEqual(velmor.cacheClose(s), true);
  });

  test('a lock this process holds conflicts like one held elsewhere', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const first = makeState({ cachePath: file });
    await velmor.cacheOpenLockOnly(first);
    const firstHandle = state.lockHandle(first);
    assert.ok(firstHandle >= 0);
    const second = makeState({ cachePath: file, lockTimeout: 0 });
    await velmor.cacheOpenLockOnly(second);
    assert.strictEqual(state.status(second), STATUS.lockFailed);
    // The same state buffer used again loses its handle but the first lock
    // stays registered until closed by number.
    state.setLockTimeout(first, 30);
    await velmor.cacheOpenLockOnly(first);
    assert.strictEqual(state.status(first), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(first), -1);
    assert.strictEqual(velmor.cacheIsLocked(file), true);
    Buffer.from(first.buffer).writeInt32LE(firstHandle, 28);
    assert.strictEqual(velmor.cacheClose(first), true);
    assert.strictEqual(velmor.cacheIsLocked(file), false);
  });
});

describe('contention with another process', { timeout: 30000 }, () => {
  test('time limits 0 and about 200 ms fail while the other process holds the lock', async (t) => {
    const dir = freshDir();
    const file = path.join(dir, 'held.bin');
    const holder = await holdLockInChild(file);
    t.after(() => holder.child.kill());
    assert.strictEqual(holder.status, STATUS.invalid);
    assert.strictEqual(velmor.cacheIsLocked(file), true);

    const once = makeState({ cachePath: file, lockTimeout: 0 });
    await velmor.cacheOpenLockOnly(once);
    assert.strictEqual(state.status(once), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(once), -1);

    const limited = makeState({ cachePath: file, lockTimeout: 200 });
    const r = await elapsedOf(() => velmor.cacheOpenLockOnly(limited));
    assert.strictEqual(state.status(limited), STATUS.lockFailed);
    assert.ok(r.ms >= 190, `gave up after ${r.ms} ms`);

    const w = await elapsedOf(() => velmor.cacheWaitUnlocked(makeState({ cachePath: file }), 200));
    assert.strictEqual(w.value, false);
    assert.ok(w.ms >= 190, `gave up after ${w.ms} ms`);

    assert.strictEqual(await holder.release(), 'released');
    await holder.exited;
    assert.strictEqual(velmor.cacheIsLocked(file), false);
  });

  test('cacheFireCancel ends waits on a lock the other process holds', async (t) => {
    const dir = freshDir();
    const file = path.join(dir, 'held.bin');
    const holder = await holdLockInChild(file);
    t.after(() => holder.child.kill());
    const lockState = makeState({ cachePath: file, lockTimeout: -1 });
    const waitState = makeState({ cachePath: file });
    const locking = velmor.cacheOpenLockOnly(lockState);
    const waiting = velmor.cacheWaitUnlocked(waitState, -1);
    await new Promise((r) => setTimeout(r, 80));
    velmor.cacheFireCancel(lockState);
    velmor.cacheFireCancel(waitState);
    await locking;
    assert.strictEqual(state.status(lockState), STATUS.lockFailed);
    assert.strictEqual(state.lockHandle(lockState), -1);
    assert.strictEqual(await waiting, false);
    assert.strictEqual(velmor.cacheIsLocked(file), true);
    await holder.release();
  });

  test('a wait without limit gets the lock once the other process lets go', async (t) => {
    const dir = freshDir();
    const file = path.join(dir, 'held.bin');
    const holder = await holdLockInChild(file);
    t.after(() => holder.child.kill());
    const s = makeState({ cachePath: file, lockTimeout: -1 });
    const waiting = velmor.cacheOpenLockOnly(s);
    const waitingUnlocked = velmor.cacheWaitUnlocked(makeState({ cachePath: file }));
    await new Promise((r) => setTimeout(r, 50));
    await holder.release();
    await waiting;
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.ok(state.lockHandle(s) >= 0);
    // The waiter may have seen the file free before this process took it;
    // it resolves true in either case once this lock is given up.
    const unlockedNow = velmor.cacheClose(s);
    assert.strictEqual(unlockedNow, true);
    assert.strictEqual(await waitingUnlocked, true);
  });

  test('cacheClose makes the lock available to the other process at once', async (t) => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const s = makeState({ cachePath: file });
    await velmor.cacheOpenLockOnly(s);
    assert.strictEqual(state.status(s), STATUS.invalid);
    const blocked = await holdLockInChild(file, { lockTimeout: 0 });
    assert.strictEqual(blocked.status, STATUS.lockFailed);
    await blocked.exited;
    assert.strictEqual(velmor.cacheClose(s), true);
    const taker = await holdLockInChild(file, { lockTimeout: 0 });
    t.after(() => taker.child.kill());
    assert.strictEqual(taker.status, STATUS.invalid);
    await taker.release();
  });
});

describe('cacheWaitUnlocked', { timeout: 30000 }, () => {
  test('resolves true at once with no file, an empty path, or a free file', async () => {
    const dir = freshDir();
    assert.strictEqual(await velmor.cacheWaitUnlocked(makeState({ cachePath: path.join(dir, 'none') })), true);
    assert.strictEqual(fs.existsSync(path.join(dir, 'none')), false);
    assert.strictEqual(await velmor.cacheWaitUnlocked(makeState({ cachePath: '', noNul: true })), true);
    fs.writeFileSync(path.join(dir, 'free'), 'x');
    assert.strictEqual(await velmor.cacheWaitUnlocked(makeState({ cachePath: path.join(dir, 'free') }), 0), true);
  });

  test('invalid state buffers resolve false', async () => {
    assert.strictEqual(await velmor.cacheWaitUnlocked(new Uint8Array(95)), false);
    assert.strictEqual(await velmor.cacheWaitUnlocked({}), false);
  });

  test('time limit 0 makes one attempt; a limit that is not a number means no limit', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const owner = makeState({ cachePath: file });
    await velmor.cacheOpenLockOnly(owner);
    assert.strictEqual(await velmor.cacheWaitUnlocked(makeState({ cachePath: file }), 0), false);
    const waiter = makeState({ cachePath: file });
    let settled = false;
    const p = velmor.cacheWaitUnlocked(waiter, 'soon').then((v) => { settled = true; return v; });
    await new Promise((r) => setTimeout(r, 120));
    assert.strictEqual(settled, false);
    velmor.cacheClose(owner);
    assert.strictEqual(await p, true);
  });

  test('cacheFireCancel ends a wait without limit', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const owner = makeState({ cachePath: file });
    await velmor.cacheOpenLockOnly(owner);
    const waiter = makeState({ cachePath: file });
    const p = velmor.cacheWaitUnlocked(waiter, -1);
    await new Promise((r) => setTimeout(r, 60));
    velmor.cacheFireCancel(waiter);
    assert.strictEqual(await p, false);
    // Cancelled from the start until the caller clears the field.
    assert.strictEqual(await velmor.cacheWaitUnlocked(waiter, -1), false);
    velmor.cacheClose(owner);
    assert.strictEqual(await velmor.cacheWaitUnlocked(waiter, -1), false);
    state.setCancel(waiter, 0);
    assert.strictEqual(await velmor.cacheWaitUnlocked(waiter, -1), true);
  });

  test('a registry entry left by a descriptor closed outside the module is replaced, not closed', async () => {
    const dir = freshDir();
    const first = makeState({ cachePath: path.join(dir, 'a.bin') });
    await velmor.cacheOpenLockOnly(first);
    const h = state.lockHandle(first);
    // JavaScript closes the number itself: the lock on a.bin is gone and
    // the number is free for the next descriptor.
    fs.closeSync(h);
    assert.strictEqual(velmor.cacheIsLocked(path.join(dir, 'a.bin')), false);
    const second = makeState({ cachePath: path.join(dir, 'b.bin') });
    await velmor.cacheOpenLockOnly(second);
    assert.strictEqual(state.status(second), STATUS.invalid);
    // Whether or not the number came back, the new lock must be held.
    assert.strictEqual(velmor.cacheIsLocked(path.join(dir, 'b.bin')), true);
    assert.strictEqual(velmor.cacheClose(second), true);
    assert.strictEqual(velmor.cacheIsLocked(path.join(dir, 'b.bin')), false);
  });

  test('cacheFireCancel and cacheClose ignore bad arguments', () => {
    assert.strictEqual(velmor.cacheFireCancel(new Uint8Array(95)), undefined);
    assert.strictEqual(velmor.cacheFireCancel(), undefined);
    const short = new Uint8Array(95).fill(0xff);
    assert.strictEqual(velmor.cacheClose(short), false);
    assert.ok(short.every((b) => b === 0xff));
    assert.strictEqual(velmor.cacheClose(new ArrayBuffer(100)), false);
    // A handle the registry does not know still clears lockHandle.
    const s = makeState({ lockHandle: 987654 });
    assert.strictEqual(velmor.cacheClose(s), true);
    assert.strictEqual(state.lockHandle(s), -1);
    // Any element type counts by its bytes: 12 doubles are 96 bytes.
    const f = new Float64Array(12);
    new DataView(f.buffer).setInt32(28, -1, true);
    assert.strictEqual(velmor.cacheClose(f), false);
  });
});

describe('environment teardown', { timeout: 30000 }, () => {
  const workerScript = (file, mode) => `
    const { parentPort } = require('worker_threads');
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const p = Buffer.from(${JSON.stringify(file)});
    const s = new Uint8Array(97 + p.length);
    p.copy(Buffer.from(s.buffer), 96);
    new DataView(s.buffer).setInt32(20, -1, true);
    setInterval(() => {}, 1000);
    if (${JSON.stringify(mode)} === 'hold') {
      v.cacheOpenLockOnly(s).then(() => parentPort.postMessage(new DataView(s.buffer).getUint32(24, true)));
    } else {
      v.cacheOpenLockOnly(s).then(() => parentPort.postMessage('unexpected'));
      setTimeout(() => parentPort.postMessage('waiting'), 50);
    }`;

  test('terminating a worker gives back the locks it holds', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const worker = new Worker(workerScript(file, 'hold'), { eval: true });
    const status = await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    assert.strictEqual(status, STATUS.invalid);
    assert.strictEqual(velmor.cacheIsLocked(file), true);
    await worker.terminate();
    assert.strictEqual(velmor.cacheIsLocked(file), false);
  });

  test('terminating a worker whose cache task waits for a lock ends the wait', async () => {
    const dir = freshDir();
    const file = path.join(dir, 'c.bin');
    const owner = makeState({ cachePath: file });
    await velmor.cacheOpenLockOnly(owner);
    const worker = new Worker(workerScript(file, 'wait'), { eval: true });
    const msg = await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    assert.strictEqual(msg, 'waiting');
    // Without the cancellation at teardown the pool could not be joined
    // and terminate() would never resolve.
    await worker.terminate();
    assert.strictEqual(velmor.cacheIsLocked(file), true);
    assert.strictEqual(velmor.cacheClose(owner), true);
    assert.strictEqual(velmor.cacheIsLocked(file), false);
  });
});

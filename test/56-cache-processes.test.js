'use strict';
// Several processes sharing one cache file, and a process killed while it
// writes: every write lands whole, no reader sees a torn file, no lock is
// lost or kept, and a damaged file is repaired by the next write.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');

const { velmor, tempDir, writeTree, encodePaths } = require('./helpers');
const { xxh128 } = require('../lib/hash');
const fx = require('./cache-fixtures');
const { payloadOf, readCacheFile, paddingFor } = require('./cache-write-fixtures');

const fixtures = path.join(__dirname, 'cache-write-fixtures.js');

/** Starts a writer child; `onLine` gets each parsed line. Resolves with its exit code and signal. */
function startWriter(opts, onLine = () => {}) {
  const code = `require(${JSON.stringify(fixtures)}).writerChild(${JSON.stringify(opts)}).catch((e) => { console.error(e); process.exit(2); })`;
  const child = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      onLine(JSON.parse(buffered.slice(0, i)));
      buffered = buffered.slice(i + 1);
    }
  });
  const exited = new Promise((resolve) => child.on('exit', (status, signal) => resolve({ status, signal })));
  return { child, exited };
}

/** A tree of files and a cache for it that holds counter 0 and an empty log. */
async function sharedCache(fileCount) {
  const dir = tempDir('velmor-procs-');
  const files = {};
  for (let i = 0; i < fileCount; i++) files[`src/f${String(i).padStart(3, '0')}.js`] = `export const v = ${i};\n`;
  writeTree(dir, files);
  const paths = Object.keys(files).sort();
  const cachePath = path.join(dir, 'cache', 'shared.bin');
  const s = fx.makeState({ cachePath, lockTimeout: 5000, fileCount: paths.length, version: 1 });
  const zero = Buffer.alloc(4);
  assert.equal(await velmor.cacheWriteNew(s, encodePaths(paths), Buffer.from(dir + '\0'), [Buffer.from('[]')], [zero]), 0);
  return { dir, paths, cachePath };
}

/** Opens the cache in this process and returns its status, counter and log. */
async function inspect({ dir, paths, cachePath }) {
  const s = fx.makeState({ cachePath, lockTimeout: 10000, fileCount: paths.length, version: 1 });
  const image = await velmor.cacheOpen(s, encodePaths(paths), Buffer.from(dir + '\0'));
  const status = fx.state.status(s);
  assert.equal(velmor.cacheClose(s), true);
  if (status !== fx.STATUS.ok) return { status };
  const { compressed, uncompressed } = payloadOf(image);
  return { status, counter: uncompressed[0].readUInt32LE(0), log: JSON.parse(compressed[0].toString()) };
}

test('processes taking turns on one cache lose no write and never read a torn file', async () => {
  const cache = await sharedCache(40);
  const writers = 3;
  const rounds = 12;
  const lines = [];
  const children = [];
  for (let id = 0; id < writers; id++) {
    children.push(startWriter({ id, rounds, cachePath: cache.cachePath, root: cache.dir, paths: cache.paths }, (l) => lines.push(l)));
  }
  const exits = await Promise.all(children.map((c) => c.exited));
  assert.deepEqual(exits, Array(writers).fill({ status: 0, signal: null }));
  assert.equal(lines.length, writers * rounds);
  for (const line of lines) {
    assert.equal(line.error, undefined, JSON.stringify(line));
    assert.equal(line.status, fx.STATUS.ok, `every open sees a whole file: ${JSON.stringify(line)}`);
    assert.equal(line.write, 0);
    assert.equal(line.lockHandle, -1);
  }
  // Each write saw the one before it: counters are 1..N with no repeats.
  assert.deepEqual(lines.map((l) => l.counter).sort((a, b) => a - b), Array.from({ length: writers * rounds }, (_, i) => i + 1));
  const final = await inspect(cache);
  assert.equal(final.status, fx.STATUS.ok);
  assert.equal(final.counter, writers * rounds);
  assert.deepEqual([...final.log].sort(), lines.map((l) => `${l.id}:${l.round}`).sort());
  assert.equal(velmor.cacheIsLocked(cache.cachePath), false, 'no lock kept');
});

/** The canonical hex digest of an entry's stored hash. */
const entryHex = (e) => e.hash.high.toString(16).padStart(16, '0') + e.hash.low.toString(16).padStart(16, '0');

test('a writer killed at any point leaves the last whole cache, and no entry verified with a wrong hash', { timeout: 300000 }, async () => {
  const cache = await sharedCache(20);
  const root = Buffer.from(cache.dir + '\0');
  const list = encodePaths(cache.paths);
  for (let round = 0; round < 40; round++) {
    let written = 0;
    let killed = false;
    const wanted = 1 + (round % 3);
    const writer = startWriter({ id: `k${round}`, endless: true, rewrite: true, padding: 32 << 20, cachePath: cache.cachePath, root: cache.dir, paths: cache.paths }, (line) => {
      assert.equal(line.error, undefined, JSON.stringify(line));
      assert.equal(line.write, 0, JSON.stringify(line));
      written = line.counter;
      if (line.round + 1 >= wanted && !killed) {
        killed = true;
        // Somewhere inside the next rewrite, open or write of about 32 MiB.
        setTimeout(() => writer.child.kill('SIGKILL'), (round * 41) % 113);
      }
    });
    const exit = await writer.exited;
    assert.equal(exit.signal, 'SIGKILL');
    // Every line the writer printed is counted before the file is looked at.
    if (!writer.child.stdout.readableEnded) await new Promise((resolve) => writer.child.stdout.once('end', resolve));

    const s = fx.makeState({ cachePath: cache.cachePath, lockTimeout: 10000, fileCount: cache.paths.length, version: 1 });
    const image = await velmor.cacheOpen(s, list, root);
    const status = fx.state.status(s);
    assert.ok([fx.STATUS.ok, fx.STATUS.stale, fx.STATUS.statRefreshed].includes(status), `round ${round}: status ${status}`);
    assert.ok(fx.state.lockHandle(s) >= 0, 'the dead writer held no lock');
    // The last write the writer saw finish, or the one it was killed in.
    const { compressed, uncompressed } = payloadOf(image);
    const counter = uncompressed[0].readUInt32LE(0);
    assert.ok(counter === written || counter === written + 1, `round ${round}: counter ${counter} after ${written} finished writes`);
    assert.equal(JSON.parse(compressed[0].toString()).length, counter);
    // Every byte comes from that one write: its filler names it throughout.
    if (counter > 0) assert.ok(compressed[1].equals(paddingFor(counter, 32 << 20)), `round ${round}: the filler of write ${counter} is mixed with another write's`);
    for (const [i, e] of fx.parseImage(image).entries.entries()) {
      if (e.state !== 'verified') continue;
      const file = path.join(cache.dir, cache.paths[i]);
      assert.equal(entryHex(e), xxh128(fs.readFileSync(file), 'hex'), `round ${round}: ${cache.paths[i]} verified with a wrong hash`);
    }
    assert.equal(await velmor.cacheWrite(s, image, list, root, compressed, uncompressed), 0);
  }
  assert.equal(velmor.cacheIsLocked(cache.cachePath), false);
});

// Takes turns on the cache until killed: through the raw calls, whose lock
// waits poll on a descriptor opened at their start, or through
// FileHashCache. Between taking the lock and writing it owns the marker
// file; finding it owned by a process still alive means two processes held
// the lock at once. A process killed in its turn leaves the marker behind,
// so an owner is looked at twice, 50 ms apart: a killed one is gone by then.
const turnScript = `
  const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
  const { FileHashCache } = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'cache'))});
  const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
  const fs = require('fs');
  const [kind, dir, cachePath, marker, count] = process.argv.slice(1);
  const paths = Array.from({ length: +count }, (_, i) => 'src/f' + String(i).padStart(3, '0') + '.js');
  const list = Buffer.concat(paths.map((p) => Buffer.from(p + '\\0')));
  const root = Buffer.from(dir + '\\0');
  const alive = (pid) => {
    try {
      const stat = fs.readFileSync('/proc/' + pid + '/stat', 'latin1');
      return stat[stat.lastIndexOf(')') + 2] !== 'Z';
    } catch { return false; }
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const turn = async () => {
    let owner = 0;
    try { owner = +fs.readFileSync(marker, 'latin1'); } catch {}
    if (owner && alive(owner)) {
      await sleep(50);
      if (alive(owner)) { console.error('lock held twice: ' + owner + ' and ' + process.pid); process.exit(3); }
    }
    fs.writeFileSync(marker, String(process.pid));
    await sleep(3);
    fs.unlinkSync(marker);
  };
  (async () => {
    for (let round = 0; ; round++) {
      if (kind === 'raw') {
        const s = fx.makeState({ cachePath, lockTimeout: -1, fileCount: paths.length, version: 1 });
        const image = await velmor.cacheOpen(s, list, root);
        if (fx.state.lockHandle(s) < 0) throw new Error('no lock, status ' + fx.state.status(s));
        await turn();
        if (await velmor.cacheWrite(s, image, list, root, [Buffer.from(JSON.stringify([process.pid + ':' + round]))], [Buffer.alloc(4)]) !== 0) throw new Error('write failed');
      } else {
        // The version the raw turns write, so that the last turn, of either
        // kind, leaves a cache the final open reads as ok.
        const cache = await FileHashCache.open({ file: cachePath, root: dir, files: paths, version: 1, lockTimeout: Infinity });
        await turn();
        await cache.write();
      }
      process.stdout.write('.');
    }
  })().catch((e) => { console.error(e.stack || e); process.exit(1); });`;

test('processes killed while they take turns never hold the lock at the same time', { timeout: 300000 }, async () => {
  const cache = await sharedCache(60);
  const marker = path.join(cache.dir, 'marker');
  const kinds = ['raw', 'raw', 'raw', 'public'];
  const start = (kind) => {
    const child = spawn(process.execPath, ['-e', turnScript, kind, cache.dir, cache.cachePath, marker, '60'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ signal, err, turns: out.length })));
    return { child, exited };
  };
  const workers = kinds.map(start);
  const ended = [];
  for (let kill = 0; kill < 32; kill++) {
    await new Promise((resolve) => setTimeout(resolve, 10 + ((kill * 17) % 50)));
    const i = kill % workers.length;
    workers[i].child.kill('SIGKILL');
    ended.push(await workers[i].exited);
    workers[i] = start(kinds[i]);
  }
  await new Promise((resolve) => setTimeout(resolve, 300));
  for (const w of workers) {
    w.child.kill('SIGKILL');
    ended.push(await w.exited);
  }
  for (const r of ended) assert.deepEqual({ signal: r.signal, err: r.err }, { signal: 'SIGKILL', err: '' });
  const turns = ended.reduce((sum, r) => sum + r.turns, 0);
  assert.ok(turns > 20, `only ${turns} whole turns were taken`);
  const s = fx.makeState({ cachePath: cache.cachePath, lockTimeout: 0, fileCount: cache.paths.length, version: 1 });
  await velmor.cacheOpen(s, encodePaths(cache.paths), Buffer.from(cache.dir + '\0'));
  assert.equal(fx.state.status(s), fx.STATUS.ok);
  assert.equal(velmor.cacheClose(s), true);
});

test('a file cut short is reported invalid and rewritten whole by the next write', async () => {
  const cache = await sharedCache(10);
  const root = Buffer.from(cache.dir + '\0');
  const list = encodePaths(cache.paths);
  const size = fs.statSync(cache.cachePath).size;
  fs.truncateSync(cache.cachePath, Math.floor(size / 2));
  const s = fx.makeState({ cachePath: cache.cachePath, lockTimeout: 5000, fileCount: cache.paths.length, version: 1 });
  const image = await velmor.cacheOpen(s, list, root);
  assert.equal(fx.state.status(s), fx.STATUS.invalid);
  assert.equal(await velmor.cacheWrite(s, image, list, root, [Buffer.from('[]')], [Buffer.alloc(4)]), 0);
  assert.deepEqual(await inspect(cache), { status: fx.STATUS.ok, counter: 0, log: [] });
});

test('a worker thread terminated while it writes leaves the cache unlocked and readable', async () => {
  const { Worker } = require('worker_threads');
  const cache = await sharedCache(300);
  const root = Buffer.from(cache.dir + '\0');
  const list = encodePaths(cache.paths);
  for (let round = 0; round < 6; round++) {
    const worker = new Worker(`
      const { parentPort, workerData } = require('worker_threads');
      const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
      const fx = require(${JSON.stringify(path.join(__dirname, 'cache-fixtures.js'))});
      const s = fx.makeState({ cachePath: workerData.cachePath, lockTimeout: -1, fileCount: workerData.count, version: 1 });
      velmor.cacheWriteNew(s, Buffer.from(workerData.list), Buffer.from(workerData.root), [Buffer.from('[]')], [Buffer.alloc(4)]);
      parentPort.postMessage('started');
    `, { eval: true, workerData: { cachePath: cache.cachePath, count: cache.paths.length, list, root } });
    await new Promise((resolve) => worker.once('message', resolve));
    await new Promise((resolve) => setTimeout(resolve, round));
    await worker.terminate();
    const s = fx.makeState({ cachePath: cache.cachePath, lockTimeout: 5000, fileCount: cache.paths.length, version: 1 });
    await velmor.cacheOpen(s, list, root);
    assert.ok(fx.state.lockHandle(s) >= 0, 'the lock was given back');
    assert.ok([fx.STATUS.ok, fx.STATUS.statRefreshed].includes(fx.state.status(s)), `status ${fx.state.status(s)}`);
    assert.equal(velmor.cacheClose(s), true);
  }
});

test('a write cut off by the file size limit fails with EFBIG, gives the lock back and leaves the old cache whole', async () => {
  const cache = await sharedCache(10);
  const root = Buffer.from(cache.dir + '\0');
  const list = encodePaths(cache.paths);
  const before = fs.readFileSync(cache.cachePath);
  // The child may write at most 64 KiB (128 blocks of 512 bytes) per file;
  // the cache it writes needs about 1 MiB.
  const script = `
    process.on('SIGXFSZ', () => {});
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(path.join(__dirname, 'cache-fixtures.js'))});
    const [cachePath, dir, count] = process.argv.slice(1);
    const paths = Array.from({ length: Number(count) }, (_, i) => 'src/f' + String(i).padStart(3, '0') + '.js');
    const s = fx.makeState({ cachePath, lockTimeout: 5000, fileCount: paths.length, version: 1 });
    const big = require('crypto').randomBytes(1 << 20);
    velmor.cacheWriteNew(s, Buffer.from(paths.map((p) => p + '\\0').join('')), Buffer.from(dir + '\\0'), [Buffer.from('[]'), big], [Buffer.alloc(4)])
      .then((r) => process.stdout.write(JSON.stringify({ r, errno: fx.state.errno(s), locked: velmor.cacheIsLocked(cachePath) })));`;
  const child = spawn('/bin/sh', ['-c', 'ulimit -f 128 && exec "$0" -e "$1" "$2" "$3" "$4"', process.execPath, script, cache.cachePath, cache.dir, String(cache.paths.length)], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const status = await new Promise((resolve) => child.on('exit', resolve));
  assert.equal(status, 0);
  assert.deepEqual(JSON.parse(out), { r: -1, errno: os.constants.errno.EFBIG, locked: false });
  assert.ok(fs.readFileSync(cache.cachePath).equals(before), 'the old cache is untouched');
  assert.deepEqual(fs.readdirSync(path.dirname(cache.cachePath)), [path.basename(cache.cachePath)], 'nothing is left beside it');

  const s = fx.makeState({ cachePath: cache.cachePath, lockTimeout: 5000, fileCount: cache.paths.length, version: 1 });
  const image = await velmor.cacheOpen(s, list, root);
  assert.equal(fx.state.status(s), fx.STATUS.ok, 'the old cache opens');
  assert.equal(await velmor.cacheWrite(s, image, list, root, [Buffer.from('[]')], [Buffer.alloc(4)]), 0);
  assert.deepEqual(await inspect(cache), { status: fx.STATUS.ok, counter: 0, log: [] });
});

/** Runs `script` in a child node process (the module as `velmor`, the fixtures as `fx`); returns spawnSync's result. */
function runScript(script, timeout = 60000) {
  const prelude = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const fs = require('fs');
    const path = require('path');
    const enc = (paths) => Buffer.concat(paths.map((p) => Buffer.from(p + '\\0')));
    const hashOf = (image) => fx.parseImage(image).entries.map((e) => \`\${e.hash.low}:\${e.hash.high}\`);
  `;
  return require('child_process').spawnSync(process.execPath, ['-e', prelude + script], { encoding: 'utf8', timeout });
}

/** A folder with one huge sparse file (`huge`, 1 TiB of holes) that no read gets through quickly. */
function hugeFileDir() {
  const dir = tempDir('velmor-huge-');
  const fd = fs.openSync(path.join(dir, 'huge'), 'w');
  fs.ftruncateSync(fd, 2 ** 40);
  fs.closeSync(fd);
  return dir;
}

test('devices and FIFOs count as unreadable: the zero hash, and no call waits on them', (t) => {
  const dir = tempDir('velmor-special-');
  try {
    require('child_process').execFileSync('mkfifo', [path.join(dir, 'fifo')]);
  } catch {
    return t.skip('no mkfifo');
  }
  fs.symlinkSync('/dev/zero', path.join(dir, 'zero'));
  fs.writeFileSync(path.join(dir, 'ok'), 'hello');
  const r = runScript(`
    const dir = ${JSON.stringify(dir)};
    const root = Buffer.from(dir + '\\0');
    (async () => {
      // Refresh only: every kind of entry that opens a file.
      const paths = ['fifo', 'ok', 'zero', 'zero'];
      const image = fx.buildImage({ paths, entries: [
        { flags: 0n },
        { flags: 0n },
        { mtimeNs: 1n, flags: fx.FLAG.pending },
        { size: 5n, hash: { low: 1n, high: 1n }, flags: fx.FLAG.pending | fx.FLAG.verified },
      ] });
      const s = fx.makeState({ fileCount: paths.length });
      new DataView(s.buffer).setUint32(92, 1, true);
      const refreshed = await velmor.cacheWrite(s, image, enc(paths), root, [], []);
      // A new cache over the same files.
      const cachePath = path.join(dir, 'cache.vlm');
      const n = fx.makeState({ cachePath, lockTimeout: 2000, fileCount: 3 });
      const written = await velmor.cacheWriteNew(n, enc(['fifo', 'ok', 'zero']), root, [], []);
      // An open whose entries moved: stat'ed, then hashed when regular.
      const o = fx.makeState({ cachePath, lockTimeout: 2000, fileCount: 3 });
      const again = await velmor.cacheOpen(o, enc(['fifo', 'ok', 'zero']), root);
      velmor.cacheClose(o);
      console.log(JSON.stringify({ refreshed, refreshHashes: hashOf(image), written, writtenHashes: hashOf(again) }));
    })();
  `, 20000);
  assert.equal(r.signal, null, `the calls settle (${r.stderr})`);
  assert.equal(r.status, 0, r.stderr);
  const zero = '0:0';
  const hello = `${0xc779cfaa5e523818n}:${0xb5e9c1ad071b3e7fn}`;
  assert.deepEqual(JSON.parse(r.stdout), {
    refreshed: 0,
    refreshHashes: [zero, hello, zero, zero],
    written: 0,
    writtenHashes: [zero, hello, zero],
  });
});

test('a read of a huge file stops at cacheFireCancel, at worker termination and at process exit', () => {
  const dir = hugeFileDir();
  const setup = `
    const root = Buffer.from(${JSON.stringify(dir + '\0')});
    const image = fx.buildImage({ paths: ['huge'], entries: [{ mtimeNs: 1n, hash: { low: 3n, high: 4n }, flags: fx.FLAG.pending }] });
    const s = fx.makeState({ fileCount: 1 });
    new DataView(s.buffer).setUint32(92, 1, true);
  `;
  const cancelled = runScript(`${setup}
    const p = velmor.cacheWrite(s, image, null, root, [], []);
    setTimeout(() => velmor.cacheFireCancel(s), 200);
    p.then((v) => console.log(JSON.stringify({ v, hashes: hashOf(image) })));
  `, 20000);
  assert.equal(cancelled.signal, null, 'cacheFireCancel ends the read');
  // Stopped during the read: the entry keeps what it held.
  assert.deepEqual(JSON.parse(cancelled.stdout), { v: 0, hashes: ['3:4'] });

  const exited = runScript(`${setup}
    velmor.cacheWrite(s, image, null, root, [], []);
    setTimeout(() => process.exit(7), 200);
  `, 20000);
  assert.equal(exited.signal, null, 'process exit does not wait for the read');
  assert.equal(exited.status, 7, exited.stderr);

  const terminated = runScript(`
    const { Worker } = require('worker_threads');
    const w = new Worker(${JSON.stringify(`
      const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
      const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
      const hashOf = () => {};
    `)} + ${JSON.stringify(setup)} + "velmor.cacheWrite(s, image, null, root, [], []); require('worker_threads').parentPort.postMessage('reading');", { eval: true });
    w.once('message', () => setTimeout(() => w.terminate().then((code) => console.log('terminated', code)), 200));
  `, 20000);
  assert.equal(terminated.signal, null, 'worker termination does not wait for the read');
  assert.equal(terminated.stdout.trim(), 'terminated 1', terminated.stderr);
});

test('a worker terminated while cacheWrite refreshes the image cacheOpen gave it goes away cleanly', () => {
  // Node.js frees an external Buffer's memory before the module's cleanup
  // runs; the refresh jobs must be done with the image by then.
  const dir = tempDir('velmor-teardown-');
  const names = Array.from({ length: 24 }, (_, i) => `f${String(i).padStart(2, '0')}`);
  for (const name of names) {
    const fd = fs.openSync(path.join(dir, name), 'w');
    fs.ftruncateSync(fd, 64 * 1024 * 1024);
    fs.closeSync(fd);
  }
  const worker = `
    const { parentPort, workerData } = require('worker_threads');
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fx = require(${JSON.stringify(require.resolve('./cache-fixtures'))});
    const { dir, names, round } = workerData;
    const list = Buffer.concat(names.map((n) => Buffer.from(n + '\\0')));
    const root = Buffer.from(dir + '\\0');
    const s = fx.makeState({ cachePath: dir + '/cache-' + round + '.vlm', lockTimeout: 5000, fileCount: names.length });
    velmor.cacheOpen(s, list, root).then((image) => {
      velmor.cacheWrite(s, image, null, root, [], []);
      parentPort.postMessage(fx.state.status(s));
    });
  `;
  const r = runScript(`
    const { Worker } = require('worker_threads');
    (async () => {
      const statuses = [];
      for (let round = 0; round < 6; round++) {
        const w = new Worker(${JSON.stringify(worker)}, { eval: true, workerData: { dir: ${JSON.stringify(dir)}, names: ${JSON.stringify(names)}, round } });
        statuses.push(await new Promise((resolve) => w.once('message', resolve)));
        await new Promise((resolve) => setTimeout(resolve, round * 3));
        await w.terminate();
      }
      console.log(JSON.stringify(statuses));
    })();
  `, 60000);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), Array(6).fill(fx.STATUS.invalid));
});

test('a state buffer over a resizable ArrayBuffer is refused; one over a growable SharedArrayBuffer serves', () => {
  // Pool threads test the state's cancel field while a task runs; shrinking
  // the buffer under them would take that memory away.
  const dir = tempDir('velmor-state-');
  const r = runScript(`
    const file = ${JSON.stringify(path.join(dir, 'c.vlm'))};
    const over = (Kind, opts) => {
      const plain = fx.makeState({ cachePath: file, lockTimeout: 2000, fileCount: 0 });
      const view = new Uint8Array(new Kind(plain.length, { maxByteLength: 1 << 20 }));
      view.set(plain);
      return view;
    };
    const calls = {
      cacheOpen: (s) => velmor.cacheOpen(s, Buffer.alloc(0), Buffer.from('/\\0')),
      cacheOpenLockOnly: (s) => velmor.cacheOpenLockOnly(s),
      cacheWaitUnlocked: (s) => velmor.cacheWaitUnlocked(s, 1000),
      cacheWrite: (s) => velmor.cacheWrite(s, fx.buildImage({}), null, Buffer.from('/\\0'), [], []),
      cacheWriteNew: (s) => velmor.cacheWriteNew(s, Buffer.alloc(0), Buffer.from('/\\0'), [], []),
    };
    const refused = {};
    for (const [name, call] of Object.entries(calls)) {
      try { call(over(ArrayBuffer)); refused[name] = 'accepted'; } catch (e) { refused[name] = e.constructor.name + ': ' + e.message; }
    }
    (async () => {
      const holder = fx.makeState({ cachePath: file, lockTimeout: 2000 });
      await velmor.cacheOpenLockOnly(holder);
      const shared = over(SharedArrayBuffer);
      const waiting = velmor.cacheWaitUnlocked(shared, 5000);
      setTimeout(() => { shared.buffer.grow(1 << 20); velmor.cacheClose(holder); }, 100);
      console.log(JSON.stringify({ refused, waited: await waiting }));
    })();
  `, 20000);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.status, 0, r.stderr);
  const message = (name) => `TypeError: ${name}: state must not be a view of a resizable ArrayBuffer`;
  assert.deepEqual(JSON.parse(r.stdout), {
    refused: Object.fromEntries(['cacheOpen', 'cacheOpenLockOnly', 'cacheWaitUnlocked', 'cacheWrite', 'cacheWriteNew'].map((n) => [n, message(n)])),
    waited: true,
  });
});

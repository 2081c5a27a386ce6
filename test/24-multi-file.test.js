'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { velmor, hex, tempDir, writeTree, encodePaths, pseudoRandom } = require('./helpers');
const { kEmptyDigest, kCases, caseFiles, oneShotHex, failingReadLibrary, runWithFailingReads } = require('./hash-fixtures');

const parallel = async (list, threads = 0, ...rest) => hex(await velmor.encodedPathsDigestFilesParallelTo(list, threads, new Uint8Array(16), 0, ...rest));
const sequential = async (list, ...rest) => hex(await velmor.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16), 0, ...rest));
const digestOf = (state) => hex(velmor.streamDigestTo(state, new Uint8Array(16)));
async function streamParallel(list, threads = 0, ...rest) {
  const state = velmor.streamAllocState();
  assert.equal(await velmor.streamAddFilesParallel(state, list, threads, ...rest), null);
  return digestOf(state);
}
async function streamSequential(list, ...rest) {
  const state = velmor.streamAllocState();
  assert.equal(await velmor.streamAddFilesSequential(state, list, ...rest), null);
  return digestOf(state);
}
/** The parallel rule: the digest of the per-file digests in list order. */
const ofDigests = (hexDigests) => oneShotHex(velmor, Buffer.from(hexDigests.join(''), 'hex'));

test('the case table through all four functions, for every thread count', async () => {
  const { paths, expected } = caseFiles();
  const perFile = expected || kCases.map((c) => oneShotHex(velmor, c.bytes));
  const list = encodePaths(paths);
  const wantParallel = ofDigests(perFile);
  const wantSequential = oneShotHex(velmor, Buffer.concat(kCases.map((c) => c.bytes)));
  for (const threads of [-3, 0, 1, 2, 3, 5, 10, 64]) {
    assert.equal(await parallel(list, threads), wantParallel, `threads ${threads}`);
    assert.equal(await streamParallel(list, threads), wantParallel, `threads ${threads}`);
  }
  assert.equal(await sequential(list), wantSequential);
  assert.equal(await streamSequential(list), wantSequential);
  // One file: sequentially its own digest; in parallel the digest of it.
  for (const i of [0, 15, kCases.length - 1]) {
    const one = encodePaths([paths[i]]);
    assert.equal(await sequential(one), perFile[i]);
    assert.equal(await parallel(one), ofDigests([perFile[i]]));
  }
});

test('many files: the same result for every thread count and run', async () => {
  const dir = tempDir();
  const files = {};
  for (let i = 0; i < 1001; i++) files[`d${i % 7}/f${i}`] = pseudoRandom((i * 37) % 3000, i + 1);
  writeTree(dir, files);
  const names = Object.keys(files);
  const list = encodePaths(names.map((n) => path.join(dir, n)));
  const want = ofDigests(names.map((n) => oneShotHex(velmor, files[n])));
  const results = await Promise.all([0, 1, 2, 4, 8, 10, 0, 3].map((t) => parallel(list, t)));
  assert.deepEqual(results, new Array(results.length).fill(want));
  assert.equal(await sequential(list), oneShotHex(velmor, Buffer.concat(names.map((n) => files[n]))));
});

test('encoded lists: NUL-terminated entries, empty entries, trailing bytes ignored', async () => {
  const dir = tempDir();
  writeTree(dir, { a: 'alpha', b: 'beta' });
  const a = Buffer.from(path.join(dir, 'a'));
  const b = Buffer.from(path.join(dir, 'b'));
  const nul = Buffer.from([0]);
  const da = oneShotHex(velmor, Buffer.from('alpha'));
  const db = oneShotHex(velmor, Buffer.from('beta'));
  const zero = '00'.repeat(16);
  const rows = [
    // [list, per-file digests of the parallel rule, bytes of the sequential rule]
    [Buffer.concat([a, nul, b, nul]), [da, db], 'alphabeta'],
    [Buffer.concat([a, nul, b]), [da], 'alpha'],
    [Buffer.concat([nul, a, nul, nul, b, nul, nul]), [zero, da, zero, db, zero], 'alphabeta'],
    [nul, [zero], ''],
    [Buffer.concat([a, b]), [], ''],
    [Buffer.alloc(0), [], ''],
  ];
  for (const [list, digests, bytes] of rows) {
    const label = JSON.stringify(list.toString());
    const wantParallel = digests.length ? ofDigests(digests) : kEmptyDigest;
    const wantSequential = oneShotHex(velmor, Buffer.from(bytes));
    assert.equal(await parallel(list), wantParallel, label);
    assert.equal(await sequential(list), wantSequential, label);
    assert.equal(await streamSequential(list), wantSequential, label);
    // With no entries the stream functions add nothing at all.
    assert.equal(await streamParallel(list), digests.length ? wantParallel : kEmptyDigest, label);
  }
  // The list is read from the view's own bytes, after its byte offset.
  const padded = Buffer.concat([Buffer.from('junk'), a, nul, Buffer.from('tail')]);
  assert.equal(await sequential(new Uint8Array(padded.buffer, padded.byteOffset + 4, a.length + 1)), da);
});

test('a list changed while the call runs is never read past its end', async () => {
  const dir = tempDir();
  writeTree(dir, { a: 'alpha' });
  const list = encodePaths(new Array(200).fill(path.join(dir, 'a')));
  const out = new Uint8Array(16);
  const pending = velmor.encodedPathsDigestFilesParallelTo(list, 4, out, 0, false);
  list.fill(0x61); // no NUL left anywhere
  assert.equal(await pending, out);
});

test('files that cannot be opened: zero slots or skipped, or rejection after every file', async () => {
  const dir = tempDir();
  writeTree(dir, { a: 'alpha' });
  fs.mkdirSync(path.join(dir, 'sub'));
  const a = path.join(dir, 'a');
  const list = encodePaths([a, path.join(dir, 'missing'), a]);
  const da = oneShotHex(velmor, Buffer.from('alpha'));
  assert.equal(await parallel(list, 0, false), ofDigests([da, '00'.repeat(16), da]));
  assert.equal(await sequential(list, false), oneShotHex(velmor, Buffer.from('alphaalpha')));
  assert.equal(await streamSequential(list, false), oneShotHex(velmor, Buffer.from('alphaalpha')));
  assert.equal(await streamParallel(list, 0, false), ofDigests([da, '00'.repeat(16), da]));
  // A directory opens but cannot be read.
  const withDir = encodePaths([a, path.join(dir, 'sub')]);
  assert.equal(await parallel(withDir, 0, false), ofDigests([da, '00'.repeat(16)]));
  assert.equal(await sequential(withDir, false), da);

  // Only the boolean false turns throwOnError off.
  for (const flag of [[], [true], [0], [null], ['false']]) {
    await assert.rejects(parallel(list, 2, ...flag), { message: 'digestFilesParallelTo: one or more files could not be read' });
    await assert.rejects(sequential(list, ...flag), { message: 'hashFilesSequential: cannot open file' });
    await assert.rejects(sequential(withDir, ...flag), { message: 'hashFilesSequential: read error' });
    const state = velmor.streamAllocState();
    velmor.streamAddString(state, 'kept');
    await assert.rejects(velmor.streamAddFilesParallel(state, list, 2, ...flag), { message: 'hash_files: one or more files could not be read' });
    assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from('kept'))); // unchanged
    await assert.rejects(velmor.streamAddFilesSequential(state, list, ...flag), { message: 'hashFilesSequential: cannot open file' });
    assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from('keptalpha'))); // the bytes before the failure
  }
});

test('the parallel functions reject only after every file, the sequential ones at the failing file', (t) => {
  // Reads of a *.failing file are logged (and here never fail), so the log
  // shows whether the call read the file after the missing one.
  if (!failingReadLibrary()) return t.skip('no C compiler for the failing-read library');
  const dir = tempDir();
  writeTree(dir, { 'late.failing': 'late bytes' });
  const list = encodePaths([path.join(dir, 'missing'), path.join(dir, 'late.failing')]);
  const cases = [
    ['encodedPathsDigestFilesParallelTo(list, 2, new Uint8Array(16))', 'digestFilesParallelTo: one or more files could not be read', true],
    ['streamAddFilesParallel(velmor.streamAllocState(), list, 2)', 'hash_files: one or more files could not be read', true],
    ['encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16))', 'hashFilesSequential: cannot open file', false],
    ['streamAddFilesSequential(velmor.streamAllocState(), list)', 'hashFilesSequential: cannot open file', false],
  ];
  for (const [call, message, readsLate] of cases) {
    const log = path.join(dir, 'reads.log');
    fs.rmSync(log, { force: true });
    const seen = runWithFailingReads(`
      const list = Buffer.from(${JSON.stringify(list.toString('base64'))}, 'base64');
      print(await velmor.${call}.then(() => 'resolved', (e) => e.message));`, 1 << 20, { VELMOR_TEST_READ_LOG: log });
    assert.deepEqual(seen, [message], call);
    assert.equal(fs.existsSync(log), readsLate, `${call} read the later file`);
  }
});

test('a read error after some bytes: a zero slot or a skipped file, never a prefix', async (t) => {
  if (!failingReadLibrary()) return t.skip('no C compiler for the failing-read library');
  const dir = tempDir();
  const bad = pseudoRandom(300000, 4);
  writeTree(dir, { good: 'good bytes', 'bad.failing': bad });
  const good = path.join(dir, 'good');
  const list = encodePaths([good, path.join(dir, 'bad.failing'), good]);
  const seen = runWithFailingReads(`
    const list = Buffer.from(${JSON.stringify(list.toString('base64'))}, 'base64');
    const out = new Uint8Array(16);
    const settle = (p) => p.then(() => hex(out), (e) => e.message);
    print(await settle(velmor.encodedPathsDigestFilesParallelTo(list, 2, out)));
    print(await settle(velmor.encodedPathsDigestFilesParallelTo(list, 2, out, 0, false)));
    print(await settle(velmor.encodedPathsDigestFilesSequentialTo(list, out)));
    print(await settle(velmor.encodedPathsDigestFilesSequentialTo(list, out, 0, false)));
    for (const flag of [true, false]) {
      const state = velmor.streamAllocState();
      const r = await velmor.streamAddFilesSequential(state, list, flag).then(() => 'resolved', (e) => e.message);
      print([r, hex(velmor.streamDigestTo(state, new Uint8Array(16)))]);
    }`, 1000);
  const dg = oneShotHex(velmor, Buffer.from('good bytes'));
  assert.deepEqual(seen, [
    'digestFilesParallelTo: one or more files could not be read',
    ofDigests([dg, '00'.repeat(16), dg]),
    'hashFilesSequential: read error',
    oneShotHex(velmor, Buffer.from('good bytesgood bytes')),
    ['hashFilesSequential: read error', oneShotHex(velmor, Buffer.concat([Buffer.from('good bytes'), bad.subarray(0, 1000)]))],
    ['resolved', oneShotHex(velmor, Buffer.from('good bytesgood bytes'))],
  ]);
});

test('argument checks: offsets, room, thread count, wrong types; a stream stays idle', async () => {
  const file = caseFiles().paths[1];
  const list = encodePaths([file]);
  const out = new Uint8Array(20);
  assert.equal(await velmor.encodedPathsDigestFilesParallelTo(list, 0, out, 4), out);
  assert.equal(await velmor.encodedPathsDigestFilesSequentialTo(list, out, 4), out);
  assert.equal(hex(out.subarray(4)), oneShotHex(velmor, kCases[1].bytes));
  // An offset at the end passes the call but leaves no room.
  await assert.rejects(velmor.encodedPathsDigestFilesParallelTo(list, 0, out, 20), { message: 'digestFilesParallelTo: output buffer too small' });
  await assert.rejects(velmor.encodedPathsDigestFilesSequentialTo(list, out, 5), { message: 'hashFilesSequential: output buffer too small' });
  assert.throws(() => velmor.encodedPathsDigestFilesParallelTo(list, 0, out, 21),
    { name: 'RangeError', message: 'encodedPathsDigestFilesParallelTo: outputOffset exceeds output buffer size' });
  assert.throws(() => velmor.encodedPathsDigestFilesSequentialTo(list, out, 21),
    { name: 'RangeError', message: 'encodedPathsDigestFilesSequentialTo: outputOffset exceeds output buffer size' });
  // Wrong types leave node-addon-api's errors and start nothing.
  const invalid = { name: 'Error', message: 'Invalid argument' };
  const number = { name: 'TypeError', message: 'A number was expected' };
  assert.throws(() => velmor.encodedPathsDigestFilesParallelTo('list', 0, out), invalid);
  assert.throws(() => velmor.encodedPathsDigestFilesParallelTo(list, 0, 'out'), invalid);
  assert.throws(() => velmor.encodedPathsDigestFilesParallelTo(list, '2', out), number);
  assert.throws(() => velmor.encodedPathsDigestFilesParallelTo(list), number);
  assert.throws(() => velmor.encodedPathsDigestFilesSequentialTo(list), invalid);
  assert.throws(() => velmor.encodedPathsDigestFilesSequentialTo([1, 0], out), invalid);

  const state = velmor.streamAllocState();
  assert.throws(() => velmor.streamAddFilesParallel(state, list), number);
  assert.throws(() => velmor.streamAddFilesParallel(state, 'list', 0), invalid);
  assert.throws(() => velmor.streamAddFilesSequential(state, {}), invalid);
  assert.equal(velmor.streamIsBusy(state), false);
  assert.equal(digestOf(state), kEmptyDigest);
  assert.throws(() => velmor.streamAddFilesParallel({}, list, 0), { name: 'TypeError', message: 'Invalid stream state: expected object from streamAllocState()' });

  // The feeders hold the state busy until just before they settle.
  const busy = { message: 'XxHash128Stream: cannot use state while an async operation is pending \u2014 await it first' };
  const p1 = velmor.streamAddFilesParallel(state, list, 0);
  assert.equal(velmor.streamIsBusy(state), true);
  assert.throws(() => velmor.streamAddFilesSequential(state, list), busy);
  assert.throws(() => velmor.streamAddFilesParallel(state, 'bad', 'bad'), busy);
  assert.throws(() => velmor.streamAddBuffer(state, out), busy);
  await p1.then(() => assert.equal(velmor.streamIsBusy(state), false));
  const p2 = velmor.streamAddFilesSequential(state, list);
  assert.throws(() => velmor.streamAddFile(state, file), busy);
  await p2.then(() => assert.equal(velmor.streamIsBusy(state), false));
});

test('a worker thread that exits while multi-file digests run leaves the process working', async () => {
  // The worker ends itself, so its environment stops with jobs queued and
  // running: they stop claiming files, and nothing is delivered to it.
  const { Worker } = require('worker_threads');
  const dir = tempDir();
  const files = {};
  for (let i = 0; i < 300; i++) files[`f${i}`] = pseudoRandom(1000 + i * 97, i + 1);
  writeTree(dir, files);
  const list = encodePaths(Object.keys(files).map((n) => path.join(dir, n)));
  const source = `
    const v = require(${JSON.stringify(require.resolve('../lib/native'))});
    const { workerData } = require('worker_threads');
    const list = Buffer.from(workerData.list);
    for (let i = 0; i < 8; i++) v.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16));
    v.streamAddFilesParallel(v.streamAllocState(), list, 4);
    v.streamAddFilesSequential(v.streamAllocState(), list);
    v.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16));
    setTimeout(() => process.exit(0), workerData.delay);`;
  for (let round = 0; round < 10; round++) {
    const worker = new Worker(source, { eval: true, workerData: { list, delay: round % 3 } });
    const code = await new Promise((resolve, reject) => {
      worker.once('exit', resolve);
      worker.once('error', reject);
    });
    assert.equal(code, 0);
  }
  const want = ofDigests(Object.values(files).map((bytes) => oneShotHex(velmor, bytes)));
  assert.equal(await parallel(list), want);
});

test('terminating busy worker threads from outside never brings the process down', async () => {
  // The worker keeps making and settling promises of the asynchronous
  // functions; terminate() lands at any point of that, also while a promise
  // is being made. The rounds run in a child process, so that a crash shows
  // as its exit status.
  const dir = tempDir();
  writeTree(dir, { a: pseudoRandom(3000, 1) });
  const a = path.join(dir, 'a');
  const list = encodePaths(new Array(8).fill(a));
  const worker = `
    const v = require(${JSON.stringify(require.resolve('../lib/native'))});
    const { parentPort } = require('worker_threads');
    const list = Buffer.from(${JSON.stringify(list.toString('base64'))}, 'base64');
    const a = ${JSON.stringify(a)};
    parentPort.postMessage('started');
    (async () => {
      for (;;) {
        const pending = [];
        for (let i = 0; i < 100; i++) {
          pending.push(v.filesEqual(a, a), v.encodedPathsDigestFilesParallelTo(list, 0, new Uint8Array(16)));
        }
        pending.push(v.digestFileTo(a, new Uint8Array(16)), v.encodedPathsDigestFilesSequentialTo(list, new Uint8Array(16)));
        await Promise.all(pending);
      }
    })();`;
  const parent = `
    const { Worker } = require('worker_threads');
    (async () => {
      for (let round = 0; round < 100; round++) {
        const w = new Worker(${JSON.stringify(worker)}, { eval: true });
        await new Promise((resolve) => w.once('message', resolve));
        await new Promise((resolve) => setTimeout(resolve, round % 7));
        await w.terminate();
      }
      console.log('done');
    })();`;
  const run = await new Promise((resolve) => {
    const { execFile } = require('child_process');
    execFile(process.execPath, ['-e', parent], { maxBuffer: 1 << 20 }, (err, stdout, stderr) => resolve({ err, stdout, stderr }));
  });
  assert.equal(run.err, null, run.stderr);
  assert.equal(run.stdout.trim(), 'done');
});

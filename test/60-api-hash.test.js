'use strict';
// The public hashing API (require('velmor')): one table of inputs through
// every form, the digest encodings, the streaming hasher's rules, argument
// and file errors, and abort.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Readable } = require('stream');
const velmor = require('velmor');
const { tempDir, writeTree, pseudoRandom, expectFailures } = require('./helpers');
const { kEmptyDigest, kCases, caseFiles, oneShotHex } = require('./hash-fixtures');
const native = require('velmor/native');

const expectedHex = () => {
  const { expected } = caseFiles();
  return kCases.map((c, i) => (expected ? expected[i] : oneShotHex(native, c.bytes)));
};

test('every form gives the digest xxhsum prints for the case table', async () => {
  const { paths } = caseFiles();
  const want = expectedHex();
  const fileDigests = await velmor.hashFiles(paths, 'hex');
  for (const [i, c] of kCases.entries()) {
    const b = c.bytes;
    const views = [b, new Uint8Array(b), b.buffer.slice(b.byteOffset, b.byteOffset + b.length), new DataView(b.buffer, b.byteOffset, b.length)];
    if (b.length % 4 === 0) views.push(new Uint32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length)));
    for (const view of views) assert.equal(velmor.xxh128(view, 'hex'), want[i], `${c.name} as ${view.constructor.name}`);
    assert.equal(velmor.xxh128(b).toString('hex'), want[i]);

    const stream = velmor.createXxHash128();
    for (let at = 0; at < b.length; at += 40000) stream.update(b.subarray(at, at + 40000));
    assert.equal(stream.digest('hex'), want[i], `${c.name} streamed`);
    assert.equal((await new velmor.XxHash128Stream().updateFile(paths[i])).digest('hex'), want[i], `${c.name} updateFile`);
    assert.equal(await velmor.hashFile(paths[i], 'hex'), want[i], `${c.name} hashFile`);
    assert.equal(velmor.hashFileSync(paths[i], 'hex'), want[i], `${c.name} hashFileSync`);
    assert.equal(await velmor.hashStream(fs.createReadStream(paths[i]), 'hex'), want[i], `${c.name} hashStream`);
    assert.equal(await velmor.hashFileList([paths[i]], { sequential: true, encoding: 'hex' }), want[i]);
    assert.equal(fileDigests[i], want[i], `${c.name} hashFiles`);
  }
});

test('strings hash as UTF-8, and update takes an input encoding', () => {
  for (const text of ['', 'abc', 'h\u00e9llo \u{1f600}', 'x'.repeat(70000)]) {
    const want = oneShotHex(native, Buffer.from(text, 'utf8'));
    assert.equal(velmor.xxh128(text, 'hex'), want);
    assert.equal(velmor.createXxHash128().update(text).digest('hex'), want);
  }
  assert.equal(velmor.createXxHash128().update('616263', 'hex').digest('hex'), velmor.xxh128('abc', 'hex'));
  assert.equal(velmor.createXxHash128().update('YWJj', 'base64').digest('hex'), velmor.xxh128('abc', 'hex'));
  assert.equal(velmor.xxh128('', 'hex'), kEmptyDigest);
});

test('digest encodings are forms of the same 16 canonical bytes', async () => {
  const file = path.join(tempDir(), 'f');
  fs.writeFileSync(file, 'encodings');
  // A second file first, so that the list's digest is read at an offset.
  const before = path.join(path.dirname(file), 'e');
  fs.writeFileSync(before, 'other bytes');
  const raw = Buffer.from(oneShotHex(native, Buffer.from('encodings')), 'hex');
  const forms = {
    buffer: raw,
    hex: raw.toString('hex'),
    base64: raw.toString('base64'),
    base64url: raw.toString('base64url'),
    bigint: BigInt(`0x${raw.toString('hex')}`),
  };
  for (const [encoding, want] of Object.entries(forms)) {
    const got = [
      velmor.xxh128('encodings', encoding),
      velmor.createXxHash128().update('encodings').digest(encoding),
      await velmor.hashFile(file, { encoding }),
      velmor.hashFileSync(file, encoding),
      (await velmor.hashFiles([before, file], { encoding }))[1],
    ];
    for (const value of got) assert.deepEqual(value, want, encoding);
  }
  // Each Buffer result is a copy of its own, not a view of shared memory.
  const a = velmor.xxh128('a');
  velmor.xxh128('b');
  assert.equal(a.toString('hex'), oneShotHex(native, Buffer.from('a')));
});

test('the streaming hasher gives the one-shot digest for pieces of every size, bytes and text mixed', () => {
  const bytes = pseudoRandom(300000, 11);
  const text = 'na\u00efve \u{1f600} '.repeat(4000);
  const textBytes = Buffer.from(text);
  const sizes = [1, 7, 16, 17, 511, 512, 513, 4095, 4096, 4097, 70000];
  const h = velmor.createXxHash128();
  const added = [];
  let at = 0;
  for (let k = 0; at < bytes.length; k++) {
    const piece = bytes.subarray(at, at + sizes[k % sizes.length]);
    at += piece.length;
    h.update(piece);
    added.push(piece);
    if (k % 3 === 0) {
      // Text of a matching length, some of it beyond what is gathered.
      const chars = text.slice(0, sizes[(k + 5) % sizes.length]);
      h.update(chars);
      added.push(Buffer.from(chars));
    }
    if (k % 4 === 0) {
      const all = Buffer.concat(added);
      assert.equal(h.digest('hex'), oneShotHex(native, all), `after ${all.length} bytes`);
      assert.equal(h.copy().update('tail').digest('hex'), oneShotHex(native, Buffer.concat([all, Buffer.from('tail')])));
    }
  }
  assert.equal(h.digest('hex'), oneShotHex(native, Buffer.concat(added)));
  assert.equal(velmor.createXxHash128().update(textBytes).digest('hex'), velmor.xxh128(text, 'hex'));
});

test('the streaming hasher: digest does not end it, copy and reset', () => {
  const h = velmor.createXxHash128().update('ab');
  assert.equal(h.digest('hex'), velmor.xxh128('ab', 'hex'));
  assert.equal(h.digest('hex'), velmor.xxh128('ab', 'hex'));
  const twin = h.copy();
  assert.equal(h.update('c').digest('hex'), velmor.xxh128('abc', 'hex'));
  assert.equal(twin.digest('hex'), velmor.xxh128('ab', 'hex'));
  assert.equal(twin.update('c').digest('hex'), velmor.xxh128('abc', 'hex'));
  assert.equal(h.reset().digest('hex'), kEmptyDigest);
  assert.ok(h instanceof velmor.XxHash128Stream);
});

test('one hasher reused for many short inputs gives each its own digest', () => {
  // Runs of equal lengths, changes of length, input that reaches the native
  // state, and an empty input, all on one hasher.
  const bytes = pseudoRandom(9000, 5);
  const pieces = [[0, 16], [16, 16], [32, 16], [48, 5], [53, 16], [69, 16], [0, 0], [85, 600], [685, 16], [701, 16], [717, 5], [722, 5], [727, 5], [0, 0]];
  const h = velmor.createXxHash128();
  for (const [at, length] of pieces) {
    const piece = bytes.subarray(at, at + length);
    assert.equal(h.reset().update(piece).digest('hex'), oneShotHex(native, piece), `${length} bytes at ${at}`);
    assert.deepEqual(h.digest(), velmor.xxh128(piece));
  }
  // The same bytes changed in place in the caller's buffer between runs.
  const buf = Buffer.from(bytes.subarray(0, 16));
  for (let k = 0; k < 3; k++) {
    buf[k] ^= 0xff;
    assert.equal(h.reset().update(buf).digest('hex'), oneShotHex(native, buf));
  }
});

test('a hash reading a file refuses other calls; a failure leaves it as it was', async () => {
  const dir = tempDir();
  writeTree(dir, { big: pseudoRandom(4 << 20, 3) });
  const h = velmor.createXxHash128().update('prefix');
  const pending = h.updateFile(path.join(dir, 'big'));
  for (const call of [() => h.update('x'), () => h.digest(), () => h.copy(), () => h.reset(), () => h.updateFile(path.join(dir, 'big'))]) {
    let thrown;
    try {
      const r = call();
      if (r && typeof r.then === 'function') await r;
    } catch (err) {
      thrown = err;
    }
    assert.equal(thrown && thrown.code, 'ERR_VELMOR_BUSY');
    assert.match(thrown.message, /^XxHash128Stream\.\w+: /);
  }
  assert.equal(await pending, h);
  const want = velmor.createXxHash128().update('prefix').update(fs.readFileSync(path.join(dir, 'big'))).digest('hex');
  assert.equal(h.digest('hex'), want);

  await assert.rejects(h.updateFiles([path.join(dir, 'big'), path.join(dir, 'gone')]), { code: 'ENOENT', path: path.join(dir, 'gone') });
  await assert.rejects(h.updateFile(dir), { code: 'EISDIR', path: dir });
  assert.equal(h.digest('hex'), want);
});

test('argument errors name the function and the argument, never a digest of nothing', async () => {
  const cases = [
    // Every accepted kind is named, strings too, as crypto.Hash#update names them.
    [() => velmor.xxh128(42), 'ERR_INVALID_ARG_TYPE', /^xxh128: The "data" argument must be of type string or an instance of Buffer, TypedArray, DataView or ArrayBuffer\. Received type number \(42\)$/],
    [() => velmor.xxh128(42, 'hex'), 'ERR_INVALID_ARG_TYPE', /^xxh128: The "data" argument must be of type string or /],
    [() => velmor.xxh128(undefined), 'ERR_INVALID_ARG_TYPE', /^xxh128: /],
    [() => velmor.xxh128([1, 2]), 'ERR_INVALID_ARG_TYPE', /^xxh128: /],
    [() => velmor.xxh128('a', 'latin1'), 'ERR_INVALID_ARG_VALUE', /^xxh128: .*'encoding'/],
    [() => velmor.xxh128('a', 7), 'ERR_INVALID_ARG_TYPE', /^xxh128: .*"encoding"/],
    [() => velmor.createXxHash128().update(null), 'ERR_INVALID_ARG_TYPE', /^XxHash128Stream\.update: /],
    [() => velmor.createXxHash128().update('a', 'nope'), 'ERR_INVALID_ARG_VALUE', /^XxHash128Stream\.update: /],
    [() => velmor.createXxHash128().digest('utf8'), 'ERR_INVALID_ARG_VALUE', /^XxHash128Stream\.digest: /],
    [() => velmor.hashFileSync(5), 'ERR_INVALID_ARG_TYPE', /^hashFileSync: The "path" argument/],
    [() => velmor.hashFileSync(''), 'ERR_INVALID_ARG_VALUE', /^hashFileSync: /],
    [() => velmor.hashFileSync('a\u0000b'), 'ERR_INVALID_ARG_VALUE', /null bytes/],
    [() => velmor.hashFile(new Uint16Array(2)), 'ERR_INVALID_ARG_TYPE', /^hashFile: The "path" argument must be of type string or an instance of Buffer or URL/],
    [() => velmor.hashFile(Buffer.alloc(0)), 'ERR_INVALID_ARG_VALUE', /^hashFile: .*non-empty/],
    [() => velmor.hashFile(Buffer.from('a\0b')), 'ERR_INVALID_ARG_VALUE', /null bytes/],
    [() => velmor.hashFileSync(new URL('http://example.com/x')), 'ERR_INVALID_URL_SCHEME', /file/],
    [() => velmor.hashFile('x', 3), 'ERR_INVALID_ARG_TYPE', /^hashFile: The "options"/],
    [() => velmor.hashFile('x', { signal: {} }), 'ERR_INVALID_ARG_TYPE', /options\.signal/],
    [() => velmor.hashFiles('x'), 'ERR_INVALID_ARG_TYPE', /^hashFiles: The "paths" argument/],
    [() => velmor.hashFiles(['a', 3]), 'ERR_INVALID_ARG_TYPE', /"paths\[1\]"/],
    [() => velmor.hashFiles(['a'], { throwOnError: 0 }), 'ERR_INVALID_ARG_TYPE', /options\.throwOnError/],
    [() => velmor.hashFileList(['a\u0000b']), 'ERR_INVALID_ARG_VALUE', /^hashFileList: .*paths\[0\]/],
    [() => velmor.hashFileList(['a'], { sequential: 'yes' }), 'ERR_INVALID_ARG_TYPE', /options\.sequential/],
    [() => velmor.createXxHash128().updateFile(1), 'ERR_INVALID_ARG_TYPE', /^XxHash128Stream\.updateFile: /],
    [() => velmor.createXxHash128().updateFiles(['a'], { parallel: 1 }), 'ERR_INVALID_ARG_TYPE', /options\.parallel/],
    [() => velmor.hashStream('text'), 'ERR_INVALID_ARG_TYPE', /^hashStream: /],
    [() => velmor.hashStream(Readable.from([{ object: true }])), 'ERR_INVALID_ARG_TYPE', /^hashStream: The "chunk"/],
    [() => velmor.filesEqual('a', 1), 'ERR_INVALID_ARG_TYPE', /^filesEqual: The "b" argument/],
  ];
  await expectFailures(cases);
});

test('file errors carry the errno name and the path', async () => {
  const dir = tempDir();
  const missing = path.join(dir, 'missing');
  for (const [file, code] of [[missing, 'ENOENT'], [dir, 'EISDIR'], [path.join(dir, 'missing', 'x'), 'ENOENT']]) {
    const check = (fn) => (err) => err.code === code && err.path === file && err.message.startsWith(`${fn}: `) && err.message.includes(file);
    await assert.rejects(velmor.hashFile(file), check('hashFile'));
    assert.throws(() => velmor.hashFileSync(file), check('hashFileSync'));
    await assert.rejects(velmor.createXxHash128().updateFile(file), check('XxHash128Stream.updateFile'));
  }
  if (process.getuid && process.getuid() !== 0) {
    const locked = path.join(dir, 'locked');
    fs.writeFileSync(locked, 'x', { mode: 0 });
    await assert.rejects(velmor.hashFile(locked), { code: 'EACCES', path: locked });
  }
});

test('an aborted signal rejects at once with AbortError; a later abort drops the result', async () => {
  const dir = tempDir();
  writeTree(dir, { big: pseudoRandom(8 << 20, 9), small: 'small' });
  const big = path.join(dir, 'big');
  const abortShape = { name: 'AbortError', code: 'ABORT_ERR' };
  const signal = AbortSignal.abort();
  for (const call of [
    () => velmor.hashFile(big, { signal }),
    () => velmor.hashFiles([big], { signal }),
    () => velmor.hashFileList([big], { signal }),
    () => velmor.hashStream(fs.createReadStream(big), { signal }),
    () => velmor.createXxHash128().updateFile(big, { signal }),
    () => velmor.createXxHash128().updateFiles([big], { signal }),
  ]) await assert.rejects(call(), abortShape);

  // Aborted while reading: the hasher is free again at once and keeps its
  // state; the file's bytes, added in the background, are dropped.
  const h = velmor.createXxHash128().update('kept');
  const controller = new AbortController();
  const pending = h.updateFiles([big, big, big], { signal: controller.signal });
  controller.abort();
  await assert.rejects(pending, abortShape);
  assert.equal(h.digest('hex'), velmor.xxh128('kept', 'hex'));
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.equal(h.update('!').digest('hex'), velmor.xxh128('kept!', 'hex'));

  const stream = new Readable({ read() {} });
  const streamController = new AbortController();
  const streamed = velmor.hashStream(stream, { signal: streamController.signal });
  stream.push('part');
  setImmediate(() => streamController.abort());
  await assert.rejects(streamed, abortShape);
  assert.ok(stream.destroyed);
});

test('filesEqual compares contents and is false for what cannot be read', async () => {
  const dir = tempDir();
  writeTree(dir, { a: 'same', b: 'same', c: 'diff', e: '' });
  const p = (n) => path.join(dir, n);
  for (const [a, b, want] of [['a', 'b', true], ['a', 'c', false], ['a', 'missing', false], ['e', 'e', true]]) {
    assert.equal(await velmor.filesEqual(p(a), new URL(`file://${p(b)}`)), want, `${a} ${b}`);
  }
});

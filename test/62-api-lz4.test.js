'use strict';
// LZ4 raw blocks through the public API: round trips through every twin,
// the size the caller keeps, and the errors for bad blocks and arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { lz4 } = require('velmor');
const { tempDir, pseudoRandom, expectFailures } = require('./helpers');

const text = Buffer.from('the quick brown fox jumps over the lazy dog; '.repeat(2000));
const inputs = [Buffer.alloc(0), Buffer.from('a'), pseudoRandom(65536, 4), text, pseudoRandom(1 << 20, 5)];

test('every compressor and decompressor round-trips the inputs', async () => {
  const dir = tempDir();
  for (const input of inputs) {
    const n = input.length;
    const block = lz4.compress(input);
    assert.ok(block.length <= lz4.compressBound(n));
    assert.deepEqual(await lz4.compressAsync(input), block);
    const out = Buffer.alloc(lz4.compressBound(n) + 3);
    const written = lz4.compressInto(input, out, 3);
    assert.deepEqual(out.subarray(3, 3 + written), block);

    assert.deepEqual(lz4.decompress(block, n), input);
    assert.deepEqual(await lz4.decompressAsync(block, n), input);
    const into = Buffer.alloc(n + 5, 0xee);
    assert.equal(lz4.decompressInto(block, into, 2, n), n);
    assert.deepEqual(into.subarray(2, 2 + n), input);
    assert.equal(into[n + 2], 0xee);
    const exact = new Uint8Array(n);
    assert.equal(lz4.decompressInto(block, exact), n);
    assert.deepEqual(Buffer.from(exact), input);

    const file = path.join(dir, `in-${n}`);
    fs.writeFileSync(file, input);
    const { block: fileBlock, size } = await lz4.compressFile(file);
    assert.equal(size, n);
    assert.deepEqual(lz4.decompress(fileBlock, size), input);
    const target = path.join(dir, 'made', 'on', 'the', 'way', `out-${n}`);
    assert.equal(await lz4.decompressToFile(fileBlock, size, target), undefined);
    assert.deepEqual(fs.readFileSync(target), input);
  }
  // Other views are compressed over all of their bytes.
  const words = new Uint16Array([1, 2, 3, 4]);
  assert.deepEqual(lz4.decompress(lz4.compress(words), 8), Buffer.from(words.buffer));
  assert.deepEqual(lz4.decompress(lz4.compress(words.buffer), 8), Buffer.from(words.buffer));
});

test('a wrong size or a damaged block is an error, and leaves the target file alone', async () => {
  const block = lz4.compress(text);
  const n = text.length;
  const dir = tempDir();
  const target = path.join(dir, 'keep');
  fs.writeFileSync(target, 'old contents');
  const damaged = Buffer.from(block);
  damaged.fill(0xff, 0, 8);
  for (const [b, size] of [[block, n + 1], [block, n - 1], [damaged, n]]) {
    const corrupt = { code: 'ERR_VELMOR_LZ4_CORRUPT' };
    assert.throws(() => lz4.decompress(b, size), { ...corrupt, message: new RegExp(`^lz4\\.decompress: .*${size} bytes`) });
    assert.throws(() => lz4.decompressInto(b, Buffer.alloc(size)), corrupt);
    await assert.rejects(lz4.decompressAsync(b, size), corrupt);
    await assert.rejects(lz4.decompressToFile(b, size, target), corrupt);
  }
  assert.equal(fs.readFileSync(target, 'utf8'), 'old contents');
  assert.deepEqual(lz4.decompress(Buffer.alloc(0), 0), Buffer.alloc(0));
});

test('argument and file errors', async () => {
  const block = lz4.compress(text);
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'file'), 'x');
  const cases = [
    [() => lz4.compress('a string'), 'ERR_INVALID_ARG_TYPE', /^lz4\.compress: The "data" argument/],
    [() => lz4.compress(null), 'ERR_INVALID_ARG_TYPE', /^lz4\.compress: /],
    [() => lz4.decompress(block), 'ERR_INVALID_ARG_TYPE', /"size"/],
    [() => lz4.decompress(block, -1), 'ERR_OUT_OF_RANGE', /"size"/],
    [() => lz4.decompress(block, 1.5), 'ERR_OUT_OF_RANGE', /"size"/],
    [() => lz4.decompress(block, lz4.kMaxDecompressedSize + 1), 'ERR_OUT_OF_RANGE', /"size"/],
    [() => lz4.decompress('text', 4), 'ERR_INVALID_ARG_TYPE', /"block"/],
    [() => lz4.compressInto(text, Buffer.alloc(10)), 'ERR_BUFFER_OUT_OF_BOUNDS', /^lz4\.compressInto: 10 bytes/],
    [() => lz4.compressInto(text, Buffer.alloc(10), 11), 'ERR_OUT_OF_RANGE', /"offset"/],
    [() => lz4.compressInto(text, 'out'), 'ERR_INVALID_ARG_TYPE', /"out"/],
    [() => lz4.decompressInto(block, Buffer.alloc(10), 0, 11), 'ERR_OUT_OF_RANGE', /"size"/],
    [() => lz4.compressBound(-1), 'ERR_OUT_OF_RANGE', /^lz4\.compressBound: /],
    [() => lz4.compressBound(lz4.kMaxInputSize + 1), 'ERR_OUT_OF_RANGE', /^lz4\.compressBound: /],
    [() => lz4.compressBound('5'), 'ERR_INVALID_ARG_TYPE', /^lz4\.compressBound: /],
    [() => lz4.compressAsync('x'), 'ERR_INVALID_ARG_TYPE', /^lz4\.compressAsync: /],
    [() => lz4.decompressAsync(block, -2), 'ERR_OUT_OF_RANGE', /^lz4\.decompressAsync: /],
    [() => lz4.compressFile(7), 'ERR_INVALID_ARG_TYPE', /^lz4\.compressFile: /],
    [() => lz4.compressFile(path.join(dir, 'missing')), 'ENOENT', /^lz4\.compressFile: cannot read file .*missing/],
    [() => lz4.compressFile(dir), 'EISDIR', /^lz4\.compressFile: /],
    [() => lz4.decompressToFile(block, text.length, dir), 'EISDIR', /^lz4\.decompressToFile: cannot open file for writing/],
    [() => lz4.decompressToFile(block, text.length, path.join(dir, 'file', 'below')), 'ENOTDIR', /^lz4\.decompressToFile: /],
    [() => lz4.decompressToFile(block, text.length, 5), 'ERR_INVALID_ARG_TYPE', /"path"/],
    [() => lz4.compressAsync(text, { signal: AbortSignal.abort() }), 'ABORT_ERR', /aborted/],
    [() => lz4.compressFile(path.join(dir, 'file'), { signal: AbortSignal.abort() }), 'ABORT_ERR', /aborted/],
  ];
  const errors = await expectFailures(cases);
  cases.forEach(([, code], i) => {
    if (/^E[A-Z]+$/.test(code)) assert.ok(errors[i].path, 'a file error has a path');
  });
});

'use strict';
// Synchronous LZ4 block functions: round trips, fixed blocks, blocks made by
// another encoder, range selection, limits and their messages.
const test = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('node:child_process');

const { velmor, pseudoRandom } = require('./helpers');

const {
  lz4CompressBlock, lz4CompressBlockTo, lz4DecompressBlock, lz4DecompressBlockTo, lz4CompressBound,
} = velmor;

/** Text that compresses well, with some variety so matches have many offsets. */
function sampleText(length) {
  const words = ['const', 'value', 'return', 'function', '(a, b)', '=>', '{', '}', ';\n', 'module.exports', 'require'];
  const parts = [];
  let size = 0;
  for (let i = 0; size < length; i++) {
    const word = words[(i * 7 + (i >> 3)) % words.length] + (i % 13 === 0 ? String(i) : '') + ' ';
    parts.push(word);
    size += word.length;
  }
  return Buffer.from(parts.join('')).subarray(0, length);
}

/** Half text, half noise: both the match and the literal paths get exercised. */
function mixed(length, seed = 7) {
  const out = Buffer.alloc(length);
  const half = length >> 1;
  sampleText(half).copy(out, 0);
  pseudoRandom(length - half, seed).copy(out, half);
  return out;
}

// The stable code each failure of the LZ4 library's work carries; range and
// limit errors carry none.
const codeOfFailure = {
  'decompression failed': 'ERR_VELMOR_LZ4_CORRUPT',
  'output buffer too small or compression failed': 'ERR_VELMOR_LZ4_OUTPUT_TOO_SMALL',
};

function throwsExactly(fn, type, message) {
  assert.throws(fn, (err) => {
    assert.strictEqual(err.constructor, type, `expected ${type.name}, got ${err.constructor.name}: ${err.message}`);
    assert.strictEqual(err.message, message);
    assert.strictEqual(err.code, codeOfFailure[message.replace(/^\w+: /, '')]);
    return true;
  });
}

test('round trips through every pair of sync functions', () => {
  for (const length of [1, 15, 16, 17, 4096, 65536, 65537, 1048576]) {
    for (const input of [mixed(length, length), sampleText(length), pseudoRandom(length, 3)]) {
      const block = lz4CompressBlock(input);
      assert.ok(block.length > 0 && block.length <= lz4CompressBound(length), `length ${length}`);
      assert.deepStrictEqual(lz4DecompressBlock(block, length), input, `length ${length}`);

      // The To variants at non-zero offsets produce and accept the same block.
      const room = Buffer.alloc(5 + lz4CompressBound(length));
      const written = lz4CompressBlockTo(input, room, 5);
      assert.strictEqual(written, block.length);
      assert.deepStrictEqual(room.subarray(5, 5 + written), block);
      const out = Buffer.alloc(length + 9, 0xee);
      assert.strictEqual(lz4DecompressBlockTo(room, length, out, 3, 5, written), length);
      assert.deepStrictEqual(out.subarray(3, 3 + length), input);
      assert.ok(out.subarray(0, 3).every((b) => b === 0xee) && out.subarray(3 + length).every((b) => b === 0xee),
        'bytes outside the output range stay untouched');
    }
  }
});

test('compressible input shrinks and the compressor output is stable', () => {
  const text = sampleText(1 << 20);
  assert.ok(lz4CompressBlock(text).length < text.length / 3);
  // A block computed once with the library and pinned: the module passes the
  // input to the compressor unchanged, with acceleration 1.
  const fox = Buffer.from('The quick brown fox jumps over the lazy dog. The quick brown fox jumps over the lazy dog.');
  const pinned = 'ff1e54686520717569636b2062726f776e20666f78206a756d7073206f76657220746865206c617a7920646f672e20'
    + '2d00145020646f672e';
  assert.strictEqual(lz4CompressBlock(fox).toString('hex'), pinned);
  assert.strictEqual(lz4DecompressBlock(Buffer.from(pinned, 'hex'), fox.length).toString(), fox.toString());
});

test('decodes hand-made blocks of the standard block format', () => {
  const cases = [
    // One literals-only sequence.
    { block: [0x50, 0x68, 0x65, 0x6c, 0x6c, 0x6f], text: 'hello' },
    // Literals, an overlapping match of 20 bytes at offset 3 (length in an
    // extra byte), then the closing literals.
    { block: [0x3f, 0x61, 0x62, 0x63, 0x03, 0x00, 0x01, 0x50, 0x61, 0x62, 0x63, 0x61, 0x62],
      text: 'abcabcabcabcabcabcabcababcab' },
    // A literal run of 15 + 5 bytes (length in an extra byte) and nothing else.
    { block: [0xf0, 0x05, ...Buffer.from('abcdefghijklmnopqrst')], text: 'abcdefghijklmnopqrst' },
  ];
  for (const { block, text } of cases) {
    assert.strictEqual(lz4DecompressBlock(Buffer.from(block), text.length).toString(), text);
  }
});

// Minimal XXH32 (seed 0) of a few bytes, for the frame header checksum.
function xxh32Short(bytes) {
  const P1 = 2654435761, P2 = 2246822519, P3 = 3266489917, P5 = 374761393;
  let h = (P5 + bytes.length) >>> 0;
  for (const b of bytes) {
    h = (h + Math.imul(b, P5)) >>> 0;
    h = Math.imul((h << 11) | (h >>> 21), P1) >>> 0;
  }
  h ^= h >>> 15; h = Math.imul(h, P2) >>> 0;
  h ^= h >>> 13; h = Math.imul(h, P3) >>> 0;
  h ^= h >>> 16;
  return h >>> 0;
}

const cli = spawnSync('lz4', ['--version'], { encoding: 'utf8' });
const haveCli = cli.status === 0;

test('blocks interoperate with the lz4 command line', { skip: !haveCli && 'no lz4 command' }, () => {
  const input = sampleText(40000);
  // The command line's frame wraps standard blocks: take the first block out
  // of its frame and decode it here.
  const frame = spawnSync('lz4', ['-c', '-B4', '-BI', '--no-frame-crc'], { input }).stdout;
  assert.strictEqual(frame.readUInt32LE(0), 0x184d2204);
  const flags = frame[4];
  let pos = 6 + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0) + 1;
  const word = frame.readUInt32LE(pos);
  assert.strictEqual(word & 0x80000000, 0, 'the command stored the block compressed');
  const theirs = frame.subarray(pos + 4, pos + 4 + word);
  assert.deepStrictEqual(lz4DecompressBlock(theirs, input.length), input);

  // The other way round: wrap this module's block in a frame and let the
  // command decode it.
  // The single zero token, which this module takes as the block of empty
  // input, is one for the command too.
  for (const [ours, plain] of [[lz4CompressBlock(input), input], [Buffer.from([0]), Buffer.alloc(0)]]) {
    const descriptor = Buffer.from([0x60, 0x40]);  // version 1, independent blocks; 64 KB blocks
    const header = Buffer.concat([Buffer.from([0x04, 0x22, 0x4d, 0x18]), descriptor,
      Buffer.from([(xxh32Short(descriptor) >>> 8) & 0xff])]);
    const size = Buffer.alloc(4);
    size.writeUInt32LE(ours.length);
    const wrapped = Buffer.concat([header, size, ours, Buffer.alloc(4)]);
    const decoded = spawnSync('lz4', ['-d', '-c'], { input: wrapped });
    assert.strictEqual(decoded.status, 0, String(decoded.stderr));
    assert.deepStrictEqual(decoded.stdout, plain);
    assert.deepStrictEqual(lz4DecompressBlock(ours, plain.length), plain);
  }
});

test('empty ranges compress to nothing; a size of 0 takes only a block of 0 bytes', () => {
  const empty = lz4CompressBlock(new Uint8Array(0));
  assert.ok(Buffer.isBuffer(empty));
  assert.strictEqual(empty.length, 0, 'not a one-byte block');
  assert.strictEqual(lz4CompressBlock(Buffer.from('abc'), 3).length, 0, 'offset at the end, no length');
  assert.strictEqual(lz4CompressBlock(Buffer.from('abc'), 1, null).length, 0, 'a null length is 0');

  const out = Buffer.alloc(8, 0xaa);
  assert.strictEqual(lz4CompressBlockTo(new Uint8Array(0), out), 0);
  assert.strictEqual(lz4CompressBlockTo(Buffer.from('abc'), out, 0, 2, 0), 0);
  assert.ok(out.every((b) => b === 0xaa), 'nothing written');
  // Not a typed array at all: reads as zero bytes, no exception of its own.
  assert.strictEqual(lz4CompressBlock('text').length, 0);
  assert.strictEqual(lz4CompressBlock(12345).length, 0);

  // Only no bytes at all and the single zero token decode to 0 bytes; any
  // other input is a decompression failure, never an empty success.
  const framedToken = Buffer.from([7, 0, 7]);
  const rows = [
    // [input, range arguments, accepted]
    [new Uint8Array(0), [], true],
    [Buffer.from([0]), [], true],
    [framedToken, [1, 1], true],
    [framedToken, [3], true],
    ['not an array', [], true],
    [undefined, [], true],
    [Buffer.from('garbage!'), [], false],
    [Buffer.from([0, 0]), [], false],
    [Buffer.from([1]), [], false],
    [Buffer.from([0x10, 0x61]), [], false],  // one literal: a block of 1 byte
    [lz4CompressBlock(Buffer.from('abc')), [], false],
    [framedToken, [0, 2], false],
  ];
  for (const [input, range, accepted] of rows) {
    const what = `${Buffer.isBuffer(input) ? input.toString('hex') : String(input)} ${JSON.stringify(range)}`;
    if (accepted) {
      const result = lz4DecompressBlock(input, 0, ...range);
      assert.ok(Buffer.isBuffer(result) && result.length === 0, what);
      assert.strictEqual(lz4DecompressBlockTo(input, 0, out, 0, ...range), 0, what);
    } else {
      throwsExactly(() => lz4DecompressBlock(input, 0, ...range), Error, 'lz4DecompressBlock: decompression failed');
      throwsExactly(() => lz4DecompressBlockTo(input, 0, out, 0, ...range), Error,
        'lz4DecompressBlockTo: decompression failed');
    }
  }
  assert.ok(out.every((b) => b === 0xaa), 'nothing written');
});

test('range selection: offset, length, undefined versus null', () => {
  const input = sampleText(100);
  const block = (from, to) => lz4CompressBlock(input.subarray(from, to));
  const rows = [
    // [arguments after the input, expected range]
    [[], [0, 100]],
    [[10], [10, 100]],
    [[10, undefined], [10, 100]],
    [[10, null], [10, 10]],
    [[10, 'text'], [10, 10]],
    [[10, 20], [10, 30]],
    [[0, 100], [0, 100]],
    [[100, 0], [100, 100]],
    [['7'], [0, 100]],  // a string offset reads as 0
    [[2.9, 3.7], [2, 5]],
    [[undefined, 5], [0, 5]],
  ];
  for (const [args, [from, to]] of rows) {
    const expected = block(from, to);
    assert.deepStrictEqual(lz4CompressBlock(input, ...args), expected, `compress ${JSON.stringify(args)}`);
    const out = Buffer.alloc(lz4CompressBound(100));
    const n = lz4CompressBlockTo(input, out, 0, ...args);
    assert.deepStrictEqual(out.subarray(0, n), expected, `compressTo ${JSON.stringify(args)}`);
  }

  // Decompression picks the block out of a larger array the same way.
  const payload = sampleText(50);
  const framed = Buffer.concat([Buffer.from('xx'), lz4CompressBlock(payload), Buffer.from('yyy')]);
  const blockLength = framed.length - 5;
  assert.deepStrictEqual(lz4DecompressBlock(framed, 50, 2, blockLength), payload);
  const out = Buffer.alloc(50);
  assert.strictEqual(lz4DecompressBlockTo(framed, 50, out, 0, 2, blockLength), 50);
  assert.deepStrictEqual(out, payload);
  // Up to the end (undefined length) takes the trailing bytes too, which the
  // strict decoder refuses.
  throwsExactly(() => lz4DecompressBlock(framed, 50, 2, undefined), Error, 'lz4DecompressBlock: decompression failed');
  throwsExactly(() => lz4DecompressBlockTo(framed, 50, out, 0, 2), Error, 'lz4DecompressBlockTo: decompression failed');

  // A view with a byte offset into a larger ArrayBuffer starts at that offset.
  const backing = new Uint8Array(200);
  backing.set(input, 60);
  assert.deepStrictEqual(lz4CompressBlock(new Uint8Array(backing.buffer, 60, 100)), block(0, 100));
});

test('range errors are RangeErrors with the shared messages, thrown before any write', () => {
  const input = Buffer.alloc(10, 1);
  const block = lz4CompressBlock(input);
  const out = Buffer.alloc(64, 0x55);
  const offsetMsg = 'offset exceeds buffer length';
  const lengthMsg = 'offset + length exceeds buffer length';
  const rows = [
    [() => lz4CompressBlock(input, 11), offsetMsg],
    [() => lz4CompressBlock(input, 11, 0), offsetMsg],
    [() => lz4CompressBlock(input, 5, 6), lengthMsg],
    [() => lz4CompressBlock(input, 0, 11), lengthMsg],
    [() => lz4CompressBlock(input, 4294967295, 2), offsetMsg],
    [() => lz4CompressBlock(input, 2, 4294967295), lengthMsg],
    [() => lz4CompressBlock(input, -1), offsetMsg],  // -1 reads as 4294967295
    [() => lz4CompressBlockTo(input, out, 0, 11), offsetMsg],
    [() => lz4CompressBlockTo(input, out, 0, 9, 2), lengthMsg],
    [() => lz4DecompressBlock(block, 10, block.length + 1), offsetMsg],
    [() => lz4DecompressBlock(block, 10, 1, block.length), lengthMsg],
    [() => lz4DecompressBlockTo(block, 10, out, 0, block.length + 1), offsetMsg],
    [() => lz4DecompressBlockTo(block, 10, out, 0, 0, block.length + 1), lengthMsg],
    [() => lz4CompressBlockTo(input, out, 65), 'outputOffset exceeds output buffer'],
    [() => lz4DecompressBlockTo(block, 10, out, 65), 'outputOffset exceeds output buffer'],
    [() => lz4DecompressBlockTo(block, 10, out, 55), 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
    [() => lz4DecompressBlockTo(block, 10, 'not an array'), 'lz4DecompressBlockTo: uncompressedSize exceeds output space'],
    [() => lz4DecompressBlock(block, 268435457), 'lz4DecompressBlock: size exceeds 256 MiB'],
    [() => lz4DecompressBlock(block, -1), 'lz4DecompressBlock: size exceeds 256 MiB'],
  ];
  for (const [fn, message] of rows) {
    throwsExactly(fn, RangeError, message);
  }
  assert.ok(out.every((b) => b === 0x55), 'no output byte was written');
  // The range is checked before the size: a bad range wins over a bad size.
  throwsExactly(() => lz4DecompressBlock(block, 268435457, 99), RangeError, offsetMsg);
  // ... and before the output offset.
  throwsExactly(() => lz4CompressBlockTo(input, out, 65, 11), RangeError, offsetMsg);
});

test('decompression refuses wrong sizes and damaged blocks', () => {
  const input = mixed(5000);
  const block = lz4CompressBlock(input);
  for (const size of [input.length - 1, input.length + 1, 1, 268435456]) {
    throwsExactly(() => lz4DecompressBlock(block, size), Error, 'lz4DecompressBlock: decompression failed');
  }
  const out = Buffer.alloc(input.length + 1);
  for (const size of [input.length - 1, input.length + 1]) {
    throwsExactly(() => lz4DecompressBlockTo(block, size, out), Error, 'lz4DecompressBlockTo: decompression failed');
  }
  // Every truncation of a valid block, and blocks of noise, fail cleanly:
  // the decoder never reads past the range nor writes past the output.
  for (let cut = 0; cut < block.length; cut += 97) {
    const truncated = Buffer.from(block.subarray(0, cut));
    assert.throws(() => lz4DecompressBlock(truncated, input.length), /lz4DecompressBlock: decompression failed/);
  }
  for (let seed = 1; seed <= 200; seed++) {
    const noise = pseudoRandom(1 + (seed * 37) % 300, seed);
    try {
      const result = lz4DecompressBlock(noise, 1000);
      assert.strictEqual(result.length, 1000);
    } catch (err) {
      assert.strictEqual(err.message, 'lz4DecompressBlock: decompression failed');
    }
  }
});

test('compressing into a caller array: too little room fails, the bound always suffices', () => {
  for (const input of [pseudoRandom(10000, 9), sampleText(10000), Buffer.alloc(1)]) {
    const bound = lz4CompressBound(input.length);
    const out = Buffer.alloc(bound + 3);
    const n = lz4CompressBlockTo(input, out, 3);
    assert.ok(n > 0 && n <= bound);
    assert.deepStrictEqual(lz4DecompressBlock(out.subarray(3, 3 + n), input.length), input);
    throwsExactly(() => lz4CompressBlockTo(input, Buffer.alloc(n - 1)), Error,
      'lz4CompressBlockTo: output buffer too small or compression failed');
    // An offset at the very end leaves no room at all.
    throwsExactly(() => lz4CompressBlockTo(input, out, out.length), Error,
      'lz4CompressBlockTo: output buffer too small or compression failed');
    // Exactly the compressed size is enough.
    assert.strictEqual(lz4CompressBlockTo(input, Buffer.alloc(n)), n);
  }
  throwsExactly(() => lz4CompressBlockTo(Buffer.from('abc'), 'not an array'), Error,
    'lz4CompressBlockTo: output buffer too small or compression failed');
});

test('lz4CompressBound follows the size + size / 255 + 16 formula', () => {
  const rows = [
    [0, 16], [1, 17], [254, 270], [255, 272], [65536, 65809],
    [2113929216, 2122219150], [2113929217, 0], [4294967295, 0], [-1, 0], ['12', 16], [undefined, 16],
  ];
  for (const [size, bound] of rows) assert.strictEqual(lz4CompressBound(size), bound, `bound(${size})`);
});

test('size limits: 256 MiB of output, LZ4_MAX_INPUT_SIZE of input', () => {
  // 256 MiB exactly passes the cap and reaches the decoder, which refuses
  // this block; one byte more is refused up front.
  const block = lz4CompressBlock(Buffer.from('abc'));
  throwsExactly(() => lz4DecompressBlock(block, 268435456), Error, 'lz4DecompressBlock: decompression failed');
  throwsExactly(() => lz4DecompressBlock(block, 268435457), RangeError, 'lz4DecompressBlock: size exceeds 256 MiB');

  // Untouched allocations: the limit is checked before a byte is read.
  const huge = Buffer.allocUnsafe(0x7e000001);
  throwsExactly(() => lz4CompressBlock(huge), RangeError, 'lz4CompressBlock: input exceeds LZ4_MAX_INPUT_SIZE');
  throwsExactly(() => lz4CompressBlockTo(huge, Buffer.alloc(16)), RangeError,
    'lz4CompressBlockTo: input exceeds LZ4_MAX_INPUT_SIZE');
  // One byte less is no longer refused by the limit (the range picks it).
  throwsExactly(() => lz4CompressBlockTo(huge, Buffer.alloc(0), 0, 0, 0x7e000000), Error,
    'lz4CompressBlockTo: output buffer too small or compression failed');

  // The To variant has no 256 MiB cap, and sizes past INT_MAX, which the
  // decoder cannot produce, fail as decompression failures.
  const space = Buffer.allocUnsafe(2 ** 31 + 8);
  throwsExactly(() => lz4DecompressBlockTo(block, 2 ** 31, space), Error, 'lz4DecompressBlockTo: decompression failed');
  throwsExactly(() => lz4DecompressBlockTo(block, 268435457, space), Error, 'lz4DecompressBlockTo: decompression failed');
});

test('a synchronous loop of allocating calls keeps its memory bounded', (t) => {
  if (process.env.VELMOR_SANITIZED) return t.skip('the sanitizer allocator keeps freed memory, so RSS cannot show it');
  // Node.js finalizes external Buffers only between turns of the event loop,
  // so outputs that stayed external throughout would all stay allocated
  // until the loop ends: 12,000 outputs of 64 KiB each way hold about
  // 1.7 GB. Past a budget the outputs live in V8's own memory, which its
  // collections free while the loop still runs.
  const body = `
    const velmor = require(${JSON.stringify(require.resolve('../lib/native'))});
    const input = require('crypto').randomBytes(65536);
    const block = velmor.lz4CompressBlock(input);
    const before = process.memoryUsage().rss;
    for (let i = 0; i < 12000; i++) {
      const packed = velmor.lz4CompressBlock(input);
      const out = velmor.lz4DecompressBlock(block, input.length);
      // Outputs made past the budget are right as well.
      if (i % 1000 === 999 && !(out.equals(input) && packed.equals(block))) throw new Error('round trip ' + i);
    }
    console.log(process.memoryUsage().rss - before);
  `;
  const r = spawnSync(process.execPath, ['-e', body], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(r.status, 0, r.stderr);
  const growth = Number(r.stdout);
  assert.ok(growth < 400 * 1048576, `RSS grew by ${(growth / 1048576).toFixed(0)} MiB during the loop`);
});

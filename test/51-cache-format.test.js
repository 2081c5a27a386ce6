'use strict';
// The cache file format as the reader sees it: the validity checks in their
// order, raw and LZ4 bodies, payload sections, the path check and when it
// runs, the relative-path rule, and fresh images built for a file list.
const { test, describe } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { velmor, tempDir, encodePaths } = require('./helpers');
const fx = require('./cache-fixtures');

const { STATUS, makeState, state, buildImage, fileFromImage, parseImage, layoutOf } = fx;

const root = tempDir();
let count = 0;
const freshFile = () => path.join(root, `c${count++}.vlm`);

/**
 * Writes `bytes` as a cache file and opens it. The file list defaults to
 * none (the file's own list is accepted) and no files exist under the root,
 * so a file that passes the reader reports stale (its entries are missing)
 * or ok (no entries), never invalid.
 */
async function openBytes(bytes, { list = Buffer.alloc(0), fileCount = 0, version = 0, hashFromFile = false } = {}) {
  const file = freshFile();
  fs.writeFileSync(file, bytes);
  const s = makeState({ cachePath: file, version, fileCount });
  if (hashFromFile) velmor.cacheFileStatGet(s);
  const image = await velmor.cacheOpen(s, list, Buffer.from(path.join(root, 'no-such-root') + '\0'));
  const result = { status: state.status(s), image, handle: state.lockHandle(s), s };
  assert.ok(result.handle >= 0, 'the lock is held after every read outcome');
  assert.strictEqual(velmor.cacheClose(s), true);
  return result;
}

const sample = () => buildImage({
  paths: ['a.txt', 'dir/b.txt'],
  entries: [{ ino: 5, mtimeNs: 1n, ctimeNs: 2n, size: 3, hash: { low: 4n, high: 5n } }, { ino: 6 }],
  compressed: [Buffer.from('comp')],
  uncompressed: [Buffer.from('unc'), Buffer.alloc(0)],
});

describe('validity checks', () => {
  const raw = fileFromImage(sample(), 'raw');
  const lz4 = fileFromImage(sample(), 'lz4');
  const withHeader = (bytes, offset, value) => {
    const b = Buffer.from(bytes);
    b.writeUInt32LE(value >>> 0, offset);
    return b;
  };
  const lz4Short = (() => {
    // An LZ4 block that decodes to one byte less than the body size.
    const img = sample();
    const l = layoutOf(img);
    const block = fx.lz4Block(img.subarray(l.O, l.O + l.B - 1));
    const head = Buffer.from(img.subarray(0, l.O));
    head[3] = 0;
    return Buffer.concat([head, block]);
  })();

  const invalid = [
    ['79 bytes', Buffer.alloc(79)],
    ['80 zero bytes (no magic)', Buffer.alloc(80)],
    ['wrong magic', Buffer.concat([Buffer.from('VLN'), raw.subarray(3)])],
    ['body encoding 2', (() => { const b = Buffer.from(raw); b[3] = 2; return b; })()],
    ['entryCount above 1,048,576', withHeader(raw, 8, 1048577)],
    ['compressedCount above 1,048,576', withHeader(raw, 12, 1048577)],
    ['pathBytes above 128 MiB', withHeader(raw, 64, 134217729)],
    ['compressedBytes above 128 MiB', withHeader(raw, 68, 134217729)],
    ['uncompressedCount above 1,048,576', withHeader(raw, 72, 1048577)],
    ['uncompressedBytes above 128 MiB', withHeader(raw, 76, 134217729)],
    ['file shorter than header and section', raw.subarray(0, 85)],
    ['file ending with its section while B > 0', raw.subarray(0, layoutOf(raw).O)],
    ['raw body plus one byte', Buffer.concat([raw, Buffer.from([0])])],
    ['raw body minus one byte', raw.subarray(0, raw.length - 1)],
    ['LZ4 body decoding to B - 1 bytes', lz4Short],
    ['LZ4 body that is not a block', Buffer.concat([lz4.subarray(0, layoutOf(lz4).O), Buffer.alloc(30, 0xff)])],
    ['LZ4 body cut short', lz4.subarray(0, lz4.length - 3)],
    ['huge counts in a tiny LZ4 file', (() => { const b = withHeader(lz4, 8, 1048576); return withHeader(b, 64, 134217728); })()],
  ];
  for (const [name, bytes] of invalid) {
    test(`invalid: ${name}`, async () => {
      const r = await openBytes(bytes, { list: encodePaths(['x', 'y']), fileCount: 2 });
      assert.strictEqual(r.status, STATUS.invalid);
      // A fresh image for the caller's list, every entry new.
      const p = parseImage(r.image);
      assert.deepStrictEqual(p.paths, ['x', 'y']);
      assert.ok(p.entries.every((e) => e.state === 'new' && e.size === 0n));
    });
  }

  test('a file of 512 MiB plus one byte is invalid before anything is read', async () => {
    const file = freshFile();
    fs.writeFileSync(file, raw);
    fs.truncateSync(file, 536870913);
    const s = makeState({ cachePath: file });
    const image = await velmor.cacheOpen(s, Buffer.alloc(0), Buffer.from('\0'));
    assert.strictEqual(state.status(s), STATUS.invalid);
    assert.deepStrictEqual(state.hash(s), { low: 0n, high: 0n });
    assert.strictEqual(image.length, 80);
    assert.strictEqual(image.toString('latin1', 0, 3), 'VLM');
    velmor.cacheClose(s);
    fs.rmSync(file);
  });

  test('raw and LZ4 bodies read back to the same image, payload sections included', async () => {
    const img = sample();
    for (const encoding of ['raw', 'lz4', 'auto']) {
      const r = await openBytes(fileFromImage(img, encoding));
      // The files do not exist under the root: stale, with the image as read.
      assert.strictEqual(r.status, STATUS.stale, encoding);
      const got = Buffer.from(r.image);
      assert.strictEqual(got.length, img.length);
      assert.strictEqual(got[3], 0, 'an image from cacheOpen carries body encoding 0');
      // Everything but the entries' flags is as written.
      const p = parseImage(got);
      const want = parseImage(img);
      assert.deepStrictEqual(p.paths, want.paths);
      assert.deepStrictEqual(got.subarray(80, p.layout.O), img.subarray(80, p.layout.O));
      assert.deepStrictEqual(got.subarray(p.layout.pathEnds), img.subarray(p.layout.pathEnds));
    }
  });

  test('an 80-byte file is an empty cache; three empty uncompressed items are 12 zero bytes', async () => {
    const empty = await openBytes(fileFromImage(buildImage({}), 'raw'));
    assert.strictEqual(empty.status, STATUS.ok);
    assert.strictEqual(empty.image.length, 80);
    const three = buildImage({ uncompressed: [Buffer.alloc(0), Buffer.alloc(0), Buffer.alloc(0)] });
    assert.strictEqual(three.length, 92);
    assert.ok(three.subarray(80).every((b) => b === 0));
    const r = await openBytes(fileFromImage(three, 'raw'));
    assert.strictEqual(r.status, STATUS.ok);
    assert.deepStrictEqual(Buffer.from(r.image), Buffer.from(three));
    // An LZ4 body with B = 0 is ignored whatever it holds.
    const withBlock = Buffer.concat([fileFromImage(buildImage({}), 'raw'), Buffer.from([0x10, 0x41])]);
    withBlock[3] = 0;
    assert.strictEqual((await openBytes(withBlock)).status, STATUS.ok);
  });

  test('entries on disk with flag bits make the examining open stale', async () => {
    const dir = fs.mkdtempSync(path.join(root, 'flags-'));
    fs.writeFileSync(path.join(dir, 'f'), 'x');
    for (const flag of [fx.FLAG.verified, fx.FLAG.changed, fx.FLAG.verified | fx.FLAG.changed]) {
      const e = fx.entryOf(path.join(dir, 'f'));
      e.flags = flag;
      const file = freshFile();
      fx.writeCache(file, { paths: ['f'], entries: [e] });
      const s = makeState({ cachePath: file, fileCount: 1 });
      await velmor.cacheOpen(s, encodePaths(['f']), Buffer.from(dir + '\0'));
      assert.strictEqual(state.status(s), STATUS.stale);
      velmor.cacheClose(s);
    }
  });
});

describe('path check', () => {
  const unsafe = ['a/../b', 'a/..', '../x', '..', '/x', 'x/../', 'a/b/../c', '..\\x/../y'];
  // A backslash and a colon are ordinary bytes of a POSIX name.
  const safe = ['a/..b', '..b', './a', 'x', '...', 'a/...', 'a..', 'b/.c', 'ab:', 'c:x', 'x:', 'a\\..\\b', 'a\\..', '..\\x', '\\x'];

  test('unsafe paths make the file invalid; safe ones pass', async () => {
    for (const p of unsafe) {
      const r = await openBytes(fileFromImage(buildImage({ paths: ['ok', p] }), 'raw'));
      assert.strictEqual(r.status, STATUS.invalid, p);
    }
    for (const p of safe) {
      const r = await openBytes(fileFromImage(buildImage({ paths: ['ok', p] }), 'raw'));
      assert.strictEqual(r.status, STATUS.stale, p);
    }
  });

  test('malformed path tables make the file invalid', async () => {
    const cases = [
      ['NUL inside the path text', { paths: ['a', 'b\0x'] }],
      ['an empty path', { paths: ['a', '', 'b'] }],
      ['decreasing end offsets', { paths: ['ab', 'c'], pathEnds: [2, 1] }],
      ['an end offset beyond pathBytes', { paths: ['ab', 'c'], pathEnds: [2, 4] }],
    ];
    for (const [name, opts] of cases) {
      const r = await openBytes(fileFromImage(buildImage(opts), 'raw'));
      assert.strictEqual(r.status, STATUS.invalid, name);
    }
  });

  test('a cache file the state has seen (matching fileStatHash) skips the path check', async () => {
    const bytes = fileFromImage(buildImage({ paths: ['../escape'] }), 'raw');
    const seen = await openBytes(bytes, { hashFromFile: true });
    // Not refused as invalid: examined instead, and missing.
    assert.strictEqual(seen.status, STATUS.stale);
    assert.strictEqual(parseImage(seen.image).entries[0].state, 'invalid');
    // The state's slots now hold the file's hash.
    assert.notDeepStrictEqual(state.hash(seen.s), { low: 0n, high: 0n });
  });

  test('slots that compare equal to 0.0 as doubles mean no hash; others must match', async () => {
    const bytes = fileFromImage(buildImage({ paths: ['../escape'] }), 'raw');
    for (const h of [
      { low: 0n, high: 0n },
      { low: 1n << 63n, high: 1n << 63n }, // -0.0 and -0.0
      { low: 0n, high: 1n << 63n },
      { low: 0x7ff8000000000000n, high: 0x7ff8000000000000n }, // NaN never matches
    ]) {
      const file = freshFile();
      fs.writeFileSync(file, bytes);
      const s = makeState({ cachePath: file, fileStatHash: h });
      await velmor.cacheOpen(s, Buffer.alloc(0), Buffer.from('\0'));
      assert.strictEqual(state.status(s), STATUS.invalid, `${h.low}/${h.high}`);
      velmor.cacheClose(s);
    }
  });
});

describe('fresh images for the file list', () => {
  const fresh = async (list, fileCount, version = 9) => {
    const file = path.join(root, `missing-${count++}`, 'c.vlm');
    const s = makeState({ cachePath: file, fileCount, version, fingerprint: Buffer.alloc(16, 0xab) });
    const image = await velmor.cacheOpen(s, list, Buffer.from('\0'));
    assert.strictEqual(state.status(s), STATUS.invalid);
    velmor.cacheClose(s);
    return image;
  };

  test('keep the order of the list, with magic, version and fingerprint', async () => {
    const p = parseImage(await fresh(encodePaths(['b', 'a']), 2));
    assert.deepStrictEqual(p.paths, ['b', 'a']);
    assert.strictEqual(p.header.magic, 'VLM');
    assert.strictEqual(p.header.version, 9);
    assert.deepStrictEqual(p.header.fingerprint, Buffer.alloc(16, 0xab));
    assert.ok(p.entries.every((e) => e.state === 'new'));
  });

  test('a list with fewer paths than fileCount, or an unsafe path, gives an 80-byte header', async () => {
    for (const [list, n] of [[encodePaths(['a']), 2], [encodePaths(['a', '../b']), 2], [Buffer.from('a'), 1]]) {
      const image = await fresh(list, n);
      assert.strictEqual(image.length, 80);
      assert.strictEqual(image.toString('latin1', 0, 3), 'VLM');
      assert.strictEqual(image.readUInt32LE(4), 9);
      assert.strictEqual(image.readUInt32LE(8), 0);
    }
  });

  test('the last path runs to the byte before the end of the list', async () => {
    const image = await fresh(Buffer.from('a\0b\0x\0'), 2);
    const p = parseImage(image);
    assert.deepStrictEqual(p.paths, ['a', 'b\0x']);
    assert.strictEqual(p.header.pathBytes, 4);
    // The reader's path check refuses such an image when it comes back.
    const r = await openBytes(fileFromImage(image, 'raw'), { version: 9 });
    assert.strictEqual(r.status, STATUS.invalid);
  });

  test('an empty list with a missing file gives the 80-byte header with magic and version', async () => {
    const image = await fresh(Buffer.alloc(0), 3);
    assert.strictEqual(image.length, 80);
    assert.strictEqual(image.toString('latin1', 0, 3), 'VLM');
    assert.strictEqual(image[3], 0);
    assert.strictEqual(image.readUInt32LE(4), 9);
  });
});

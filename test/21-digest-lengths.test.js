'use strict';
// Every digest form at each length from 0 to 4096 (across XXH3's 64-byte
// stripes, 256-byte stream buffer and 1 KiB blocks) and around the 128 KiB
// read block, over random bytes, against xxhsum -H2. Long inputs take a
// 512-bit path on processors that have one and a 256-bit or 128-bit path
// elsewhere; the digests must not depend on it.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { velmor, hex, tempDir, pseudoRandom } = require('./helpers');
const { expectedDigests } = require('./hash-fixtures');

const kLengths = [...Array(4097).keys(), 65535, 65536, 65537, 131071, 131072, 131073, 262145, 1048576 + 3];
const pool = pseudoRandom(1048576 + 64, 0x5eed);
// Each length starts at its own offset into the pool, so that neighbouring
// lengths are not prefixes of one another and starts are misaligned.
const kCases = kLengths.map((n) => pool.subarray(n % 61, n % 61 + n));

let cached;
/** The cases as files, and xxhsum's digests of them (null without xxhsum). */
function files() {
  if (!cached) {
    const dir = tempDir('velmor-lengths-');
    const paths = kCases.map((bytes, i) => {
      const file = path.join(dir, `len-${kLengths[i]}`);
      fs.writeFileSync(file, bytes);
      return file;
    });
    cached = { paths, expected: expectedDigests(paths) };
  }
  return cached;
}

const oneShot = (bytes) => hex(velmor.digestBufferTo(bytes, new Uint8Array(16)));
const digestOf = (state) => hex(velmor.streamDigestTo(state, new Uint8Array(16)));
// Piece sizes on both sides of the length where the 512-bit path starts.
const kPieces = [1, 63, 800, 2, 1025, 255, 4099, 64, 768, 257];

test('one-shot digests, ranges and strings at every length match xxhsum', () => {
  const { expected } = files();
  kCases.forEach((bytes, i) => {
    const n = bytes.length;
    const whole = oneShot(bytes);
    if (expected) assert.equal(whole, expected[i], `length ${n}`);
    assert.equal(hex(velmor.digestBufferRangeTo(pool, bytes.byteOffset - pool.byteOffset, n, new Uint8Array(16))), whole, `range of ${n}`);
    // ASCII text, whose UTF-8 form is its own bytes.
    const ascii = Buffer.from(bytes.map((b) => b & 0x7f));
    assert.equal(hex(velmor.digestStringTo(ascii.toString('latin1'), new Uint8Array(16))), oneShot(ascii), `string of ${n}`);
  });
});

test('a stream fed in odd pieces gives the one-shot digest at every length', () => {
  const { expected } = files();
  kCases.forEach((bytes, i) => {
    const want = expected ? expected[i] : oneShot(bytes);
    const state = velmor.streamAllocState();
    for (let at = 0, k = i; at < bytes.length; k++) {
      const piece = Math.min(kPieces[k % kPieces.length], bytes.length - at);
      velmor.streamAddBuffer(state, bytes, at, piece);
      at += piece;
    }
    assert.equal(digestOf(state), want, `length ${bytes.length}`);
  });
});

test('file digests, alone and added to a stream, match xxhsum at every length', async () => {
  const { paths, expected } = files();
  await Promise.all(kCases.map(async (bytes, i) => {
    const want = expected ? expected[i] : oneShot(bytes);
    assert.equal(hex(await velmor.digestFileTo(paths[i], new Uint8Array(16))), want, paths[i]);
    const state = velmor.streamAllocState();
    velmor.streamAddString(state, 'x');
    await velmor.streamAddFile(state, paths[i]);
    assert.equal(digestOf(state), oneShot(Buffer.concat([Buffer.from('x'), bytes])), paths[i]);
  }));
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('child_process');
const { velmor, hex } = require('./helpers');
const { kEmptyDigest, kCases, caseFiles } = require('./hash-fixtures');

test('one-shot digests of the case table match xxhsum and each other', () => {
  const { expected } = caseFiles();
  kCases.forEach((c, i) => {
    const whole = hex(velmor.digestBufferTo(c.bytes, new Uint8Array(16)));
    if (expected) assert.equal(whole, expected[i], c.name);
    // The same bytes as a range inside a larger buffer, and as a Uint8Array
    // view that starts at a byte offset into its ArrayBuffer.
    const padded = Buffer.concat([Buffer.from('prefix'), c.bytes, Buffer.from('suffix')]);
    assert.equal(hex(velmor.digestBufferRangeTo(padded, 6, c.bytes.length, new Uint8Array(16))), whole, c.name);
    const view = new Uint8Array(padded.buffer, padded.byteOffset + 6, c.bytes.length);
    assert.equal(hex(velmor.digestBufferTo(view, new Uint8Array(16))), whole, c.name);
    // As a string: the table's bytes read as Latin-1 characters, whose UTF-8
    // form mixes one- and two-byte sequences.
    const text = c.bytes.toString('latin1');
    assert.equal(hex(velmor.digestStringTo(text, new Uint8Array(16))),
      hex(velmor.digestBufferTo(Buffer.from(text, 'utf8'), new Uint8Array(16))), c.name);
  });
});

test('empty input in every form gives the known empty digest', () => {
  assert.equal(hex(velmor.digestBufferTo(new Uint8Array(0), new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestBufferTo('not a typed array', new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestStringTo('', new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestStringTo(42, new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestStringTo(undefined, new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestBufferRangeTo(Buffer.from('abc'), 0, 0, new Uint8Array(16))), kEmptyDigest);
  assert.equal(hex(velmor.digestBufferRangeTo(Buffer.from('abc'), 3, 0, new Uint8Array(16))), kEmptyDigest);
});

test('digestStringTo equals the digest of the UTF-8 bytes around every buffer limit', () => {
  const strings = [];
  for (const size of [8185, 8186, 8187, 8190, 8191, 8192, 8193, 65534, 65535, 65536, 65537, 200000]) {
    strings.push('a'.repeat(size));
  }
  // Multi-byte characters straddling the first buffer's end (8191 bytes).
  for (let shift = 0; shift < 4; shift++) {
    strings.push('a'.repeat(8189 + shift) + '\u00e9\u20ac\u{1f600}'.repeat(3));
    strings.push('a'.repeat(65533 + shift) + '\u{1f600}\u20ac');
  }
  // Around the length in UTF-16 units that surely fits each buffer (2730
  // and 21845 units at 3 bytes each), with 1-, 2-, 3- and 4-byte characters.
  for (const units of [2729, 2730, 2731, 21844, 21845, 21846]) {
    strings.push('a'.repeat(units), '\u00e9'.repeat(units), '\u20ac'.repeat(units), '\u{1f600}'.repeat(units >> 1));
  }
  strings.push('\u20ac'.repeat(30000)); // 90000 bytes, 30000 characters
  strings.push('x\ud800y'); // a lone surrogate becomes U+FFFD in both paths
  for (const s of strings) {
    const bytes = Buffer.from(s, 'utf8');
    assert.equal(hex(velmor.digestStringTo(s, new Uint8Array(16))), hex(velmor.digestBufferTo(bytes, new Uint8Array(16))),
      `string of ${bytes.length} UTF-8 bytes`);
  }
});

test('results go to outOffset of the output view and the output itself is returned', () => {
  const backing = new ArrayBuffer(64);
  const out = new Uint8Array(backing, 8, 40);
  const input = Buffer.from('hello');
  const expected = hex(velmor.digestBufferTo(input, new Uint8Array(16)));
  assert.equal(velmor.digestBufferTo(input, out, 24), out);
  assert.equal(Buffer.from(backing, 32, 16).toString('hex'), expected);
  assert.equal(Buffer.from(backing, 8, 24).toString('hex'), '00'.repeat(24));
  assert.equal(velmor.digestBufferRangeTo(input, 0, 5, out, 3), out);
  assert.equal(Buffer.from(backing, 11, 16).toString('hex'), expected);
  assert.equal(velmor.digestStringTo('hello', out, 0), out);
  assert.equal(Buffer.from(backing, 8, 16).toString('hex'), expected);
});

test('output and range checks throw the exact RangeErrors and leave the output alone', () => {
  const input = Buffer.from('0123456789');
  const calls = {
    digestBufferTo: (out, o) => velmor.digestBufferTo(input, out, o),
    digestBufferRangeTo: (out, o) => velmor.digestBufferRangeTo(input, 0, 10, out, o),
    digestStringTo: (out, o) => velmor.digestStringTo('text', out, o),
  };
  for (const [name, call] of Object.entries(calls)) {
    const error = { name: 'RangeError', message: `${name}: outOffset + 16 exceeds output buffer size` };
    assert.ok(call(new Uint8Array(16), 0));
    assert.ok(call(new Uint8Array(20), 4));
    for (const [length, offset] of [[16, 1], [15, 0], [0, 0], [16, 17], [16, 4294967295], [16, -1]]) {
      const out = new Uint8Array(length).fill(0xee);
      assert.throws(() => call(out, offset), error, `${name} length ${length} offset ${offset}`);
      assert.ok(out.every((b) => b === 0xee));
    }
    assert.throws(() => call(undefined, 0), error);
    assert.throws(() => call([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], 0), error);
    // A string of digits is not a number: the offset stays 0.
    assert.ok(call(new Uint8Array(16), '8'));
    // 2.9 reads as 2.
    assert.ok(call(new Uint8Array(18), 2.9));
    assert.throws(() => call(new Uint8Array(18), 3.1), error);
  }
  const range = { name: 'RangeError', message: 'digestBufferRangeTo: offset + length exceeds buffer size' };
  const out = new Uint8Array(16);
  assert.ok(velmor.digestBufferRangeTo(input, 4, 6, out));
  assert.throws(() => velmor.digestBufferRangeTo(input, 4, 7, out), range);
  assert.throws(() => velmor.digestBufferRangeTo(input, 11, 0, out), range);
  assert.throws(() => velmor.digestBufferRangeTo(input, 4294967295, 2, out), range);
  assert.throws(() => velmor.digestBufferRangeTo(input, 2, 4294967295, out), range);
  // The range is checked before the output.
  assert.throws(() => velmor.digestBufferRangeTo(input, 4, 7), range);
  assert.throws(() => velmor.digestBufferRangeTo(input, 4, 6), { name: 'RangeError', message: 'digestBufferRangeTo: outOffset + 16 exceeds output buffer size' });
});

test('a string too long for a heap block throws instead of hashing part of it', (t) => {
  // Once the string of 250 Mi one-byte characters is made (and flattened),
  // the child caps its own address space at what it maps then plus 200 MiB:
  // room to work, but not for the string's 500 MiB UTF-8 form. Capping after
  // the string is made keeps the cap independent of how much a Node.js
  // version maps at start.
  if (process.env.VELMOR_SANITIZED) return t.skip('the sanitizer runtime cannot start in a capped address space');
  if (spawnSync('prlimit', ['--version']).status !== 0) return t.skip('prlimit is not installed');
  const script = `
    const v = require(${JSON.stringify(require.resolve('../lib/native'))});
    const s = '\\u00e9'.repeat(250 * 1024 * 1024);
    s.charCodeAt(s.length - 1);
    const mapped = Number(require('fs').readFileSync('/proc/self/status', 'utf8').match(/VmSize:\\s+(\\d+)/)[1]) * 1024;
    const cap = require('child_process').spawnSync('prlimit', ['--pid', String(process.pid), '--as=' + (mapped + 200 * 1024 * 1024)]);
    if (cap.status !== 0) throw new Error('prlimit: ' + cap.stderr);
    const out = [];
    try { v.digestStringTo(s, new Uint8Array(16)); out.push('hashed'); } catch (e) { out.push(e.constructor.name + ': ' + e.message); }
    const st = v.streamAllocState();
    try { v.streamAddString(st, s); out.push('added'); } catch (e) { out.push(e.constructor.name + ': ' + e.message); }
    console.log(JSON.stringify(out));`;
  const run = spawnSync(process.execPath, ['--max-old-space-size=4096', '-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  assert.deepEqual(JSON.parse(run.stdout), [
    'Error: digestStringTo: out of memory',
    'Error: streamAddString: out of memory',
  ]);
});

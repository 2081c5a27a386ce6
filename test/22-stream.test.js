'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { velmor, hex, tempDir, writeTree } = require('./helpers');
const { kEmptyDigest, kCases, caseFiles, oneShotHex } = require('./hash-fixtures');

const digestOf = (state) => hex(velmor.streamDigestTo(state, new Uint8Array(16)));
const kInvalid = { name: 'TypeError', message: 'Invalid stream state: expected object from streamAllocState()' };
const kBusy = { name: 'Error', message: 'XxHash128Stream: cannot use state while an async operation is pending \u2014 await it first' };

test('a seed-0 stream gives the one-shot digest for the case table in any split', () => {
  const { expected } = caseFiles();
  kCases.forEach((c, i) => {
    const want = expected ? expected[i] : oneShotHex(velmor, c.bytes);
    assert.equal(oneShotHex(velmor, c.bytes), want, c.name);
    for (const step of [c.bytes.length || 1, 1, 7, 64, 255, 4096, 65537]) {
      if (step === 1 && c.bytes.length > 4096) continue;
      const state = velmor.streamAllocState();
      for (let at = 0; at < c.bytes.length; at += step) {
        // Alternate the three ways of naming a range.
        if (at % 3 === 0) velmor.streamAddBuffer(state, c.bytes.subarray(at, at + step));
        else if (at % 3 === 1) velmor.streamAddBuffer(state, c.bytes, at, Math.min(step, c.bytes.length - at));
        else if (at + step >= c.bytes.length) velmor.streamAddBuffer(state, c.bytes, at);
        else velmor.streamAddBuffer(state, c.bytes, at, step);
      }
      assert.equal(digestOf(state), want, `${c.name} in steps of ${step}`);
    }
  });
  assert.equal(digestOf(velmor.streamAllocState()), kEmptyDigest);
});

test('seeds: low and high words give distinct streams, and reset discards input', () => {
  const data = Buffer.from('seeded input');
  const withSeed = (...seed) => {
    const state = velmor.streamAllocState(...seed);
    velmor.streamAddBuffer(state, data);
    return digestOf(state);
  };
  const zero = withSeed();
  assert.equal(zero, oneShotHex(velmor, data));
  assert.equal(withSeed(0, 0), zero);
  assert.equal(withSeed('1', '0'), zero); // strings of digits keep the default
  const low = withSeed(1, 0);
  const high = withSeed(0, 1);
  assert.notEqual(low, zero);
  assert.notEqual(high, zero);
  assert.notEqual(low, high);
  assert.equal(withSeed(-1 >>> 0, 0), withSeed(-1, 0)); // ToUint32

  const state = velmor.streamAllocState(1, 0);
  velmor.streamAddBuffer(state, Buffer.from('thrown away'));
  assert.equal(velmor.streamReset(state, 0, 1), undefined);
  velmor.streamAddBuffer(state, data);
  assert.equal(digestOf(state), high);
  velmor.streamReset(state);
  velmor.streamAddBuffer(state, data);
  assert.equal(digestOf(state), zero);
});

test('streamAddBuffer range rules', () => {
  const data = Buffer.from('0123456789');
  const check = (args, added) => {
    const state = velmor.streamAllocState();
    assert.equal(velmor.streamAddBuffer(state, ...args), undefined);
    assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from(added)), JSON.stringify(args));
  };
  check([data], '0123456789');
  check([data, 4], '456789');
  check([data, 10], '');
  check([data, 4, 6], '456789');
  check([data, 4, undefined], '456789'); // a non-number length means "to the end"
  check([data, 4, '2'], '456789');
  check([data, '4'], '0123456789'); // a non-number offset is 0
  check([data, 0, 0], '');
  check(['not bytes'], '');
  const state = velmor.streamAllocState();
  const before = digestOf(state);
  assert.throws(() => velmor.streamAddBuffer(state, data, 11), { name: 'RangeError', message: 'streamAddBuffer: offset exceeds buffer size' });
  const tooLong = { name: 'RangeError', message: 'streamAddBuffer: offset + length exceeds buffer size' };
  assert.throws(() => velmor.streamAddBuffer(state, data, 4, 7), tooLong);
  assert.throws(() => velmor.streamAddBuffer(state, data, 11, 0), tooLong);
  assert.throws(() => velmor.streamAddBuffer(state, data, 4294967295, 2), tooLong);
  assert.equal(digestOf(state), before);
});

test('streamDigestTo writes at the offset, leaves the state going, and checks room', () => {
  const state = velmor.streamAllocState();
  velmor.streamAddBuffer(state, Buffer.from('ab'));
  const out = new Uint8Array(40);
  assert.equal(velmor.streamDigestTo(state, out, 24), out);
  assert.equal(hex(out.subarray(24)), oneShotHex(velmor, Buffer.from('ab')));
  assert.equal(digestOf(state), digestOf(state));
  velmor.streamAddBuffer(state, Buffer.from('c'));
  assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from('abc')));
  const small = { name: 'RangeError', message: 'streamDigestTo: offset + 16 exceeds output buffer size' };
  assert.throws(() => velmor.streamDigestTo(state, out, 25), small);
  assert.throws(() => velmor.streamDigestTo(state, out, 41), small);
  assert.throws(() => velmor.streamDigestTo(state, new Uint8Array(15)), small);
  assert.throws(() => velmor.streamDigestTo(state, {}), small);
});

test('streamAddString adds the UTF-8 bytes at every buffer limit', () => {
  const strings = ['', 'a', '\u00e9\u20ac\u{1f600}', 'a'.repeat(8186), 'a'.repeat(8187), 'a'.repeat(8189) + '\u{1f600}',
    '\u20ac'.repeat(21845), 'a'.repeat(65535), 'a'.repeat(65536), '\u00e9'.repeat(70000)];
  for (const s of strings) {
    const byString = velmor.streamAllocState();
    velmor.streamAddString(byString, 'pre');
    assert.equal(velmor.streamAddString(byString, s), undefined);
    const byBytes = velmor.streamAllocState();
    velmor.streamAddBuffer(byBytes, Buffer.from('pre' + s));
    assert.equal(digestOf(byString), digestOf(byBytes), `${Buffer.byteLength(s)} bytes`);
  }
  const state = velmor.streamAllocState();
  velmor.streamAddString(state, 42);
  velmor.streamAddString(state);
  assert.equal(digestOf(state), kEmptyDigest);
});

test('streamClone copies the hash state; both go on independently', () => {
  const source = velmor.streamAllocState(5, 6);
  velmor.streamAddBuffer(source, Buffer.alloc(300, 1));
  const target = velmor.streamAllocState();
  assert.equal(velmor.streamClone(target, source), undefined);
  assert.equal(digestOf(target), digestOf(source));
  velmor.streamAddBuffer(source, Buffer.from('x'));
  velmor.streamAddBuffer(target, Buffer.from('x'));
  assert.equal(digestOf(target), digestOf(source));
  velmor.streamAddBuffer(target, Buffer.from('y'));
  assert.notEqual(digestOf(target), digestOf(source));
  const before = digestOf(source);
  velmor.streamClone(source, source);
  assert.equal(digestOf(source), before);
  assert.equal(velmor.streamIsBusy(source), false);
  assert.equal(velmor.streamIsBusy(target), false);
});

test('anything but a state from streamAllocState is refused with the TypeError', () => {
  const good = velmor.streamAllocState();
  for (const bad of [undefined, null, 42, 'state', {}, [], new Uint8Array(600), () => {}]) {
    assert.throws(() => velmor.streamIsBusy(bad), kInvalid);
    assert.throws(() => velmor.streamReset(bad), kInvalid);
    assert.throws(() => velmor.streamAddBuffer(bad, Buffer.from('x')), kInvalid);
    assert.throws(() => velmor.streamAddString(bad, 'x'), kInvalid);
    assert.throws(() => velmor.streamDigestTo(bad, new Uint8Array(16)), kInvalid);
    assert.throws(() => velmor.streamClone(bad, good), kInvalid);
    assert.throws(() => velmor.streamClone(good, bad), kInvalid);
    assert.throws(() => velmor.streamAddFile(bad, __filename), kInvalid);
  }
  assert.throws(() => velmor.streamIsBusy(), kInvalid);
});

test('while a feeder runs the state is busy for everything, and idle again when it settles', async () => {
  const dir = tempDir();
  writeTree(dir, { big: Buffer.alloc(4 << 20, 3) });
  const file = path.join(dir, 'big');
  const state = velmor.streamAllocState();
  const other = velmor.streamAllocState();
  const pending = velmor.streamAddFile(state, file);
  assert.ok(pending instanceof Promise);
  assert.equal(velmor.streamIsBusy(state), true);
  assert.throws(() => velmor.streamDigestTo(state, new Uint8Array(16)), kBusy);
  assert.throws(() => velmor.streamAddBuffer(state, Buffer.from('x')), kBusy);
  assert.throws(() => velmor.streamAddString(state, 'x'), kBusy);
  assert.throws(() => velmor.streamReset(state), kBusy);
  assert.throws(() => velmor.streamClone(state, other), kBusy);
  assert.throws(() => velmor.streamClone(other, state), kBusy);
  assert.throws(() => velmor.streamAddFile(state, file), kBusy);
  // A refused call with a bad path does not release the first claim.
  assert.throws(() => velmor.streamAddFile(state, 42), kBusy);
  assert.equal(await pending.then(() => velmor.streamIsBusy(state)), false);
  assert.equal(digestOf(state), oneShotHex(velmor, Buffer.alloc(4 << 20, 3)));
  assert.equal(digestOf(other), kEmptyDigest);

  // On failure too the tag is idle before the rejection handlers run.
  const failing = velmor.streamAddFile(state, path.join(dir, 'missing'));
  assert.equal(velmor.streamIsBusy(state), true);
  await assert.rejects(failing.catch((err) => {
    assert.equal(velmor.streamIsBusy(state), false);
    throw err;
  }), { message: 'updateFile: cannot open file' });

  // An argument that fails its conversion after the claim leaves it idle.
  assert.throws(() => velmor.streamAddFile(state, 42), { name: 'TypeError' });
  assert.equal(velmor.streamIsBusy(state), false);
});

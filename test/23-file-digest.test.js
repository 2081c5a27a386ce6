'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor, hex, tempDir, writeTree, pseudoRandom } = require('./helpers');
const { kEmptyDigest, kCases, caseFiles, oneShotHex, failingReadLibrary, runWithFailingReads } = require('./hash-fixtures');

const digestOf = (state) => hex(velmor.streamDigestTo(state, new Uint8Array(16)));

test('digestFileTo and streamAddFile give the table digests', async () => {
  const { paths, expected } = caseFiles();
  await Promise.all(kCases.map(async (c, i) => {
    const want = expected ? expected[i] : oneShotHex(velmor, c.bytes);
    assert.equal(oneShotHex(velmor, c.bytes), want, c.name);
    const out = new Uint8Array(24).fill(0xee);
    assert.equal(await velmor.digestFileTo(paths[i], out, 8), out);
    assert.equal(hex(out.subarray(8)), want, c.name);
    assert.equal(hex(out.subarray(0, 8)), 'ee'.repeat(8));

    const state = velmor.streamAllocState();
    assert.equal(await velmor.streamAddFile(state, paths[i]), undefined);
    assert.equal(digestOf(state), want, c.name);
    // Appended to earlier input, the file's bytes follow it.
    const joined = velmor.streamAllocState();
    velmor.streamAddString(joined, 'head');
    await velmor.streamAddFile(joined, paths[i]);
    assert.equal(digestOf(joined), oneShotHex(velmor, Buffer.concat([Buffer.from('head'), c.bytes])), c.name);
  }));
});

test('a file is read to its end even when a read returns fewer bytes', async (t) => {
  // A pipe hands out what has been written so far, so the readers see short
  // reads long before the end of the data.
  const dir = tempDir();
  const fifo = path.join(dir, 'pipe');
  if (spawnSync('mkfifo', [fifo]).status !== 0) return t.skip('mkfifo is not available');
  const parts = [Buffer.from('first part '), pseudoRandom(200000, 3), Buffer.from(' last part')];
  const feed = async () => {
    const handle = await fs.promises.open(fifo, 'w');
    for (const part of parts) {
      await handle.write(part);
      await new Promise((resolve) => setTimeout(resolve, 30));
    }
    await handle.close();
  };
  const want = oneShotHex(velmor, Buffer.concat(parts));
  const state = velmor.streamAllocState();
  await Promise.all([velmor.streamAddFile(state, fifo), feed()]);
  assert.equal(digestOf(state), want);
  const out = new Uint8Array(16);
  await Promise.all([velmor.digestFileTo(fifo, out), feed()]);
  assert.equal(hex(out), want);
});

test('missing files, names with a NUL and directories: rejection, or zeros and an unchanged stream without throwOnError', async () => {
  const dir = tempDir();
  writeTree(dir, { 'sub/file': 'x' });
  const missing = path.join(dir, 'missing');
  const folder = path.join(dir, 'sub');
  writeTree(dir, { x: 'x' });
  // The rejection carries the errno of the call that failed, its name and
  // the errno's name, as node:fs errors do.
  const opening = (code) => ({ code, errno: -os.constants.errno[code], syscall: 'open' });
  const reading = (code) => ({ code, errno: -os.constants.errno[code], syscall: 'read' });
  for (const [file, fileMessage, streamMessage, fields] of [
    [missing, 'hashFile: cannot open file', 'updateFile: cannot open file', opening('ENOENT')],
    // A NUL byte ends no path: the name is refused, never cut at the NUL.
    [`${path.join(dir, 'x')}\0.txt`, 'hashFile: cannot open file', 'updateFile: cannot open file', opening('ENOENT')],
    [path.join(dir, 'x', 'below'), 'hashFile: cannot open file', 'updateFile: cannot open file', opening('ENOTDIR')],
    [folder, 'hashFile: read error', 'updateFile: read error', reading('EISDIR')],
  ]) {
    // Only the boolean false turns throwOnError off.
    for (const flag of [[], [true], [0], [null], ['false'], [undefined]]) {
      const out = new Uint8Array(16).fill(0xee);
      await assert.rejects(velmor.digestFileTo(file, out, 0, ...flag), (err) => {
        assert.equal(err.constructor, Error);
        assert.equal(err.message, fileMessage);
        assert.deepEqual({ code: err.code, errno: err.errno, syscall: err.syscall }, fields);
        return true;
      });
      assert.equal(hex(out), 'ee'.repeat(16));
      const state = velmor.streamAllocState();
      velmor.streamAddString(state, 'kept');
      await assert.rejects(velmor.streamAddFile(state, file, ...flag), { message: streamMessage, ...fields });
      assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from('kept')));
    }
    const out = new Uint8Array(16).fill(0xee);
    assert.equal(await velmor.digestFileTo(file, out, 0, false), out);
    assert.equal(hex(out), '00'.repeat(16));
    const state = velmor.streamAllocState();
    velmor.streamAddString(state, 'kept');
    assert.equal(await velmor.streamAddFile(state, file, false), undefined);
    assert.equal(digestOf(state), oneShotHex(velmor, Buffer.from('kept')));
  }
});

test('a read error after some bytes is a read error, never the digest of a prefix', async (t) => {
  if (!failingReadLibrary()) return t.skip('no C compiler for the failing-read library');
  const dir = tempDir();
  const bytes = pseudoRandom(300000, 9);
  writeTree(dir, { 'data.failing': bytes });
  const file = path.join(dir, 'data.failing');
  // The reads stop after 1000 bytes (inside the first block), after one full
  // block, and after a block and a part.
  for (const failAfter of [1000, 131072, 200000]) {
    const seen = runWithFailingReads(`
      const file = ${JSON.stringify(file)};
      for (const flag of [true, false]) {
        const out = new Uint8Array(16).fill(0xee);
        print(await velmor.digestFileTo(file, out, 0, flag).then(() => hex(out), (e) => e.message));
        const state = velmor.streamAllocState();
        velmor.streamAddString(state, 'kept');
        const r = await velmor.streamAddFile(state, file, flag).then(() => 'resolved', (e) => e.message);
        print([r, hex(velmor.streamDigestTo(state, new Uint8Array(16)))]);
      }`, failAfter);
    const kept = oneShotHex(velmor, Buffer.from('kept'));
    const stillFailing = seen[1][1];
    assert.deepEqual(seen, [
      'hashFile: read error',
      ['updateFile: read error', stillFailing],
      '00'.repeat(16),
      // Without throwOnError the stream goes back to what it held before.
      ['resolved', kept],
    ], `failing after ${failAfter} bytes`);
    // With throwOnError the stream holds the bytes added before the error.
    assert.equal(stillFailing, oneShotHex(velmor, Buffer.concat([Buffer.from('kept'), bytes.subarray(0, failAfter)])));
  }
});

test('paths at the kernel\'s 4095-byte limit, with multi-byte characters at the end, are read whole', async () => {
  // Folders of two-byte characters down to a file whose name ends in a
  // four-byte character, so that a path cut short of its end names nothing.
  let dir = tempDir();
  const fileName = (total) => 'f'.repeat(total - Buffer.byteLength(dir) - 1 - 4) + '\u{1F600}';
  while (Buffer.byteLength(dir) < 4095 - 200) {
    dir = path.join(dir, '\u00e9'.repeat(Math.min(100, (4095 - 200 - Buffer.byteLength(dir)) >> 1) || 1));
    fs.mkdirSync(dir);
  }
  const bytes = pseudoRandom(5000, 9);
  const file = path.join(dir, fileName(4095));
  assert.equal(Buffer.byteLength(file), 4095);
  fs.writeFileSync(file, bytes);
  const over = path.join(dir, fileName(4096));
  assert.equal(Buffer.byteLength(over), 4096);
  for (const [name, p, digest, equal] of [
    ['4095 bytes', file, oneShotHex(velmor, bytes), true],
    ['4096 bytes', over, 'rejected: hashFile: cannot open file', false],
  ]) {
    const got = await velmor.digestFileTo(p, new Uint8Array(16)).then(hex, (e) => `rejected: ${e.message}`);
    assert.equal(got, digest, name);
    assert.equal(await velmor.filesEqual(p, file), equal, name);
  }
});

test('digestFileTo argument checks', async () => {
  const file = caseFiles().paths[0];
  const small = { name: 'RangeError', message: 'digestFileTo: outOffset + 16 exceeds output buffer size' };
  const out = new Uint8Array(20);
  assert.equal(hex((await velmor.digestFileTo(file, out, 4)).subarray(4)), kEmptyDigest);
  assert.throws(() => velmor.digestFileTo(file, out, 5), small);
  assert.throws(() => velmor.digestFileTo(file, out, 21), small);
  assert.throws(() => velmor.digestFileTo(file, out, -1), small);
  assert.throws(() => velmor.digestFileTo(file, new Uint8Array(15)), small);
  // The offset is checked before the path.
  assert.throws(() => velmor.digestFileTo(42, new Uint8Array(15)), small);
  // An output that is not a typed array leaves only node-addon-api's error.
  for (const bad of [5, undefined, 'out', {}, [0, 0]]) {
    assert.throws(() => velmor.digestFileTo(file, bad), (err) => {
      assert.equal(err.constructor, Error);
      assert.equal(err.message, 'Invalid argument');
      return true;
    });
  }
  assert.throws(() => velmor.digestFileTo(file), { name: 'Error', message: 'Invalid argument' });
  assert.throws(() => velmor.digestFileTo(42, new Uint8Array(16)), { name: 'TypeError', message: 'A string was expected' });
  // A string of digits is not a number: the offset stays 0.
  const fresh = new Uint8Array(16);
  await velmor.digestFileTo(file, fresh, '4');
  assert.equal(hex(fresh), kEmptyDigest);
});

test('an output that shrank before completion is not written', async () => {
  const file = caseFiles().paths[3];
  const backing = new ArrayBuffer(32, { maxByteLength: 64 });
  const out = new Uint8Array(backing).fill(0xee);
  const pending = velmor.digestFileTo(file, out, 16);
  backing.resize(20);
  assert.equal(await pending, out);
  assert.equal(hex(out), 'ee'.repeat(20));
});

test('files of other owners are read through the retry without O_NOATIME', async (t) => {
  // /etc/passwd belongs to root; for any other user O_NOATIME is refused.
  const file = '/etc/passwd';
  if (!fs.existsSync(file)) return t.skip('no /etc/passwd');
  const out = new Uint8Array(16);
  await velmor.digestFileTo(file, out);
  assert.equal(hex(out), oneShotHex(velmor, fs.readFileSync(file)));
});

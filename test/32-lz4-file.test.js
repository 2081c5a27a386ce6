'use strict';
// Promise-returning LZ4 functions: the block twins on the pool, reading and
// compressing a file, decompressing and writing a file (with the creation of
// missing parent directories).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { velmor, tempDir, pseudoRandom } = require('./helpers');

const {
  lz4CompressBlock, lz4DecompressBlock, lz4DecompressBlockTo, lz4CompressBlockAsync, lz4DecompressBlockAsync,
  lz4ReadAndCompress, lz4DecompressAndWrite,
} = velmor;

function sampleText(length) {
  let text = '';
  for (let i = 0; text.length < length; i++) text += `export const item${i % 97} = require('./mod${i % 31}.js');\n`;
  return Buffer.from(text.slice(0, length));
}

function mixed(length, seed = 5) {
  const out = Buffer.alloc(length);
  const half = length >> 1;
  sampleText(half).copy(out, 0);
  pseudoRandom(length - half, seed).copy(out, half);
  return out;
}

async function rejectsExactly(promise, message) {
  await assert.rejects(promise, (err) => {
    assert.strictEqual(err.constructor, Error);
    assert.strictEqual(err.message, message);
    assert.strictEqual(err.code, undefined);
    return true;
  });
}

function throwsExactly(fn, type, message) {
  assert.throws(fn, (err) => {
    assert.strictEqual(err.constructor, type, `${err.constructor.name}: ${err.message}`);
    assert.strictEqual(err.message, message);
    return true;
  });
}

test('async twins round trip and give the same bytes as the sync functions', async () => {
  for (const length of [1, 15, 16, 65536, 1048576]) {
    for (const input of [mixed(length, length), pseudoRandom(length, 2)]) {
      const block = await lz4CompressBlockAsync(input);
      assert.ok(Buffer.isBuffer(block));
      assert.deepStrictEqual(block, lz4CompressBlock(input), `length ${length}`);
      assert.deepStrictEqual(await lz4DecompressBlockAsync(block, length), input);
    }
  }
  // Ranges work as in the sync functions, on both sides.
  const input = sampleText(3000);
  const part = await lz4CompressBlockAsync(input, 100, 1000);
  assert.deepStrictEqual(part, lz4CompressBlock(input.subarray(100, 1100)));
  assert.deepStrictEqual(await lz4CompressBlockAsync(input, 2000), lz4CompressBlock(input.subarray(2000)));
  const framed = Buffer.concat([Buffer.from('abc'), part, Buffer.from('zz')]);
  assert.deepStrictEqual(await lz4DecompressBlockAsync(framed, 1000, 3, part.length), input.subarray(100, 1100));

  // Many tasks in flight at once each get their own result.
  const inputs = Array.from({ length: 24 }, (_, i) => mixed(20000 + i * 501, i + 1));
  const blocks = await Promise.all(inputs.map((x) => lz4CompressBlockAsync(x)));
  const outputs = await Promise.all(blocks.map((b, i) => lz4DecompressBlockAsync(b, inputs[i].length)));
  outputs.forEach((out, i) => assert.deepStrictEqual(out, inputs[i]));
});

test('async twins: empty results, synchronous argument errors, pool-side rejections', async () => {
  for (const result of [
    await lz4CompressBlockAsync(new Uint8Array(0)),
    await lz4CompressBlockAsync(Buffer.from('abc'), 3),
    await lz4CompressBlockAsync(Buffer.from('abc'), 1, null),
    await lz4DecompressBlockAsync(Buffer.from('not a block'), 0),
  ]) {
    assert.ok(Buffer.isBuffer(result));
    assert.strictEqual(result.length, 0);
  }

  const block = lz4CompressBlock(sampleText(500));
  throwsExactly(() => lz4CompressBlockAsync(block, block.length + 1), RangeError, 'offset exceeds buffer length');
  throwsExactly(() => lz4CompressBlockAsync(block, 1, block.length), RangeError, 'offset + length exceeds buffer length');
  throwsExactly(() => lz4DecompressBlockAsync(block, 500, 0, block.length + 1), RangeError,
    'offset + length exceeds buffer length');
  throwsExactly(() => lz4DecompressBlockAsync(block, 268435457), RangeError,
    'lz4DecompressBlockAsync: size exceeds 256 MiB');
  throwsExactly(() => lz4DecompressAndWrite(block, 268435457, 'unused'), RangeError,
    'lz4DecompressAndWrite: size exceeds 256 MiB');
  // A value that is not a typed array fails the read of the kept input with
  // the runtime's own Error, and no task starts.
  for (const call of [() => lz4CompressBlockAsync('text'), () => lz4DecompressBlockAsync({}, 10),
    () => lz4DecompressAndWrite(42, 1, 'unused')]) {
    throwsExactly(call, Error, 'Invalid argument');
  }
  // A path that is not a string is node-addon-api's TypeError.
  throwsExactly(() => lz4ReadAndCompress(7), TypeError, 'A string was expected');
  throwsExactly(() => lz4DecompressAndWrite(block, 500), TypeError, 'A string was expected');

  for (const size of [499, 501, 268435456]) {
    await rejectsExactly(lz4DecompressBlockAsync(block, size), 'lz4DecompressBlockAsync: decompression failed');
  }
  // Limits that only the pool thread tests; the large arrays stay untouched.
  await rejectsExactly(lz4CompressBlockAsync(Buffer.allocUnsafe(0x7e000001)),
    'lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE');
  await rejectsExactly(lz4DecompressBlockAsync(Buffer.allocUnsafe(2 ** 31), 10),
    'lz4DecompressBlockAsync: size exceeds INT_MAX');
});

test('lz4ReadAndCompress reads whole files and leaves them untouched', async () => {
  const dir = tempDir();
  const empty = path.join(dir, 'empty.bin');
  fs.writeFileSync(empty, '');
  const emptyResult = await lz4ReadAndCompress(empty);
  assert.deepStrictEqual(Object.keys(emptyResult), ['data', 'uncompressedSize']);
  assert.ok(Buffer.isBuffer(emptyResult.data));
  assert.strictEqual(emptyResult.data.length, 0);
  assert.strictEqual(emptyResult.uncompressedSize, 0);

  for (const [name, contents] of [['one.bin', Buffer.from([9])], ['text.js', sampleText(1 << 20)],
    ['mixed.bin', mixed((1 << 20) + 3)], ['block.bin', pseudoRandom(131072 * 2 + 1, 4)]]) {
    const file = path.join(dir, name);
    fs.writeFileSync(file, contents);
    // An access time in the past: an ordinary read would move it forward.
    fs.utimesSync(file, new Date('2001-01-01T00:00:00Z'), new Date('2002-01-01T00:00:00Z'));
    const before = fs.statSync(file);
    const result = await lz4ReadAndCompress(file);
    assert.strictEqual(result.uncompressedSize, contents.length);
    assert.deepStrictEqual(result.data, lz4CompressBlock(contents), name);
    assert.deepStrictEqual(lz4DecompressBlock(result.data, result.uncompressedSize), contents);
    const after = fs.statSync(file);
    assert.deepStrictEqual(fs.readFileSync(file), contents);
    for (const key of ['mtimeMs', 'ctimeMs', 'size', 'mode']) assert.strictEqual(after[key], before[key], key);
    assert.strictEqual(after.atimeMs, before.atimeMs, 'the access time did not move');
  }
});

test('lz4ReadAndCompress refusals', async () => {
  const dir = tempDir();
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'missing')), 'lz4ReadAndCompress: cannot open file');
  await rejectsExactly(lz4ReadAndCompress(''), 'lz4ReadAndCompress: cannot open file');
  // A NUL byte would otherwise cut the path short and read another file.
  fs.writeFileSync(path.join(dir, 'real'), 'data');
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'real\0ignored')), 'lz4ReadAndCompress: cannot open file');

  // A directory opens, but its first read fails.
  const sub = path.join(dir, 'sub');
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, 'entry'), 'x');
  if (fs.statSync(sub).size > 0) {
    await rejectsExactly(lz4ReadAndCompress(sub), 'lz4ReadAndCompress: read error');
  }
});

test('lz4ReadAndCompress of a FIFO without a writer does not wait for one', { skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'no mkfifo' }, () => {
  // Run in a child: a blocked open would hold a pool thread, and with it the
  // process, until a writer came.
  const fifo = path.join(tempDir(), 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const script = `require(${JSON.stringify(require.resolve('../lib/native'))}).lz4ReadAndCompress(${JSON.stringify(fifo)})
    .then((r) => console.log(JSON.stringify([r.data.length, r.uncompressedSize])), (e) => console.log(JSON.stringify(e.message)));`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(child.status, 0, child.stderr || 'the child did not finish');
  // fstat gives a FIFO no size, so it reads as an empty file.
  assert.deepStrictEqual(JSON.parse(child.stdout), [0, 0]);
});

// Pseudo-files report a size of a page but end much earlier: reading stops
// before the size fstat gave, which must be a read error, not a short block.
const shortFile = '/sys/devices/system/cpu/online';
const haveShortFile = (() => {
  try {
    return fs.statSync(shortFile).size > fs.readFileSync(shortFile).length;
  } catch {
    return false;
  }
})();

test('a read that ends before the reported size is a read error', { skip: !haveShortFile && 'no such file' },
  async () => {
    await rejectsExactly(lz4ReadAndCompress(shortFile), 'lz4ReadAndCompress: read error');
  });

test('lz4ReadAndCompress takes files of exactly 512 MiB and refuses one byte more', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'sparse.bin');
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, 536870912 + 1);
  fs.closeSync(fd);
  await rejectsExactly(lz4ReadAndCompress(file), 'lz4ReadAndCompress: file exceeds 512 MiB limit');

  fs.truncateSync(file, 536870912);
  const marker = fs.openSync(file, 'r+');
  fs.writeSync(marker, Buffer.from([7]), 0, 1, 536870911);
  fs.closeSync(marker);
  let result = await lz4ReadAndCompress(file);
  assert.strictEqual(result.uncompressedSize, 536870912);
  let out = Buffer.allocUnsafe(536870912);
  assert.strictEqual(lz4DecompressBlockTo(result.data, 536870912, out), 536870912);
  assert.strictEqual(out[536870911], 7, 'the last byte was read');
  assert.strictEqual(out[0], 0);
  result = out = null;
});

test('lz4DecompressAndWrite writes the file, replacing what was there', async () => {
  const dir = tempDir();
  const contents = mixed(300000);
  const block = lz4CompressBlock(contents);
  const file = path.join(dir, 'out.bin');
  assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, file), true);
  assert.deepStrictEqual(fs.readFileSync(file), contents);

  // An existing, longer file is cut to the new contents.
  fs.writeFileSync(file, Buffer.alloc(400000, 1));
  const small = sampleText(1000);
  assert.strictEqual(await lz4DecompressAndWrite(lz4CompressBlock(small), 1000, file), true);
  assert.deepStrictEqual(fs.readFileSync(file), small);

  // Size 0 creates an empty file, or empties an existing one, whatever the block.
  assert.strictEqual(await lz4DecompressAndWrite(Buffer.from('junk'), 0, file), true);
  assert.strictEqual(fs.statSync(file).size, 0);
  const fresh = path.join(dir, 'fresh.bin');
  assert.strictEqual(await lz4DecompressAndWrite(new Uint8Array(0), 0, fresh), true);
  assert.strictEqual(fs.statSync(fresh).size, 0);

  // The round trip through both file functions.
  const source = path.join(dir, 'source.js');
  fs.writeFileSync(source, contents);
  const packed = await lz4ReadAndCompress(source);
  const copy = path.join(dir, 'copy.js');
  assert.strictEqual(await lz4DecompressAndWrite(packed.data, packed.uncompressedSize, copy), true);
  assert.deepStrictEqual(fs.readFileSync(copy), contents);
});

test('lz4DecompressAndWrite touches nothing when decompression fails', async () => {
  const dir = tempDir();
  const contents = sampleText(5000);
  const block = lz4CompressBlock(contents);
  const file = path.join(dir, 'keep.bin');
  fs.writeFileSync(file, 'precious');
  const before = fs.statSync(file);
  const corrupt = Buffer.from(block);
  corrupt[corrupt.length - 1] ^= 0xff;
  corrupt[1] = 0xff;
  for (const [input, size] of [[corrupt, contents.length], [block, contents.length + 1], [block, contents.length - 1],
    [block.subarray(0, block.length - 3), contents.length]]) {
    await rejectsExactly(lz4DecompressAndWrite(input, size, file), 'lz4DecompressAndWrite: decompression failed');
    assert.strictEqual(fs.readFileSync(file, 'utf8'), 'precious');
    assert.strictEqual(fs.statSync(file).mtimeMs, before.mtimeMs);
  }
  // Nothing is created either, not even the missing folders.
  await rejectsExactly(lz4DecompressAndWrite(corrupt, contents.length, path.join(dir, 'new', 'out.bin')),
    'lz4DecompressAndWrite: decompression failed');
  assert.deepStrictEqual(fs.readdirSync(dir), ['keep.bin']);
  await rejectsExactly(lz4DecompressAndWrite(Buffer.allocUnsafe(2 ** 31), 10, path.join(dir, 'big.bin')),
    'lz4DecompressAndWrite: size exceeds INT_MAX');
  assert.deepStrictEqual(fs.readdirSync(dir), ['keep.bin']);
});

test('lz4DecompressAndWrite creates missing parent directories', async (t) => {
  const dir = tempDir();
  const contents = sampleText(2000);
  const block = lz4CompressBlock(contents);

  await t.test('a relative path with three missing levels', async () => {
    const cwd = process.cwd();
    process.chdir(dir);
    try {
      assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, 'a/b/c/out.bin'), true);
    } finally {
      process.chdir(cwd);
    }
    assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'a/b/c/out.bin')), contents);
    assert.ok(fs.statSync(path.join(dir, 'a/b')).isDirectory());
  });

  await t.test('absolute paths, existing levels, doubled and dotted slashes', async () => {
    for (const rel of ['a/b/d/e.bin', 'x//y/./z/f.bin', 'a/b/c/out2.bin']) {
      const file = `${dir}/${rel}`;
      assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, file), true, rel);
      assert.deepStrictEqual(fs.readFileSync(file), contents, rel);
    }
  });

  await t.test('a regular file in the way is an open failure', async () => {
    fs.writeFileSync(path.join(dir, 'plain'), 'p');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, path.join(dir, 'plain', 'sub', 'out.bin')),
      'lz4DecompressAndWrite: failed to open file for writing');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, dir),
      'lz4DecompressAndWrite: failed to open file for writing');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, ''),
      'lz4DecompressAndWrite: failed to open file for writing');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, path.join(dir, 'cut\0/deeper/out.bin')),
      'lz4DecompressAndWrite: failed to open file for writing');
    assert.ok(!fs.existsSync(path.join(dir, 'cut')), 'a NUL byte does not cut the path short');
  });

  await t.test('a path without a slash gets no directories', async () => {
    // A dangling link makes the open fail with "no such file" although the
    // path has no directory part: nothing may be created for it.
    const cwd = process.cwd();
    const sub = path.join(dir, 'links');
    fs.mkdirSync(sub);
    fs.symlinkSync('target-dir/inner/file', path.join(sub, 'dangling'));
    process.chdir(sub);
    try {
      await rejectsExactly(lz4DecompressAndWrite(block, contents.length, 'dangling'),
        'lz4DecompressAndWrite: failed to open file for writing');
    } finally {
      process.chdir(cwd);
    }
    assert.deepStrictEqual(fs.readdirSync(sub), ['dangling']);
  });

  await t.test('path length: 4095 bytes work, 4096 bytes are refused before any directory is made', async () => {
    // Levels of up to 200 bytes stay below the limit on one name.
    const build = (total) => {
      let p = path.join(dir, 'deep');
      while (total - p.length > 201) p += '/' + 'd'.repeat(200);
      return p + '/' + 'f'.repeat(total - p.length - 1);
    };
    const longest = build(4095);
    assert.strictEqual(longest.length, 4095);
    assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, longest), true);
    assert.deepStrictEqual(fs.readFileSync(longest), contents);

    const tooLong = build(4096).replace(path.join(dir, 'deep'), path.join(dir, 'peed'));
    assert.strictEqual(tooLong.length, 4096);
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, tooLong),
      'lz4DecompressAndWrite: failed to open file for writing');
    assert.ok(!fs.existsSync(path.join(dir, 'peed')), 'no directory was made for a path that cannot be opened');
  });
});

const haveMkfifo = spawnSync('mkfifo', ['--version']).status === 0;

test('lz4DecompressAndWrite reports truncate and write failures', { skip: !haveMkfifo && 'no mkfifo' }, async () => {
  const dir = tempDir();
  const contents = sampleText(100000);
  const block = lz4CompressBlock(contents);

  // A pipe opens read-write but cannot be truncated.
  const fifo = path.join(dir, 'pipe');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  await rejectsExactly(lz4DecompressAndWrite(block, contents.length, fifo),
    'lz4DecompressAndWrite: failed to truncate file');

  // A file size limit of 4 KiB makes the write fail part way: the file keeps
  // a prefix. The child ignores the signal so that write reports the error.
  const out = path.join(dir, 'limited.bin');
  const script = `
    process.on('SIGXFSZ', () => {});
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const block = Buffer.from(${JSON.stringify(block.toString('base64'))}, 'base64');
    v.lz4DecompressAndWrite(block, ${contents.length}, ${JSON.stringify(out)})
      .then(() => console.log('resolved'), (err) => console.log('rejected:' + err.message));`;
  const child = spawnSync('/bin/sh', ['-c', 'ulimit -f 4 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', env: process.env });
  assert.strictEqual(child.stdout.trim(), 'rejected:lz4DecompressAndWrite: write error', child.stderr);
  const written = fs.readFileSync(out);
  assert.ok(written.length < contents.length);
  assert.deepStrictEqual(written, contents.subarray(0, written.length));
});

test('a worker terminated with LZ4 tasks in flight goes away cleanly', async () => {
  const { Worker } = require('node:worker_threads');
  const dir = tempDir();
  const source = `
    const { parentPort } = require('node:worker_threads');
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const input = Buffer.alloc(4 << 20, 'abcdefgh');
    const block = v.lz4CompressBlock(input);
    for (let i = 0; i < 40; i++) {
      v.lz4CompressBlockAsync(input);
      v.lz4DecompressBlockAsync(block, input.length);
      v.lz4DecompressAndWrite(block, input.length, ${JSON.stringify(dir)} + '/w/' + i + '.bin');
      v.lz4ReadAndCompress(${JSON.stringify(__filename)});
    }
    parentPort.postMessage('queued');`;
  const worker = new Worker(source, { eval: true });
  await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  const code = await worker.terminate();
  assert.strictEqual(code, 1);
  // The main thread's own tasks still work afterwards.
  const input = sampleText(10000);
  assert.deepStrictEqual(await lz4DecompressBlockAsync(await lz4CompressBlockAsync(input), input.length), input);
});

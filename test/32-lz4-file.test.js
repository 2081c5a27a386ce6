'use strict';
// Promise-returning LZ4 functions: the block twins on the pool, reading and
// compressing a file, decompressing and writing a file (with the creation of
// missing parent directories).
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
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

// A rejection with exactly this message and code; a code that is an errno
// name also comes with its `errno` and, when given, the failed `syscall`.
async function rejectsExactly(promise, message, code, syscall) {
  await assert.rejects(promise, (err) => {
    assert.strictEqual(err.constructor, Error);
    assert.strictEqual(err.message, message);
    assert.strictEqual(err.code, code, message);
    if (/^E[A-Z0-9]+$/.test(code)) {
      assert.strictEqual(err.errno, -os.constants.errno[code], message);
      if (syscall) assert.strictEqual(err.syscall, syscall, message);
    } else {
      assert.strictEqual(err.errno, undefined);
    }
    return true;
  });
}

const corrupt = 'ERR_VELMOR_LZ4_CORRUPT';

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
    await lz4DecompressBlockAsync(new Uint8Array(0), 0),
    await lz4DecompressBlockAsync(Buffer.from([0]), 0),
    await lz4DecompressBlockAsync(Buffer.from([9, 0, 9]), 0, 1, 1),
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
    await rejectsExactly(lz4DecompressBlockAsync(block, size), 'lz4DecompressBlockAsync: decompression failed', corrupt);
  }
  // A size of 0 takes only a block of 0 bytes, never just anything.
  for (const input of [Buffer.from('not a block'), Buffer.from([0, 0]), block]) {
    await rejectsExactly(lz4DecompressBlockAsync(input, 0), 'lz4DecompressBlockAsync: decompression failed', corrupt);
  }
  // Limits that only the pool thread tests; the large arrays stay untouched.
  await rejectsExactly(lz4CompressBlockAsync(Buffer.allocUnsafe(0x7e000001)),
    'lz4CompressBlockAsync: input exceeds LZ4_MAX_INPUT_SIZE', 'ERR_VELMOR_LZ4_INPUT_TOO_LARGE');
  await rejectsExactly(lz4DecompressBlockAsync(Buffer.allocUnsafe(2 ** 31), 10),
    'lz4DecompressBlockAsync: size exceeds INT_MAX', corrupt);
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
  const open = 'lz4ReadAndCompress: cannot open file';
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'missing')), open, 'ENOENT', 'open');
  await rejectsExactly(lz4ReadAndCompress(''), open, 'ENOENT', 'open');
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'x'.repeat(5000))), open, 'ENAMETOOLONG', 'open');
  // A NUL byte would otherwise cut the path short and read another file.
  fs.writeFileSync(path.join(dir, 'real'), 'data');
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'real\0ignored')), open, 'ENOENT', 'open');
  fs.writeFileSync(path.join(dir, 'plain'), 'p');
  await rejectsExactly(lz4ReadAndCompress(path.join(dir, 'plain', 'below')), open, 'ENOTDIR', 'open');

  // A directory opens, but its first read fails, with the errno that says why.
  const sub = path.join(dir, 'sub');
  fs.mkdirSync(sub);
  fs.writeFileSync(path.join(sub, 'entry'), 'x');
  await rejectsExactly(lz4ReadAndCompress(sub), 'lz4ReadAndCompress: read error', 'EISDIR', 'read');
  // A device is refused before any read: /dev/zero would never end.
  await rejectsExactly(lz4ReadAndCompress('/dev/zero'), 'lz4ReadAndCompress: not a regular file',
    'ERR_VELMOR_NOT_REGULAR_FILE');
});

test('lz4ReadAndCompress refuses a FIFO at once, with or without a writer', { skip: spawnSync('mkfifo', ['--version']).status !== 0 && 'no mkfifo' }, () => {
  // Run in a child: a blocked open or read would hold a pool thread, and
  // with it the process, until a writer came or went.
  const fifo = path.join(tempDir(), 'fifo');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const script = `
    const v = require(${JSON.stringify(require.resolve('../lib/native'))});
    const fifo = ${JSON.stringify(fifo)};
    const show = (p) => p.then((r) => [r.data.length, r.uncompressedSize], (e) => [e.code, e.message]);
    (async () => {
      const alone = await show(v.lz4ReadAndCompress(fifo));
      // A writer that keeps the pipe open and never writes.
      const writer = require('fs').openSync(fifo, require('fs').constants.O_RDWR);
      const withWriter = await show(v.lz4ReadAndCompress(fifo));
      require('fs').closeSync(writer);
      console.log(JSON.stringify([alone, withWriter]));
    })();`;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.strictEqual(child.status, 0, child.stderr || 'the child did not finish');
  const refused = ['ERR_VELMOR_NOT_REGULAR_FILE', 'lz4ReadAndCompress: not a regular file'];
  assert.deepStrictEqual(JSON.parse(child.stdout), [refused, refused]);
});

// Pseudo-files whose reported size says nothing of their content: 0 for
// most files of /proc, a page for those of sysfs. They are read to their end
// of file, as a plain read does; /proc/kallsyms is larger than the first
// read of a file whose size reads 0, so its buffer has to grow.
const pseudoFiles = ['/proc/version', '/proc/self/cmdline', '/sys/devices/system/cpu/online', '/proc/kallsyms']
  .filter((file) => {
    try {
      const first = fs.readFileSync(file);
      return fs.statSync(file).size !== first.length && first.length > 0 && first.equals(fs.readFileSync(file));
    } catch {
      return false;
    }
  });

test('files whose size reads wrong are read to their end', { skip: pseudoFiles.length === 0 && 'no such files' },
  async () => {
    for (const file of pseudoFiles) {
      const result = await lz4ReadAndCompress(file);
      const seen = fs.readFileSync(file);
      assert.strictEqual(result.uncompressedSize, seen.length, file);
      assert.deepStrictEqual(lz4DecompressBlock(result.data, result.uncompressedSize), seen, file);
    }
  });

test('lz4ReadAndCompress takes files of exactly 512 MiB and refuses one byte more', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'sparse.bin');
  const fd = fs.openSync(file, 'w');
  fs.ftruncateSync(fd, 536870912 + 1);
  fs.closeSync(fd);
  await rejectsExactly(lz4ReadAndCompress(file), 'lz4ReadAndCompress: file exceeds 512 MiB limit',
    'ERR_VELMOR_LZ4_FILE_TOO_LARGE');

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

  // Size 0 takes a block of 0 bytes only: anything else leaves the file as
  // it was; the empty block and the zero token empty it, or create it empty.
  await rejectsExactly(lz4DecompressAndWrite(Buffer.from('junk'), 0, file), 'lz4DecompressAndWrite: decompression failed',
    corrupt);
  assert.deepStrictEqual(fs.readFileSync(file), small);
  assert.strictEqual(await lz4DecompressAndWrite(Buffer.from([0]), 0, file), true);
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
  const damaged = Buffer.from(block);
  damaged[damaged.length - 1] ^= 0xff;
  damaged[1] = 0xff;
  for (const [input, size] of [[damaged, contents.length], [block, contents.length + 1], [block, contents.length - 1],
    [block.subarray(0, block.length - 3), contents.length]]) {
    await rejectsExactly(lz4DecompressAndWrite(input, size, file), 'lz4DecompressAndWrite: decompression failed', corrupt);
    assert.strictEqual(fs.readFileSync(file, 'utf8'), 'precious');
    assert.strictEqual(fs.statSync(file).mtimeMs, before.mtimeMs);
  }
  // Nothing is created either, not even the missing folders.
  await rejectsExactly(lz4DecompressAndWrite(damaged, contents.length, path.join(dir, 'new', 'out.bin')),
    'lz4DecompressAndWrite: decompression failed', corrupt);
  assert.deepStrictEqual(fs.readdirSync(dir), ['keep.bin']);
  await rejectsExactly(lz4DecompressAndWrite(Buffer.allocUnsafe(2 ** 31), 10, path.join(dir, 'big.bin')),
    'lz4DecompressAndWrite: size exceeds INT_MAX', corrupt);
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
    const open = 'lz4DecompressAndWrite: failed to open file for writing';
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, path.join(dir, 'plain', 'sub', 'out.bin')),
      open, 'ENOTDIR', 'open');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, dir), open, 'EISDIR', 'open');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, ''), open, 'ENOENT', 'open');
    await rejectsExactly(lz4DecompressAndWrite(block, contents.length, path.join(dir, 'cut\0/deeper/out.bin')),
      open, 'ENOENT', 'open');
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
        'lz4DecompressAndWrite: failed to open file for writing', 'ENOENT', 'open');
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
      'lz4DecompressAndWrite: failed to open file for writing', 'ENAMETOOLONG', 'open');
    assert.ok(!fs.existsSync(path.join(dir, 'peed')), 'no directory was made for a path that cannot be opened');
  });
});

test('lz4DecompressAndWrite replaces the file whole: readers see the old bytes or the new ones', async () => {
  const dir = tempDir();
  const file = path.join(dir, 'out.bin');
  const versions = [Buffer.alloc(4 << 20, 'a'), mixed(3 << 20, 9)];
  const blocks = versions.map((v) => lz4CompressBlock(v));
  fs.writeFileSync(file, versions[0]);
  let reads = 0;
  for (let round = 1; round <= 6; round++) {
    const next = round % 2;
    let settled = false;
    const done = lz4DecompressAndWrite(blocks[next], versions[next].length, file).finally(() => { settled = true; });
    // Reads interleave with the write on the pool thread.
    while (!settled) {
      const seen = fs.readFileSync(file);
      assert.ok(seen.equals(versions[0]) || seen.equals(versions[1]), `round ${round}: a read saw ${seen.length} bytes of a mix`);
      reads++;
      await new Promise((resolve) => setImmediate(resolve));
    }
    assert.strictEqual(await done, true);
    assert.deepStrictEqual(fs.readFileSync(file), versions[next]);
  }
  assert.ok(reads > 0);
  assert.deepStrictEqual(fs.readdirSync(dir), ['out.bin'], 'no temporary file is left behind');
});

test('lz4DecompressAndWrite keeps a symbolic link and the permission bits', async () => {
  const dir = tempDir();
  const contents = sampleText(3000);
  const block = lz4CompressBlock(contents);
  fs.mkdirSync(path.join(dir, 'real'));
  const real = path.join(dir, 'real', 'data.bin');
  fs.writeFileSync(real, 'old');
  fs.chmodSync(real, 0o640);
  // A chain: a relative link to a link to the file.
  fs.symlinkSync(real, path.join(dir, 'first'));
  fs.symlinkSync('first', path.join(dir, 'link'));
  assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, path.join(dir, 'link')), true);
  assert.ok(fs.lstatSync(path.join(dir, 'link')).isSymbolicLink());
  assert.ok(fs.lstatSync(path.join(dir, 'first')).isSymbolicLink());
  assert.deepStrictEqual(fs.readFileSync(real), contents);
  assert.strictEqual(fs.statSync(real).mode & 0o7777, 0o640);
  assert.deepStrictEqual(fs.readdirSync(path.join(dir, 'real')), ['data.bin']);
  // A link that leads to a missing file in an existing directory creates it.
  fs.symlinkSync('real/new.bin', path.join(dir, 'ahead'));
  assert.strictEqual(await lz4DecompressAndWrite(block, contents.length, path.join(dir, 'ahead')), true);
  assert.deepStrictEqual(fs.readFileSync(path.join(dir, 'real', 'new.bin')), contents);
  assert.ok(fs.lstatSync(path.join(dir, 'ahead')).isSymbolicLink());
});

const haveMkfifo = spawnSync('mkfifo', ['--version']).status === 0;

test('lz4DecompressAndWrite refuses to replace a FIFO', { skip: !haveMkfifo && 'no mkfifo' }, async () => {
  const dir = tempDir();
  const fifo = path.join(dir, 'pipe');
  assert.strictEqual(spawnSync('mkfifo', [fifo]).status, 0);
  const contents = sampleText(1000);
  await rejectsExactly(lz4DecompressAndWrite(lz4CompressBlock(contents), contents.length, fifo),
    'lz4DecompressAndWrite: not a regular file', 'ERR_VELMOR_NOT_REGULAR_FILE');
  assert.ok(fs.statSync(fifo).isFIFO(), 'the FIFO is still there');
  assert.deepStrictEqual(fs.readdirSync(dir), ['pipe']);
});

test('a write that fails part-way keeps the old file and reports its errno', () => {
  // A file size limit of 4 KiB makes the write of the new bytes fail part
  // way with EFBIG. The child ignores the signal so that write reports the
  // error.
  const dir = tempDir();
  const contents = sampleText(100000);
  const block = lz4CompressBlock(contents);
  const out = path.join(dir, 'limited.bin');
  fs.writeFileSync(out, 'the old contents');
  const script = `
    process.on('SIGXFSZ', () => {});
    const v = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const block = Buffer.from(${JSON.stringify(block.toString('base64'))}, 'base64');
    v.lz4DecompressAndWrite(block, ${contents.length}, ${JSON.stringify(out)})
      .then(() => console.log('resolved'), (e) => console.log(JSON.stringify([e.message, e.code, e.errno, e.syscall, e.path])));`;
  const child = spawnSync('/bin/sh', ['-c', 'ulimit -f 4 && exec "$0" -e "$1"', process.execPath, script],
    { encoding: 'utf8', env: process.env });
  assert.deepStrictEqual(JSON.parse(child.stdout),
    ['lz4DecompressAndWrite: write error', 'EFBIG', -os.constants.errno.EFBIG, 'write', out], child.stderr);
  assert.strictEqual(fs.readFileSync(out, 'utf8'), 'the old contents');
  assert.deepStrictEqual(fs.readdirSync(dir), ['limited.bin'], 'the temporary file is gone');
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

'use strict';
// LZ4 raw blocks through the public API: round trips through every twin,
// the size the caller keeps, and the errors for bad blocks and arguments.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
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
    [() => lz4.compressFile(path.join(dir, 'missing')), 'ENOENT', /^lz4\.compressFile: cannot read file .*missing/, 'open'],
    [() => lz4.compressFile(dir), 'EISDIR', /^lz4\.compressFile: /, 'read'],
    [() => lz4.compressFile('/dev/null'), 'ERR_VELMOR_NOT_REGULAR_FILE', /^lz4\.compressFile: '\/dev\/null' is not a regular file/],
    [() => lz4.decompressToFile(block, text.length, dir), 'EISDIR', /^lz4\.decompressToFile: cannot open file for writing/, 'open'],
    [() => lz4.decompressToFile(block, text.length, path.join(dir, 'file', 'below')), 'ENOTDIR', /^lz4\.decompressToFile: /, 'open'],
    [() => lz4.decompressToFile(block, text.length, '/dev/null'), 'ERR_VELMOR_NOT_REGULAR_FILE', /^lz4\.decompressToFile: /],
    [() => lz4.decompressToFile(block, text.length, 5), 'ERR_INVALID_ARG_TYPE', /"path"/],
    [() => lz4.compressAsync(text, { signal: AbortSignal.abort() }), 'ABORT_ERR', /aborted/],
    [() => lz4.compressFile(path.join(dir, 'file'), { signal: AbortSignal.abort() }), 'ABORT_ERR', /aborted/],
  ];
  const errors = await expectFailures(cases);
  cases.forEach(([, code, , syscall], i) => {
    if (!/^E[A-Z]+$/.test(code)) return;
    // As node:fs gives them, from the call that failed.
    assert.ok(errors[i].path, 'a file error has a path');
    assert.equal(errors[i].errno, -os.constants.errno[code]);
    assert.equal(errors[i].syscall, syscall);
  });
  assert.ok(fs.statSync('/dev/null').isCharacterDevice(), 'the device was not replaced');
});

test('the block of empty input is the one byte 00; a size of 0 takes nothing else', async () => {
  const dir = tempDir();
  const emptyFile = path.join(dir, 'empty');
  fs.writeFileSync(emptyFile, '');
  const zero = Buffer.from([0]);
  assert.deepEqual(lz4.compress(Buffer.alloc(0)), zero);
  assert.deepEqual(await lz4.compressAsync(new Uint8Array(0)), zero);
  assert.deepEqual(await lz4.compressFile(emptyFile), { block: zero, size: 0 });
  const out = Buffer.alloc(3, 0xee);
  assert.equal(lz4.compressInto(Buffer.alloc(0), out, 1), 1);
  assert.deepEqual(out, Buffer.from([0xee, 0, 0xee]));
  assert.throws(() => lz4.compressInto(Buffer.alloc(0), out, 3), { code: 'ERR_BUFFER_OUT_OF_BOUNDS' });

  const target = path.join(dir, 'target');
  for (const [block, accepted] of [[zero, true], [Buffer.alloc(0), true], [Buffer.from('garbage!'), false],
    [Buffer.from([0, 0]), false], [lz4.compress(Buffer.from('x')), false]]) {
    const what = block.toString('hex');
    fs.writeFileSync(target, 'kept');
    if (accepted) {
      assert.deepEqual(lz4.decompress(block, 0), Buffer.alloc(0), what);
      assert.equal(lz4.decompressInto(block, Buffer.alloc(4), 4), 0, what);
      assert.deepEqual(await lz4.decompressAsync(block, 0), Buffer.alloc(0), what);
      await lz4.decompressToFile(block, 0, target);
      assert.equal(fs.statSync(target).size, 0, what);
    } else {
      const corrupt = { code: 'ERR_VELMOR_LZ4_CORRUPT', message: /a valid LZ4 block of 0 bytes/ };
      assert.throws(() => lz4.decompress(block, 0), corrupt, what);
      assert.throws(() => lz4.decompressInto(block, Buffer.alloc(4), 4), corrupt, what);
      await assert.rejects(lz4.decompressAsync(block, 0), corrupt, what);
      await assert.rejects(lz4.decompressToFile(block, 0, target), corrupt, what);
      assert.equal(fs.readFileSync(target, 'utf8'), 'kept', what);
    }
  }
});

test('compressFile reads a file whose size reads 0 to its end', { skip: !fs.existsSync('/proc/version') && 'no /proc' },
  async () => {
    const { block, size } = await lz4.compressFile('/proc/version');
    const seen = fs.readFileSync('/proc/version');
    assert.ok(size > 0 && fs.statSync('/proc/version').size === 0);
    assert.deepEqual(lz4.decompress(block, size), seen);
  });

// A script for `node -e` that runs decompressToFile of `block` to the path
// in its first argument and prints what the failure carries, as JSON:
// [message, code, errno, syscall, path] (or "resolved"), then a newline.
function decompressScript(block, size) {
  return `
    process.on('SIGXFSZ', () => {});
    const { lz4 } = require(${JSON.stringify(path.join(__dirname, '..'))});
    const block = Buffer.from(${JSON.stringify(block.toString('base64'))}, 'base64');
    lz4.decompressToFile(block, ${size}, process.argv[1])
      .then(() => console.log('"resolved"'), (e) => console.log(JSON.stringify([e.message, e.code, e.errno, e.syscall, e.path])));`;
}

test('decompressToFile keeps the old file when the disk is full or the file too large', async (t) => {
  // Compressible, so that the block fits a command line.
  const contents = Buffer.concat([text, text, text, text]);
  const block = lz4.compress(contents);

  await t.test('EFBIG: a file size limit of 4 KiB', () => {
    const target = path.join(tempDir(), 'out.bin');
    fs.writeFileSync(target, 'old contents');
    // The child ignores the signal so that write reports the error.
    const child = spawnSync('/bin/sh', ['-c', 'ulimit -f 4 && exec "$0" -e "$1" "$2"', process.execPath,
      decompressScript(block, contents.length), target], { encoding: 'utf8' });
    assert.equal(child.status, 0, `${child.signal} ${child.error} ${child.stderr}`);
    assert.deepEqual(JSON.parse(child.stdout), [`lz4.decompressToFile: cannot write file '${target}' (EFBIG)`, 'EFBIG',
      -os.constants.errno.EFBIG, 'write', target]);
    assert.equal(fs.readFileSync(target, 'utf8'), 'old contents');
    assert.deepEqual(fs.readdirSync(path.dirname(target)), ['out.bin']);
  });

  await t.test('EACCES: a folder the caller cannot write', (t) => {
    // Root writes everywhere, so as root the child runs as the user nobody.
    const dir = tempDir();
    const target = path.join(dir, 'out.bin');
    fs.writeFileSync(target, 'old contents');
    fs.chmodSync(target, 0o666);
    fs.chmodSync(dir, 0o755);
    const asRoot = process.getuid() === 0;
    if (!asRoot) fs.chmodSync(dir, 0o555);
    try {
      const child = spawnSync(process.execPath, ['-e', decompressScript(block, contents.length), target],
        { encoding: 'utf8', cwd: '/', ...(asRoot ? { uid: 65534, gid: 65534 } : {}) });
      if (asRoot && child.status !== 0) return t.skip('the user nobody cannot load this checkout');
      assert.equal(child.status, 0, child.stderr);
      // The file itself is writable: only a replacement in place could
      // have written it, and that is what the module never does.
      assert.deepEqual(JSON.parse(child.stdout), [`lz4.decompressToFile: cannot open file for writing '${target}' (EACCES)`,
        'EACCES', -os.constants.errno.EACCES, 'open', target]);
      assert.equal(fs.readFileSync(target, 'utf8'), 'old contents');
    } finally {
      fs.chmodSync(dir, 0o755);
    }
  });

  const unshare = spawnSync('unshare', ['-m', '--propagation', 'private', 'true']).status === 0;
  await t.test('ENOSPC: a tmpfs of 128 KiB', { skip: !unshare && 'cannot make a private mount namespace' }, () => {
    // A private tmpfs in the child's own mount namespace, gone with it.
    const mount = tempDir();
    const target = path.join(mount, 'out.bin');
    const shell = `mount -t tmpfs -o size=128k tmpfs "${mount}" && printf 'old contents' > "$2" && "$0" -e "$1" "$2" && cat "$2" && ls -a "${mount}"`;
    const child = spawnSync('unshare', ['-m', '--propagation', 'private', '/bin/sh', '-c', shell, process.execPath,
      decompressScript(block, contents.length), target], { encoding: 'utf8' });
    assert.equal(child.status, 0, `${child.signal} ${child.error} ${child.stderr}`);
    const [line, rest] = [child.stdout.slice(0, child.stdout.indexOf('\n')), child.stdout.slice(child.stdout.indexOf('\n') + 1)];
    assert.deepEqual(JSON.parse(line), [`lz4.decompressToFile: cannot write file '${target}' (ENOSPC)`, 'ENOSPC',
      -os.constants.errno.ENOSPC, 'write', target]);
    assert.equal(rest, 'old contents.\n..\nout.bin\n', 'the old contents survive, and no temporary file');
  });
});

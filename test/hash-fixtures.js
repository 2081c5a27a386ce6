'use strict';
// Fixtures for the hashing tests: one table of inputs shared by every digest
// function, expected digests from the system's xxhsum when it is installed,
// and a child-process harness whose read(2) fails part-way through chosen
// files.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir, pseudoRandom } = require('./helpers');

/** XXH3-128 of no bytes. */
const kEmptyDigest = '99aa06d3014798d86001c324468d497f';

/**
 * Inputs at the size-class boundaries of XXH3 and of the module's 128 KiB
 * read blocks, each with a name usable as a file name.
 */
const kCases = [0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 100000, 131071, 131072, 131073, 262144, 3 * 1048576 + 5]
  .map((size, i) => ({ name: `case-${size}.bin`, bytes: pseudoRandom(size, 7 + i) }));

let xxhsumPath;
/** The xxhsum program, or null when it is not installed. */
function xxhsum() {
  if (xxhsumPath === undefined) {
    const found = spawnSync('xxhsum', ['-H2', '/dev/null'], { encoding: 'utf8' });
    xxhsumPath = found.status === 0 && found.stdout.startsWith(kEmptyDigest) ? 'xxhsum' : null;
  }
  return xxhsumPath;
}

/** xxhsum -H2 over `files`: {stdout, stderr, status}, or null without xxhsum. */
function runXxhsum(files, options = {}) {
  if (!xxhsum()) return null;
  return spawnSync(xxhsum(), ['-H2', ...files], { encoding: 'utf8', maxBuffer: 1 << 28, ...options });
}

/** Expected hex digests of `files` (paths) from xxhsum, or null without it. */
function expectedDigests(files) {
  const run = runXxhsum(files);
  if (!run) return null;
  const lines = run.stdout.split('\n').filter(Boolean);
  if (lines.length !== files.length) throw new Error(`xxhsum printed ${lines.length} lines for ${files.length} files`);
  return lines.map((line) => line.slice(0, 32));
}

let caseDirCache;
/** Writes the table's inputs as files once per process: {dir, paths, expected}. */
function caseFiles() {
  if (!caseDirCache) {
    const dir = tempDir('velmor-hash-cases-');
    const paths = kCases.map((c) => {
      const file = path.join(dir, c.name);
      fs.writeFileSync(file, c.bytes);
      return file;
    });
    caseDirCache = { dir, paths, expected: expectedDigests(paths) };
  }
  return caseDirCache;
}

let preloadCache;
/**
 * Builds a preload library whose read(2) delivers at most
 * VELMOR_TEST_FAIL_AFTER bytes (default 1000) of any file whose name ends in
 * ".failing" and then fails with EIO (or the errno number in
 * VELMOR_TEST_FAIL_ERRNO); with VELMOR_TEST_READ_LOG set it also appends a
 * line to that file for each such read. Returns its path, or null when no C
 * compiler is available.
 */
function failingReadLibrary() {
  if (preloadCache !== undefined) return preloadCache;
  const dir = tempDir('velmor-preload-');
  const source = path.join(dir, 'failing_read.c');
  const library = path.join(dir, 'failing_read.so');
  fs.writeFileSync(source, `
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static ssize_t (*realRead)(int, void*, size_t);

static int isFailing(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 9) return 0;
  target[n] = 0;
  return strcmp(target + n - 8, ".failing") == 0;
}

ssize_t read(int fd, void* buffer, size_t length) {
  if (!realRead) realRead = (ssize_t (*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
  if (fd >= 0 && isFailing(fd)) {
    const char* log = getenv("VELMOR_TEST_READ_LOG");
    if (log) {
      FILE* f = fopen(log, "a");
      if (f) {
        fputs("read\\n", f);
        fclose(f);
      }
    }
    const char* limitText = getenv("VELMOR_TEST_FAIL_AFTER");
    off_t limit = limitText ? atol(limitText) : 1000;
    off_t position = lseek(fd, 0, SEEK_CUR);
    if (position >= limit) {
      const char* errnoText = getenv("VELMOR_TEST_FAIL_ERRNO");
      errno = errnoText ? atoi(errnoText) : EIO;
      return -1;
    }
    if ((off_t)length > limit - position) length = (size_t)(limit - position);
  }
  return realRead(fd, buffer, length);
}
`);
  const built = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', library, source, '-ldl'], { encoding: 'utf8' });
  if (built.error) {
    preloadCache = null; // no compiler
  } else if (built.status !== 0) {
    throw new Error(`building the failing-read library failed: ${built.stderr}`);
  } else {
    preloadCache = library;
  }
  return preloadCache;
}

/**
 * Runs `body` (an async function's source text using `velmor`, `hex` and
 * `print(value)`) in a child Node.js process with the failing-read library
 * preloaded. Returns the printed values.
 */
function runWithFailingReads(body, failAfter = 1000, extraEnv = {}) {
  const library = failingReadLibrary();
  const script = `
const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
const hex = (b) => Buffer.from(b.buffer, b.byteOffset, b.byteLength).toString('hex');
const out = [];
const print = (v) => out.push(v);
(async () => { ${body} })().then(() => process.stdout.write(JSON.stringify(out)),
  (e) => { process.stderr.write(String(e && e.stack)); process.exitCode = 3; });
`;
  const preload = [process.env.LD_PRELOAD, library].filter(Boolean).join(' ');
  const run = spawnSync(process.execPath, ['-e', script], {
    encoding: 'utf8',
    env: { ...process.env, LD_PRELOAD: preload, VELMOR_TEST_FAIL_AFTER: String(failAfter), ...extraEnv },
  });
  if (run.status !== 0) throw new Error(`child failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout);
}

/** The digest of `bytes` through the one-shot function, as hex. */
function oneShotHex(velmor, bytes) {
  const out = new Uint8Array(16);
  velmor.digestBufferTo(bytes, out);
  return Buffer.from(out).toString('hex');
}

module.exports = {
  kEmptyDigest,
  kCases,
  xxhsum,
  runXxhsum,
  expectedDigests,
  caseFiles,
  failingReadLibrary,
  runWithFailingReads,
  oneShotHex,
};

'use strict';
// Shared fixtures for the test files: the module, temporary folders, encoded
// path lists and cache state buffers.
const fs = require('fs');
const os = require('os');
const path = require('path');
const assert = require('node:assert/strict');

const velmor = require('../lib/native');

// The temporary folders to remove at exit. One exit listener removes them
// all: a listener per folder passes the emitter's limit of ten in a test
// file that makes more, which Node reports as a possible leak.
const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

/** Creates a fresh temporary folder, removed when the process exits. */
function tempDir(prefix = 'velmor-test-') {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  tempDirs.push(dir);
  return dir;
}

/** Writes `files` ({relativePath: contents}) under `dir`, making folders. */
function writeTree(dir, files) {
  for (const [rel, contents] of Object.entries(files)) {
    const full = path.join(dir, rel);
    fs.mkdirSync(path.dirname(full), { recursive: true });
    fs.writeFileSync(full, contents);
  }
  return dir;
}

/** Encodes paths as the multi-file functions take them: each followed by NUL. */
function encodePaths(paths) {
  return Buffer.concat(paths.map((p) => Buffer.concat([Buffer.from(p), Buffer.from([0])])));
}

/** Hex text of a Uint8Array. */
function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString('hex');
}

/** Deterministic pseudo-random bytes. */
function pseudoRandom(length, seed = 1) {
  const out = Buffer.alloc(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  return out;
}

/**
 * Runs each [call, code, message] case: the call must throw or reject with
 * an error of that `code` whose message matches `message`. Returns the
 * errors, in order.
 */
async function expectFailures(cases) {
  const errors = [];
  for (const [call, code, message] of cases) {
    let thrown;
    try {
      await call();
    } catch (err) {
      thrown = err;
    }
    assert.ok(thrown, `${call} did not fail`);
    assert.equal(thrown.code, code, `${call}: ${thrown.message}`);
    assert.match(thrown.message, message);
    errors.push(thrown);
  }
  return errors;
}

module.exports = { velmor, tempDir, writeTree, encodePaths, hex, pseudoRandom, expectFailures };

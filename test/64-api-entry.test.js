'use strict';
// The package's entry points: CommonJS and ES module give the very same
// objects (one implementation), and 'velmor/native' the raw exports.
const test = require('node:test');
const assert = require('node:assert/strict');

const kPublic = ['xxh128', 'XxHash128Stream', 'createXxHash128', 'hashStream', 'hashFile', 'hashFileSync', 'hashFiles', 'hashFileList',
  'filesEqual', 'lz4', 'findProjectRoot', 'findProjectRootSync', 'findNearest', 'findNearestSync', 'cpuFeatures', 'poolTrim'];

test('require and import give the same public objects', async () => {
  const cjs = require('velmor');
  const esm = await import('velmor');
  for (const name of kPublic) assert.ok(Object.hasOwn(cjs, name), name);
  // Every CommonJS export has its named ES export, and no other exists.
  for (const name of Object.keys(cjs)) assert.equal(esm[name], cjs[name], name);
  assert.deepEqual(Object.keys(esm).filter((k) => k !== 'default').sort(), Object.keys(cjs).sort());
  assert.equal(esm.default, cjs);
  const fromEsm = new esm.XxHash128Stream();
  assert.ok(fromEsm instanceof cjs.XxHash128Stream);
});

test("'velmor/native' is the raw module, untouched", () => {
  const native = require('velmor/native');
  assert.equal(native, require('../lib/native'));
  assert.equal(Object.keys(native).length, 45);
  assert.equal(typeof native.digestBufferTo, 'function');
  assert.equal(require('velmor').digestBufferTo, undefined);
});

test('cpuFeatures and poolTrim', () => {
  const { cpuFeatures, poolTrim } = require('velmor');
  const features = cpuFeatures();
  assert.deepEqual(Object.keys(features), ['avx2', 'avx512']);
  // Whatever the processor: the package runs on every x86-64 one.
  assert.equal(typeof features.avx2, 'boolean');
  assert.equal(typeof features.avx512, 'boolean');
  // AVX-512F processors all have AVX2, and the check of the operating
  // system's register state that AVX-512 needs includes AVX's.
  if (features.avx512) assert.equal(features.avx2, true);
  assert.equal(poolTrim(), undefined);
});

'use strict';
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { velmor } = require('./helpers');

const exportOrder = [
  'getCpuFeatures', 'digestBufferTo', 'digestBufferRangeTo', 'digestStringTo',
  'encodedPathsDigestFilesParallelTo', 'encodedPathsDigestFilesSequentialTo', 'digestFileTo',
  'streamAllocState', 'streamReset', 'streamAddBuffer', 'streamAddString', 'streamDigestTo',
  'streamAddFile', 'streamAddFilesParallel', 'streamAddFilesSequential', 'streamIsBusy', 'streamClone',
  'cacheOpen', 'cacheOpenLockOnly', 'cacheWrite', 'cacheWriteNew',
  'cacheAbiVersion', 'cacheAbiStateHeaderSize', 'cacheAbiHeaderSize',
  'cacheClose', 'cacheIsLocked', 'cacheWaitUnlocked', 'cacheFireCancel', 'cacheStatHash', 'cacheFileStatGet',
  'filesEqual', 'findProjectRoot', 'findProjectRootSync', 'findNearestProjectFiles', 'findNearestProjectFilesSync',
  'poolTrim', 'lz4CompressBlock', 'lz4CompressBlockTo', 'lz4CompressBlockAsync', 'lz4DecompressBlock',
  'lz4DecompressBlockTo', 'lz4DecompressBlockAsync', 'lz4CompressBound', 'lz4ReadAndCompress', 'lz4DecompressAndWrite',
];

test('exports: the table in order, unnamed functions and the three numbers', () => {
  assert.deepStrictEqual(Object.keys(velmor), exportOrder);
  const numbers = { cacheAbiVersion: 1, cacheAbiStateHeaderSize: 96, cacheAbiHeaderSize: 80 };
  for (const name of exportOrder) {
    if (name in numbers) {
      assert.strictEqual(velmor[name], numbers[name], name);
    } else {
      assert.strictEqual(typeof velmor[name], 'function', name);
      assert.strictEqual(velmor[name].name, '', name);
    }
  }
});

test('getCpuFeatures: avx2 then avx512, booleans, arguments ignored', () => {
  const a = velmor.getCpuFeatures();
  const b = velmor.getCpuFeatures(1, 'x', {});
  assert.deepStrictEqual(Object.keys(a), ['avx2', 'avx512']);
  assert.strictEqual(typeof a.avx2, 'boolean');
  assert.strictEqual(typeof a.avx512, 'boolean');
  assert.deepStrictEqual(a, b);
  assert.notStrictEqual(a, b);
  // The AVX2 build is loaded only where the processor has AVX2; it would not
  // run here otherwise.
  const loaded = require.cache[require.resolve('../lib/native')].children.map((m) => m.filename).pop();
  if (/avx2/.test(path.basename(loaded)) || /[/\\]avx2[/\\]/.test(loaded)) assert.strictEqual(a.avx2, true, loaded);
});

test('poolTrim returns undefined with no workers', () => {
  assert.strictEqual(velmor.poolTrim(), undefined);
  assert.strictEqual(velmor.poolTrim('ignored'), undefined);
});

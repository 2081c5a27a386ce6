'use strict';
// The package on processors it was not built on, under Debian's qemu-user:
// on a Westmere (no AVX, AVX2 or BMI2) the loader takes the baseline build,
// which hashes, compresses and searches as the build here does; on a Haswell
// it takes the AVX2 build. The AVX2 build forced onto the Westmere dies of
// SIGILL, which shows that the emulated processor really lacks AVX2.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor, pseudoRandom, hex } = require('./helpers');

const repo = path.join(__dirname, '..');
const avx2Build = path.join(repo, 'build', 'Release', 'velmor_avx2.node');
const haveQemu = !spawnSync('qemu-x86_64', ['--version']).error;
const skip = (!haveQemu && 'qemu-x86_64 is not installed (Debian package qemu-user)') ||
  (!fs.existsSync(avx2Build) && 'not built');

// What the child prints: the build it loaded, its processor features, and
// results of each family of functions.
const work = `
  const path = require('path');
  const native = ${JSON.stringify(path.join(repo, 'lib', 'native.js'))};
  const v = require(native);
  const loaded = require.cache[require.resolve(native)].children.map((m) => path.basename(m.filename)).pop();
  const input = Buffer.concat([Buffer.alloc(70000, 'velmor '), Buffer.from(process.argv[1], 'hex')]);
  const digest = new Uint8Array(16);
  v.digestBufferTo(input, digest, 0);
  const block = v.lz4CompressBlock(input);
  const back = v.lz4DecompressBlock(block, input.length);
  const root = v.findProjectRootSync(${JSON.stringify(__dirname)});
  process.stdout.write(JSON.stringify({
    loaded, features: v.getCpuFeatures(), digest: Buffer.from(digest).toString('hex'),
    block: Buffer.from(block).toString('base64'), roundTrip: Buffer.compare(back, input) === 0,
    root,
  }));`;

function runOn(cpu, env = {}) {
  const childEnv = { ...process.env, ...env };
  // The sanitizer run's preloads belong to its own build, not to qemu.
  for (const name of ['LD_PRELOAD', 'VELMOR_ADDON_PATH', 'VELMOR_BASELINE']) if (!(name in env)) delete childEnv[name];
  return spawnSync('qemu-x86_64', ['-cpu', cpu, process.execPath, '-e', work, hex(pseudoRandom(5000, 7))], {
    encoding: 'utf8',
    env: childEnv,
    timeout: 120000,
  });
}

test('on other processors: the fitting build loads and gives the same results', { skip }, () => {
  const input = Buffer.concat([Buffer.alloc(70000, 'velmor '), pseudoRandom(5000, 7)]);
  const digest = new Uint8Array(16);
  velmor.digestBufferTo(input, digest, 0);
  const here = {
    digest: hex(digest),
    block: Buffer.from(velmor.lz4CompressBlock(input)).toString('base64'),
    roundTrip: true,
    root: velmor.findProjectRootSync(__dirname),
  };
  assert.strictEqual(here.root.nearestPackageJson, path.join(repo, 'package.json'));
  for (const { cpu, loaded, avx2 } of [
    { cpu: 'Westmere', loaded: 'velmor_baseline.node', avx2: false },
    { cpu: 'Haswell', loaded: 'velmor_avx2.node', avx2: true },
  ]) {
    const r = runOn(cpu);
    assert.strictEqual(r.signal, null, `${cpu}: ${r.signal} ${r.stderr}`);
    assert.strictEqual(r.status, 0, `${cpu}: ${r.stderr}`);
    const out = JSON.parse(r.stdout);
    assert.deepStrictEqual(out, { loaded, features: { avx2, avx512: false }, ...here }, cpu);
  }
});

test('the AVX2 build forced onto a Westmere dies of SIGILL', { skip }, () => {
  const r = runOn('Westmere', { VELMOR_ADDON_PATH: avx2Build });
  assert.ok(r.signal === 'SIGILL' || r.status === 128 + 4, `signal ${r.signal}, status ${r.status}: ${r.stderr}`);
});

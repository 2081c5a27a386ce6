'use strict';
// The loader (lib/native.js): which build it loads, from where, and what it
// says when there is none it can load. Each case runs in a child process with
// its own module cache.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir } = require('./helpers');

const repo = path.join(__dirname, '..');
const built = {
  avx2: path.join(repo, 'build', 'Release', 'velmor_avx2.node'),
  baseline: path.join(repo, 'build', 'Release', 'velmor_baseline.node'),
};

function kernelHasAvx2() {
  const flags = /^flags\s*:(.*)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'latin1'));
  const set = new Set(flags ? flags[1].trim().split(/\s+/) : []);
  return set.has('avx2') && set.has('bmi2');
}

// Loads lib/native.js of `pkg` in a child and reports the native files it
// loaded (relative to `pkg`), the digest of "abc", or the error it threw.
function loadIn(pkg, env = {}) {
  const script = `
    let out;
    try {
      const v = require(${JSON.stringify(path.join(pkg, 'lib', 'native.js'))});
      const digest = new Uint8Array(16);
      v.digestStringTo('abc', digest, 0);
      const files = require.cache[require.resolve(${JSON.stringify(path.join(pkg, 'lib', 'native.js'))})].children
        .filter((m) => m.filename.endsWith('.node'))
        .map((m) => require('path').relative(${JSON.stringify(pkg)}, m.filename));
      out = { files, digest: Buffer.from(digest).toString('hex'), keys: Object.keys(v).length };
    } catch (err) {
      out = { error: { message: err.message, code: err.code, path: err.path, cause: !!err.cause } };
    }
    process.stdout.write(JSON.stringify(out));`;
  const childEnv = { ...process.env, ...env };
  for (const name of ['VELMOR_ADDON_PATH', 'VELMOR_BASELINE']) if (!(name in env)) delete childEnv[name];
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', env: childEnv });
  assert.strictEqual(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// A copy of the package's JavaScript with the given native files
// ({relativePath: sourceFile or text}).
const scratch = tempDir('velmor-loader-');
function fakePackage(files) {
  const pkg = fs.mkdtempSync(path.join(scratch, 'pkg-'));
  fs.cpSync(path.join(repo, 'lib'), path.join(pkg, 'lib'), { recursive: true });
  for (const [rel, from] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(pkg, rel)), { recursive: true });
    if (from.startsWith('/')) fs.copyFileSync(from, path.join(pkg, rel));
    else fs.writeFileSync(path.join(pkg, rel), from);
  }
  return pkg;
}

const abc = '06b05ab6733a618578af5f94892f3950';
const bothBuilt = { 'build/Release/velmor_avx2.node': built.avx2, 'build/Release/velmor_baseline.node': built.baseline };
const bothPrebuilt = {
  'prebuilds/linux-x64/avx2/node.napi.glibc.node': built.avx2,
  'prebuilds/linux-x64/node.napi.glibc.node': built.baseline,
};
const baselineFile = 'build/Release/velmor_baseline.node';
const avx2 = kernelHasAvx2();
// Where the processor has AVX2, the baseline build asks it first and stays
// loaded beside the AVX2 build.
const chosen = (base, avx) => (avx2 ? [base, avx] : [base]);

const cases = [
  { name: 'a build from source', files: bothBuilt, env: {}, expect: chosen(baselineFile, 'build/Release/velmor_avx2.node') },
  {
    name: 'the shipped binaries',
    files: bothPrebuilt,
    env: {},
    expect: chosen('prebuilds/linux-x64/node.napi.glibc.node', 'prebuilds/linux-x64/avx2/node.napi.glibc.node'),
  },
  {
    name: 'a build from source before the shipped binaries',
    files: { ...bothPrebuilt, ...bothBuilt },
    env: {},
    expect: chosen(baselineFile, 'build/Release/velmor_avx2.node'),
  },
  { name: 'VELMOR_BASELINE=1', files: bothBuilt, env: { VELMOR_BASELINE: '1' }, expect: [baselineFile] },
  { name: 'VELMOR_BASELINE=true', files: bothBuilt, env: { VELMOR_BASELINE: 'true' }, expect: [baselineFile] },
  {
    name: 'VELMOR_BASELINE=0 forces nothing',
    files: bothBuilt,
    env: { VELMOR_BASELINE: '0' },
    expect: chosen(baselineFile, 'build/Release/velmor_avx2.node'),
  },
  {
    name: 'only the baseline build present',
    files: { 'build/Release/velmor_baseline.node': built.baseline },
    env: {},
    expect: [baselineFile],
  },
  {
    name: 'VELMOR_ADDON_PATH names the one file to load',
    files: bothBuilt,
    env: { VELMOR_ADDON_PATH: 'ADDON' },
    expect: ['other/velmor_baseline.node'],
  },
];

test('the loader picks the build for this processor', { skip: !fs.existsSync(built.avx2) && 'not built' }, () => {
  for (const c of cases) {
    const pkg = fakePackage({ ...c.files, 'other/velmor_baseline.node': built.baseline });
    const env = { ...c.env };
    if (env.VELMOR_ADDON_PATH) env.VELMOR_ADDON_PATH = path.join(pkg, 'other', 'velmor_baseline.node');
    const r = loadIn(pkg, env);
    assert.deepStrictEqual(r, { files: c.expect, digest: abc, keys: 45 }, c.name);
  }
});

test('no loadable binary: an error that says what happened and how to rebuild', () => {
  const cases = [
    { name: 'nothing built or shipped', files: {}, code: 'ERR_VELMOR_NATIVE_MISSING', mentions: ['install step', 'prebuilds'] },
    {
      name: 'a file that is no shared object',
      files: { 'build/Release/velmor_baseline.node': 'not an ELF file', 'build/Release/velmor_avx2.node': 'nor this' },
      code: 'ERR_VELMOR_NATIVE_LOAD',
      mentions: ['build/Release/velmor_baseline.node', 'cannot load'],
      path: 'build/Release/velmor_baseline.node',
    },
    {
      name: 'VELMOR_ADDON_PATH naming a missing file',
      files: {},
      env: { VELMOR_ADDON_PATH: '/nonexistent/velmor.node' },
      code: 'ERR_VELMOR_NATIVE_LOAD',
      mentions: ['/nonexistent/velmor.node'],
      path: '/nonexistent/velmor.node',
    },
  ];
  for (const c of cases) {
    const pkg = fakePackage(c.files);
    const { error } = loadIn(pkg, c.env);
    assert.ok(error, c.name);
    assert.strictEqual(error.code, c.code, c.name);
    assert.match(error.message, /^velmor: /, c.name);
    assert.match(error.message, /npm rebuild velmor/, c.name);
    assert.match(error.message, /apt-get install build-essential python3 liblz4-dev libxxhash-dev/, c.name);
    for (const m of c.mentions) assert.ok(error.message.includes(m), `${c.name}: ${error.message}`);
    if (c.path) {
      assert.strictEqual(error.path, path.resolve(pkg, c.path), c.name);
      assert.strictEqual(error.cause, true, c.name);
    }
  }
});

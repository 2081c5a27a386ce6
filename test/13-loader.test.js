'use strict';
// The loader (lib/native.js): which file it loads, from where, that it maps
// that one file only (the scanner's entry included) and never looks at
// /proc/cpuinfo, and what it says when there is none it can load. Each case
// runs in a child process with its own module cache.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir } = require('./helpers');

const repo = path.join(__dirname, '..');
const built = path.join(repo, 'build', 'Release', 'velmor.node');

// Loads lib/native.js of `pkg` in a child and reports the native files it
// loaded (relative to `pkg`), the .node files mapped into the process once
// the scanner's entry has been loaded as well, the digest of "abc", or the
// error it threw.
function loadIn(pkg, env = {}, prefix = []) {
  const script = `
    let out;
    try {
      const v = require(${JSON.stringify(path.join(pkg, 'lib', 'native.js'))});
      const digest = new Uint8Array(16);
      v.digestStringTo('abc', digest, 0);
      const files = require.cache[require.resolve(${JSON.stringify(path.join(pkg, 'lib', 'native.js'))})].children
        .filter((m) => m.filename.endsWith('.node'))
        .map((m) => require('path').relative(${JSON.stringify(pkg)}, m.filename));
      require(${JSON.stringify(path.join(pkg, 'lib', 'entry.js'))}).loadEntry('scan');
      const mapped = [...new Set(require('fs').readFileSync('/proc/self/maps', 'latin1').split('\\n')
        .map((l) => l.split(/\\s+/).slice(5).join(' ')).filter((f) => f.endsWith('.node')))]
        .map((f) => require('path').relative(${JSON.stringify(pkg)}, f));
      out = { files, mapped, digest: Buffer.from(digest).toString('hex'), keys: Object.keys(v).length };
    } catch (err) {
      out = { error: { message: err.message, code: err.code, path: err.path, cause: !!err.cause } };
    }
    process.stdout.write(JSON.stringify(out));`;
  const childEnv = { ...process.env, ...env };
  for (const name of ['VELMOR_ADDON_PATH', 'VELMOR_BASELINE']) if (!(name in env)) delete childEnv[name];
  const command = [...prefix, process.execPath, '-e', script];
  const r = spawnSync(command[0], command.slice(1), { encoding: 'utf8', env: childEnv });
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
const builtFile = 'build/Release/velmor.node';
const shippedFile = `prebuilds/${process.platform}-${process.arch}/node.napi.glibc.node`;

// Whatever the processor and VELMOR_BASELINE, one file is found, loaded and
// mapped; the scanner's entry is that same file.
const cases = [
  { name: 'a build from source', files: { [builtFile]: built }, env: {}, expect: builtFile },
  { name: 'the shipped binary', files: { [shippedFile]: built }, env: {}, expect: shippedFile },
  {
    name: 'a build from source before the shipped binary',
    files: { [shippedFile]: built, [builtFile]: built },
    env: {},
    expect: builtFile,
  },
  { name: 'VELMOR_BASELINE=1', files: { [builtFile]: built }, env: { VELMOR_BASELINE: '1' }, expect: builtFile },
  {
    name: 'VELMOR_ADDON_PATH names the one file to load',
    files: { [builtFile]: built, 'other/velmor.node': built },
    env: { VELMOR_ADDON_PATH: 'ADDON' },
    expect: 'other/velmor.node',
  },
];

test('the loader loads and maps one binary, whatever the processor', { skip: !fs.existsSync(built) && 'not built' }, () => {
  for (const c of cases) {
    const pkg = fakePackage(c.files);
    const env = { ...c.env };
    if (env.VELMOR_ADDON_PATH) env.VELMOR_ADDON_PATH = path.join(pkg, 'other', 'velmor.node');
    const r = loadIn(pkg, env);
    assert.deepStrictEqual(r, { files: [c.expect], mapped: [c.expect], digest: abc, keys: 45 }, c.name);
  }
});

const haveStrace = !spawnSync('strace', ['-V']).error;
test('the loader never reads /proc/cpuinfo', { skip: (!fs.existsSync(built) && 'not built') || (!haveStrace && 'no strace') }, () => {
  const pkg = fakePackage({ [builtFile]: built });
  const log = path.join(pkg, 'strace.log');
  const r = loadIn(pkg, {}, ['strace', '-f', '-qq', '-e', 'trace=open,openat,openat2', '-o', log]);
  assert.deepStrictEqual(r.files, [builtFile]);
  const opened = fs.readFileSync(log, 'utf8');
  assert.match(opened, /velmor\.node/, 'the trace shows the module being opened');
  assert.doesNotMatch(opened, /\/proc\/cpuinfo/);
});

test('no loadable binary: an error that says what happened and how to rebuild', () => {
  const cases = [
    { name: 'nothing built or shipped', files: {}, code: 'ERR_VELMOR_NATIVE_MISSING', mentions: ['no prebuilt binary fits', 'prebuilds'] },
    {
      name: 'a file that is no shared object',
      files: { 'build/Release/velmor.node': 'not an ELF file', [shippedFile]: 'nor this' },
      code: 'ERR_VELMOR_NATIVE_LOAD',
      mentions: ['build/Release/velmor.node', 'cannot load'],
      path: 'build/Release/velmor.node',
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
    assert.match(error.message, /npm explore velmor -- npm run build-from-source/, c.name);
    assert.match(error.message, /apt-get install build-essential python3 liblz4-dev libxxhash-dev/, c.name);
    for (const m of c.mentions) assert.ok(error.message.includes(m), `${c.name}: ${error.message}`);
    if (c.path) {
      assert.strictEqual(error.path, path.resolve(pkg, c.path), c.name);
      assert.strictEqual(error.cause, true, c.name);
    }
  }
});

'use strict';
// Builds the binaries that ship in the package (npm's prepack step, so that
// `npm pack` and `npm publish` never make a tarball without them): the build
// from source, stripped, into prebuilds/linux-x64 in the layout of
// prebuildify's Node-API prebuilds:
//   prebuilds/linux-x64/node.napi.glibc.node    every x86-64 processor (its
//                                               hashing kernels chosen at load)
//   prebuilds/linux-arm64/node.napi.glibc.node  every arm64 processor
// The arm64 one is cross-compiled (scripts/arm64/binding.gyp, into
// scripts/arm64/build) where Debian's cross compiler and arm64 LZ4 library
// are installed; elsewhere it is left out with a note, and the package then
// builds from source on arm64. VELMOR_PREBUILD_ARM64=1 makes it required.
// A checkout without its npm packages gets them first (without install
// scripts), since the build needs node-addon-api and node-gyp.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const out = path.join(root, 'prebuilds', 'linux-x64');
const arm64Out = path.join(root, 'prebuilds', 'linux-arm64');
const cross = 'aarch64-linux-gnu-';

// The builds' output is kept and shown only when a command fails, unless
// VELMOR_BUILD_VERBOSE=1 asks for it as it runs.
const verbose = !['', '0', undefined].includes(process.env.VELMOR_BUILD_VERBOSE);

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { cwd: root, stdio: verbose ? 'inherit' : 'pipe', maxBuffer: 256 * 1024 * 1024, ...options });
  if (r.error || r.status !== 0) {
    if (!verbose) process.stderr.write(`${r.stdout || ''}${r.stderr || ''}`);
    process.stderr.write(`prebuild: ${[command, ...args].join(' ')} failed${r.error ? `: ${r.error.message}` : ''}\n`);
    process.exit(1);
  }
}

if (process.platform !== 'linux' || process.arch !== 'x64') {
  process.stderr.write(`prebuild: the shipped binaries are built on linux-x64, not on ${process.platform}-${process.arch}\n`);
  process.exit(1);
}

function resolves(name) {
  try {
    require.resolve(name, { paths: [root] });
    return true;
  } catch {
    return false;
  }
}

if (!resolves('node-addon-api') || !resolves('node-gyp/bin/node-gyp.js')) {
  run('npm', ['install', '--ignore-scripts', '--no-audit', '--no-fund']);
}
const nodeGyp = require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] });
run(process.execPath, [nodeGyp, 'rebuild', '-j', 'max']);

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(out, { recursive: true });
const target = path.join(out, 'node.napi.glibc.node');
fs.copyFileSync(path.join(root, 'build', 'Release', 'velmor.node'), target);
run('strip', ['--strip-unneeded', target]);
process.stderr.write(`prebuild: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)\n`);

// What the arm64 cross build needs and does not find, as Debian package names.
function crossMissing() {
  const missing = [];
  const cxx = spawnSync(`${cross}g++`, ['--version']);
  if (cxx.error || cxx.status !== 0) return [`${cross}g++ (g++-aarch64-linux-gnu)`];
  const lib = spawnSync(`${cross}g++`, ['-print-file-name=liblz4.a'], { encoding: 'utf8' });
  if (lib.status !== 0 || !path.isAbsolute(lib.stdout.trim())) missing.push('the arm64 liblz4.a (liblz4-dev:arm64)');
  for (const header of ['lz4.h', 'xxhash.h']) {
    const r = spawnSync(`${cross}g++`, ['-E', '-x', 'c++', '-o', '/dev/null', '-'], { input: `#include <${header}>\n` });
    if (r.status !== 0) missing.push(`${header} for arm64 (${header === 'lz4.h' ? 'liblz4-dev' : 'libxxhash-dev'})`);
  }
  return missing;
}

fs.rmSync(arm64Out, { recursive: true, force: true });
const missing = crossMissing();
if (missing.length > 0) {
  const note = `prebuild: no linux-arm64 binary: missing ${missing.join(', ')}`;
  if (process.env.VELMOR_PREBUILD_ARM64 === '1') {
    process.stderr.write(`${note}\n`);
    process.exit(1);
  }
  process.stderr.write(`${note}; arm64 installs will build from source\n`);
} else {
  const env = { ...process.env, CC: `${cross}gcc`, CXX: `${cross}g++`, LINK: `${cross}g++` };
  run(process.execPath, [nodeGyp, 'rebuild', '--arch=arm64', '-C', path.join(root, 'scripts', 'arm64'), '-j', 'max'], { env });
  fs.mkdirSync(arm64Out, { recursive: true });
  const arm64Target = path.join(arm64Out, 'node.napi.glibc.node');
  fs.copyFileSync(path.join(root, 'scripts', 'arm64', 'build', 'Release', 'velmor_baseline.node'), arm64Target);
  run(`${cross}strip`, ['--strip-unneeded', arm64Target]);
  process.stderr.write(`prebuild: ${path.relative(root, arm64Target)} (${fs.statSync(arm64Target).size} bytes)\n`);
}

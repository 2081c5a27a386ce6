'use strict';
// Builds the binaries that ship in the package (npm's prepack step, so that
// `npm pack` and `npm publish` never make a tarball without them): both
// builds from source, in parallel, stripped, into prebuilds/linux-x64 in the
// layout of prebuildify's Node-API prebuilds:
//   prebuilds/linux-x64/node.napi.glibc.node       every x86-64 processor
//   prebuilds/linux-x64/avx2/node.napi.glibc.node  AVX2 and BMI2
// A checkout without its npm packages gets them first (without install
// scripts), since the build needs node-addon-api and node-gyp.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const out = path.join(root, 'prebuilds', 'linux-x64');

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (r.error || r.status !== 0) {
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
run(process.execPath, [require.resolve('node-gyp/bin/node-gyp.js', { paths: [root] }), 'rebuild', '-j', 'max']);

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'avx2'), { recursive: true });
for (const [variant, target] of [
  ['baseline', path.join(out, 'node.napi.glibc.node')],
  ['avx2', path.join(out, 'avx2', 'node.napi.glibc.node')],
]) {
  fs.copyFileSync(path.join(root, 'build', 'Release', `velmor_${variant}.node`), target);
  run('strip', ['--strip-unneeded', target]);
  process.stderr.write(`prebuild: ${path.relative(root, target)} (${fs.statSync(target).size} bytes)\n`);
}

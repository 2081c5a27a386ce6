'use strict';
// The build from source, run by hand: `npm explore velmor -- npm run
// build-from-source` (the package has no install script, so an install with
// a prebuilt binary that fits runs nothing and prints nothing). Where the
// prebuilt binaries in prebuilds/ fit this machine (Linux x86-64 or arm64,
// glibc 2.34 or later) and load, there is nothing to do. Otherwise the module
// is built from source, in parallel; before that, a missing compiler, make,
// python3 or library header is named in one message that says what to
// install, instead of a compiler's error log. `--build-from-source` skips
// the prebuilt binaries, and so does a git checkout, whose build must follow
// its sources.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..');
const kMinGlibc = [2, 34];
const prebuilt = {
  'linux-x64': [path.join(root, 'prebuilds', 'linux-x64', 'node.napi.glibc.node')],
  'linux-arm64': [path.join(root, 'prebuilds', 'linux-arm64', 'node.napi.glibc.node')],
};

function say(line) {
  process.stderr.write(`velmor: ${line}\n`);
}

function glibcVersion() {
  const header = process.report && process.report.getReport().header;
  const text = header && header.glibcVersionRuntime;
  return text ? text.split('.').map(Number) : null;
}

function prebuiltFits() {
  const files = prebuilt[`${process.platform}-${process.arch}`];
  if (!files || !files.every((file) => fs.existsSync(file))) return false;
  const glibc = glibcVersion();
  if (!glibc || glibc[0] < kMinGlibc[0] || (glibc[0] === kMinGlibc[0] && glibc[1] < kMinGlibc[1])) {
    say(`the prebuilt binaries need glibc ${kMinGlibc.join('.')} or later; building from source`);
    return false;
  }
  // Load the package once in a child process: a binary that cannot load
  // here is rebuilt.
  const probe = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(path.join(root, 'lib', 'native.js'))})`], {
    encoding: 'utf8',
    env: { ...process.env, VELMOR_ADDON_PATH: '' },
  });
  if (probe.status !== 0) {
    say(`the prebuilt binary does not load here (${(probe.stderr || '').trim().split('\n').pop()}); building from source`);
    return false;
  }
  return true;
}

function runs(command, args, input) {
  const r = spawnSync(command[0], command.slice(1).concat(args), { encoding: 'utf8', input, stdio: 'pipe' });
  return !r.error && r.status === 0 ? r : null;
}

// What the build from source needs and does not find, as Debian package names.
function missingTools() {
  const cxx = (process.env.CXX || 'g++').split(/\s+/).filter(Boolean);
  const missing = [];
  if (!runs(cxx, ['--version'])) {
    missing.push(`a C++20 compiler (${cxx.join(' ')}; Debian package g++)`);
  } else {
    if (!runs(cxx, ['-E', '-x', 'c++', '-o', '/dev/null', '-'], '#include <lz4.h>\n')) missing.push('lz4.h (liblz4-dev)');
    if (!runs(cxx, ['-E', '-x', 'c++', '-o', '/dev/null', '-'], '#include <xxhash.h>\n')) {
      missing.push('xxhash.h (libxxhash-dev)');
    }
    const lib = runs(cxx, ['-print-file-name=liblz4.a']);
    if (!lib || !path.isAbsolute(lib.stdout.trim())) missing.push('liblz4.a (liblz4-dev)');
  }
  if (!runs([process.env.MAKE || 'make'], ['--version'])) missing.push('make (Debian package make)');
  // The C++ wrapper of Node-API is needed by a build from source only, so it
  // is not a dependency of the package: the project that builds adds it.
  try {
    require.resolve('node-addon-api', { paths: [root] });
  } catch {
    missing.push('node-addon-api (`npm install node-addon-api` in the project)');
  }
  if (!runs(['python3'], ['--version']) && !runs(['python'], ['--version'])) missing.push('python3');
  return missing;
}

function nodeGyp() {
  const fromNpm = process.env.npm_config_node_gyp;
  if (fromNpm && fs.existsSync(fromNpm)) return fromNpm;
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    return null;
  }
}

function buildFromSource() {
  const missing = missingTools();
  if (missing.length > 0) {
    say(
      `no prebuilt binary fits ${process.platform}-${process.arch} and the build from source cannot start: missing ` +
        `${missing.join(', ')}. On Debian or Ubuntu: apt-get install build-essential python3 liblz4-dev libxxhash-dev; ` +
        'then run `npm explore velmor -- npm run build-from-source`.',
    );
    return 1;
  }
  const gyp = nodeGyp();
  const command = gyp ? (gyp.endsWith('.js') ? [process.execPath, gyp] : [gyp]) : ['node-gyp'];
  const r = spawnSync(command[0], command.slice(1).concat(['rebuild', '-j', 'max']), { cwd: root, stdio: 'inherit' });
  if (r.error) {
    say(`cannot run node-gyp (${r.error.message}); install it with \`npm install -g node-gyp\``);
    return 1;
  }
  return r.status === null ? 1 : r.status;
}

const fromSource = process.argv.includes('--build-from-source') || process.env.npm_config_build_from_source === 'true' ||
  fs.existsSync(path.join(root, '.git'));
if (fromSource || !prebuiltFits()) {
  process.exitCode = buildFromSource();
}

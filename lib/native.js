'use strict';
// The native module: the 45 raw exports. Every other file of the package
// reaches them through here.
//
// One binary per platform, found and loaded once:
// - VELMOR_ADDON_PATH names the one file to load (the sanitizer build, say);
// - otherwise build/Release/velmor.node (a build from source), then
//   prebuilds/<platform>-<arch>/node.napi.glibc.node (the binary shipped in
//   the package).
// On x86-64 the binary is compiled for the baseline every x86-64 processor
// has and chooses its wider hashing kernels itself, from CPUID and the
// operating system's register-state check, when it is loaded; nothing here
// looks at the processor. VELMOR_BASELINE (anything but empty or 0), read
// by the binary, forces its portable kernels.
const fs = require('fs');
const path = require('path');

const loadedFile = require('./native-file');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const rebuildHint =
  'Run `npm explore velmor -- npm run build-from-source` to build it from source (that needs a C++20 compiler, make, python3 and the LZ4 and ' +
  'xxHash headers: on Debian or Ubuntu `apt-get install build-essential python3 liblz4-dev libxxhash-dev`).';

const candidates = [
  path.join(root, 'build', 'Release', 'velmor.node'),
  path.join(root, 'prebuilds', platform, 'node.napi.glibc.node'),
];

function loadError(message, code, props) {
  const err = new Error(`velmor: ${message}`, props && props.cause ? { cause: props.cause } : undefined);
  err.code = code;
  if (props && props.path) err.path = props.path;
  return err;
}

function load(file) {
  try {
    const exports = require(file);
    loadedFile.set(file);
    return exports;
  } catch (cause) {
    let hint = rebuildHint;
    if (/GLIBC_[0-9.]+' not found/.test(cause.message)) {
      hint = `The prebuilt binaries need glibc 2.34 or later. ${hint}`;
    }
    throw loadError(`cannot load the native module ${file}: ${cause.message}. ${hint}`, 'ERR_VELMOR_NATIVE_LOAD', {
      cause,
      path: file,
    });
  }
}

function loadNative() {
  if (process.env.VELMOR_ADDON_PATH) return load(path.resolve(process.env.VELMOR_ADDON_PATH));
  if (platform !== 'linux-x64' && platform !== 'linux-arm64') {
    throw loadError(`this package runs on Linux x86-64 and arm64 only, not on ${platform}.`, 'ERR_VELMOR_NATIVE_MISSING');
  }
  const file = candidates.find((candidate) => fs.existsSync(candidate));
  if (!file) {
    throw loadError(
      `no native module found for ${platform} (looked for ${candidates.join(', ')}): ` +
        `no prebuilt binary fits this machine, and none has been built from source here. ${rebuildHint}`,
      'ERR_VELMOR_NATIVE_MISSING',
    );
  }
  return load(file);
}

module.exports = loadNative();

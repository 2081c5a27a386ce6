'use strict';
// The native module: the 45 raw exports. Every other file of the package
// reaches them through here.
//
// Two builds of the same sources exist: velmor_avx2 for processors with AVX2
// and BMI2, velmor_baseline for every x86-64 processor. The choice is made
// before the AVX2 build is touched, since loading it elsewhere ends the
// process with SIGILL, which no try/catch can stop:
// - VELMOR_ADDON_PATH names one file to load (the sanitizer build, say);
// - VELMOR_BASELINE=1 forces the baseline build;
// - a processor whose kernel flags lack avx2 or bmi2 gets the baseline;
// - otherwise the baseline build asks the processor itself (CPUID, with the
//   operating system's register-state check). The kernel's flags can
//   describe another processor than the one the code runs on (a user-mode
//   emulator passes the host's through), and the baseline build runs
//   everywhere. Only where it reports AVX2 is the AVX2 build loaded.
//
// On linux-arm64 there is one build (xxHash's NEON path is part of the base
// architecture), velmor_baseline, and no choice to make.
//
// Each build is looked for in build/Release (a build from source) and then
// in prebuilds/<platform>-<arch> (the binaries shipped in the package).
const fs = require('fs');
const path = require('path');

const loadedFile = require('./native-file');

const root = path.join(__dirname, '..');
const platform = `${process.platform}-${process.arch}`;
const rebuildHint =
  'Run `npm rebuild velmor` to build it from source (that needs a C++20 compiler, make, python3 and the LZ4 and ' +
  'xxHash headers: on Debian or Ubuntu `apt-get install build-essential python3 liblz4-dev libxxhash-dev`).';

function candidates(variant) {
  const prebuilt = variant === 'avx2' ? path.join('avx2', 'node.napi.glibc.node') : 'node.napi.glibc.node';
  return [
    path.join(root, 'build', 'Release', `velmor_${variant}.node`),
    path.join(root, 'prebuilds', platform, prebuilt),
  ];
}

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

function find(variant) {
  return candidates(variant).find((file) => fs.existsSync(file));
}

// The flags of the first processor in /proc/cpuinfo, or an empty set. Only
// the first block is read: the file is generated per processor on reading.
function kernelCpuFlags() {
  let text = '';
  try {
    const fd = fs.openSync('/proc/cpuinfo', 'r');
    try {
      const buf = Buffer.alloc(16384);
      text = buf.toString('latin1', 0, fs.readSync(fd, buf, 0, buf.length, null));
    } finally {
      fs.closeSync(fd);
    }
  } catch {
    return new Set();
  }
  const line = /^flags\s*:(.*)$/m.exec(text);
  return new Set(line ? line[1].trim().split(/\s+/) : []);
}

function loadNative() {
  if (process.env.VELMOR_ADDON_PATH) return load(path.resolve(process.env.VELMOR_ADDON_PATH));
  if (platform !== 'linux-x64' && platform !== 'linux-arm64') {
    throw loadError(`this package runs on Linux x86-64 and arm64 only, not on ${platform}.`, 'ERR_VELMOR_NATIVE_MISSING');
  }
  const baselineFile = find('baseline');
  const avx2File = platform === 'linux-x64' ? find('avx2') : undefined;
  if (!baselineFile && !avx2File) {
    const looked = candidates('baseline').concat(platform === 'linux-x64' ? candidates('avx2') : []);
    throw loadError(
      `no native module found for ${platform} (looked for ${looked.join(', ')}): ` +
        "the package's install step was skipped or failed (where npm asks for install scripts to be approved: " +
        `\`npm install-scripts approve velmor\`). ${rebuildHint}`,
      'ERR_VELMOR_NATIVE_MISSING',
    );
  }
  const flags = kernelCpuFlags();
  const forced = process.env.VELMOR_BASELINE !== undefined && !['', '0'].includes(process.env.VELMOR_BASELINE);
  const wantAvx2 = !forced && flags.has('avx2') && flags.has('bmi2');
  if (!wantAvx2 || !avx2File) {
    if (!baselineFile) {
      throw loadError(
        `the native module for this processor is missing (looked for ${candidates('baseline').join(', ')}). ${rebuildHint}`,
        'ERR_VELMOR_NATIVE_MISSING',
      );
    }
    return load(baselineFile);
  }
  if (!baselineFile) return load(avx2File);
  const baseline = load(baselineFile);
  return baseline.getCpuFeatures().avx2 ? load(avx2File) : baseline;
}

module.exports = loadNative();

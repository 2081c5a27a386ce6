'use strict';
// The built binaries, as the ELF tools see them: self-contained (LZ4 and
// xxHash compiled in, nothing but the C and C++ runtimes needed: glibc 2.34
// and GCC 11's libstdc++, as the README says), only the two entry points
// exported, and an x86-64 binary for the baseline: AVX, AVX2 and AVX-512
// instructions only in the hashing kernels that are chosen at load time,
// BMI2 nowhere; and Debian's LZ4 code at the place scripts/lz4-text.ld
// pins. The cross-built arm64 binary is held to the same needs (its
// NEON path is checked when it is compiled).
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const repo = path.join(__dirname, '..');
const files = [
  ['build/Release/velmor.node', 'x64'],
  ['prebuilds/linux-x64/node.napi.glibc.node', 'x64'],
  ['prebuilds/linux-arm64/node.napi.glibc.node', 'arm64'],
]
  .map(([rel, variant]) => ({ file: path.join(repo, rel), rel, variant }))
  .filter((f) => fs.existsSync(f.file));
const haveTools = ['readelf', 'objdump'].every((t) => !spawnSync(t, ['--version']).error);
const skip = (!haveTools && 'no binutils') || (files.length === 0 && 'not built');

function run(tool, args) {
  const r = spawnSync(tool, args, { encoding: 'utf8', maxBuffer: 1 << 30 });
  assert.strictEqual(r.status, 0, r.stderr);
  return r.stdout;
}

const allowedLibraries = {
  x86_64: ['ld-linux-x86-64.so.2', 'libc.so.6', 'libgcc_s.so.1', 'libm.so.6', 'libstdc++.so.6'],
  aarch64: ['ld-linux-aarch64.so.1', 'libc.so.6', 'libgcc_s.so.1', 'libm.so.6', 'libstdc++.so.6'],
};

test('each binary needs only the C and C++ runtimes and glibc 2.34', { skip }, () => {
  for (const { file, rel, variant } of files) {
    const machine = /Machine:\s+(.*)/.exec(run('readelf', ['-h', file]))[1].trim();
    assert.strictEqual(machine, variant === 'arm64' ? 'AArch64' : 'Advanced Micro Devices X86-64', rel);
    const dynamic = run('readelf', ['-d', file]);
    // Position-independent throughout, the linked-in LZ4 included.
    assert.doesNotMatch(dynamic, /TEXTREL/, rel);
    const needed = [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
    assert.ok(needed.includes('libc.so.6'), `${rel}: ${needed}`);
    const allowed = allowedLibraries[variant === 'arm64' ? 'aarch64' : 'x86_64'];
    for (const lib of needed) assert.ok(allowed.includes(lib), `${rel} needs ${lib}`);
    const symbols = run('objdump', ['-T', file]);
    const glibc = [...symbols.matchAll(/\(GLIBC_(\d+)\.(\d+)(?:\.\d+)?\)/g)].map((m) => [Number(m[1]), Number(m[2])]);
    const newest = glibc.reduce((a, b) => (b[0] > a[0] || (b[0] === a[0] && b[1] > a[1]) ? b : a), [0, 0]);
    assert.ok(newest[0] === 2 && newest[1] <= 34, `${rel} needs glibc ${newest.join('.')}`);
    // GCC 11's C++ runtime, as RHEL 9 has it.
    const cxx = [...symbols.matchAll(/\(GLIBCXX_3\.4(?:\.(\d+))?\)/g)].map((m) => Number(m[1] || 0));
    assert.ok(Math.max(...cxx) <= 29, `${rel} needs GLIBCXX_3.4.${Math.max(...cxx)}`);
    const exported = symbols
      .split('\n')
      .filter((line) => /^\S+ g\s/.test(line) && !/\*UND\*/.test(line))
      .map((line) => line.trim().split(/\s+/).pop())
      .sort();
    assert.deepStrictEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1'], rel);
  }
});

// Registers of AVX and later (and AVX-512's opmask registers), and the
// BMI2 instructions.
const vexCode = /%[yz]mm\d|%k[0-7]|\sv\w+\s+.*%xmm\d/;
const bmi2Code = /\s(shlx|shrx|sarx|mulx|bzhi|pdep|pext|rorx)\s/;
// The functions of src/hash/wide_hash*.cc compiled for AVX2 and AVX-512.
const kernels = ['hashLong128Avx2', 'hashLong128Avx2Far', 'hashLong128Avx512', 'hashLong128Avx512Ahead', 'update128Avx2',
  'update128Avx2Far', 'update128Avx512', 'update128Avx512Ahead'];

// The functions (by the last part of their demangled names, without the
// argument list) holding lines that match `re`.
function functionsWith(file, re) {
  const found = new Map();
  let name = '';
  for (const line of run('objdump', ['-d', '-C', '--no-show-raw-insn', file]).split('\n')) {
    const head = /^[0-9a-f]+ <(.*)>:$/.exec(line);
    if (head) name = head[1].split('(anonymous namespace)::').join('').replace(/\(.*$/, '').split('::').pop();
    else if (re.test(line)) found.set(name, (found.get(name) || 0) + 1);
  }
  return found;
}

test('the x86-64 binary runs anywhere: wide instructions only in the chosen kernels, no BMI2', { skip }, () => {
  const x64 = files.filter((f) => f.variant === 'x64');
  for (const { file, rel } of x64) {
    assert.deepStrictEqual([...functionsWith(file, bmi2Code).keys()], [], `${rel}: BMI2 instructions`);
    const wide = functionsWith(file, vexCode);
    assert.ok(wide.size > 0, `${rel}: no AVX2 or AVX-512 kernel found`);
    // The stripped prebuild names no local functions; the build from source
    // keeps its symbol table.
    if (/\.symtab/.test(run('readelf', ['-SW', file]))) assert.deepStrictEqual([...wide.keys()].sort(), kernels, rel);
  }
});

// The x86-64 build places liblz4.a's lz4.o 48 bytes past a 64-byte boundary
// (scripts/lz4-text.ld: at 0 mod 64 its loop over incompressible input ran
// 20% slower). Checked on the build from source, which keeps its symbols,
// against the offsets of the functions in Debian's archive.
const lz4Archive = spawnSync('g++', ['-print-file-name=liblz4.a'], { encoding: 'utf8' }).stdout?.trim() || '';
const builtX64 = files.find((f) => f.rel === 'build/Release/velmor.node');
test('the linked-in LZ4 code sits where the build pins it', {
  skip: skip || (!builtX64 && 'not built') || (!path.isAbsolute(lz4Archive) && 'no liblz4.a'),
}, () => {
  const inArchive = new Map();
  let member = '';
  for (const line of run('nm', [lz4Archive]).split('\n')) {
    if (line.endsWith(':')) member = line.slice(0, -1);
    const m = /^([0-9a-f]+) T (LZ4_\w+)$/.exec(line);
    if (m && member === 'lz4.o') inArchive.set(m[2], BigInt(`0x${m[1]}`));
  }
  const names = ['LZ4_compress_fast_extState', 'LZ4_compress_fast', 'LZ4_decompress_safe'];
  for (const line of run('nm', [builtX64.file]).split('\n')) {
    const m = /^([0-9a-f]+) [tT] (LZ4_\w+)$/.exec(line);
    if (!m || !names.includes(m[2])) continue;
    const offset = inArchive.get(m[2]);
    assert.ok(offset !== undefined, `${m[2]} is not in lz4.o of ${lz4Archive}`);
    assert.strictEqual((BigInt(`0x${m[1]}`) - offset) % 64n, 48n, `${m[2]} at 0x${m[1]}`);
    names.splice(names.indexOf(m[2]), 1);
  }
  assert.deepStrictEqual(names, [], 'functions not found in the binary');
});

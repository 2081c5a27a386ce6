'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir, writeTree, pseudoRandom, velmor } = require('./helpers');
const { kEmptyDigest, runXxhsum, oneShotHex } = require('./hash-fixtures');

const cli = path.join(__dirname, '..', 'bin', 'velmor.js');
const runCli = (args, options = {}) => spawnSync(process.execPath, [cli, 'hash', ...args], { encoding: 'utf8', maxBuffer: 1 << 26, ...options });

function fixture() {
  const dir = tempDir('velmor-cli-');
  writeTree(dir, {
    empty: '',
    'block.bin': pseudoRandom(131072, 1),
    'large.bin': pseudoRandom(5 * 1048576 + 3, 2),
    'with space.txt': 'hello\n',
    'sub/nested.txt': 'nested',
  });
  return dir;
}

// Lines as the reference program prints them, for when it is not installed.
const expectedLine = (dir, rel, bytes) => `${oneShotHex(velmor, bytes)}  ${rel}\n`;

test('velmor hash prints what xxhsum -H2 prints, and names the files it cannot read', () => {
  const dir = fixture();
  const args = ['empty', 'block.bin', 'missing', 'large.bin', 'sub', 'with space.txt', './sub/nested.txt', path.join(dir, 'empty')];
  const ours = runCli(args, { cwd: dir });
  const reference = runXxhsum(args, { cwd: dir });
  if (reference) {
    assert.equal(ours.stdout, reference.stdout);
    assert.notEqual(reference.status, 0);
  } else {
    assert.ok(ours.stdout.startsWith(`${kEmptyDigest}  empty\n`));
  }
  assert.equal(ours.stdout.split('\n').length, 7); // six lines and the final newline
  assert.equal(ours.status, 1);
  const errors = ours.stderr.trim().split('\n');
  assert.equal(errors.length, 2, ours.stderr);
  assert.match(errors[0], /\bmissing\b.*no such file/i);
  assert.match(errors[1], /\bsub\b.*directory/i);
});

test('velmor hash over many files gives the same lines as over each file', () => {
  const dir = tempDir('velmor-cli-many-');
  const files = {};
  for (let i = 0; i < 60; i++) files[`f${String(i).padStart(2, '0')}`] = pseudoRandom((i * 7919) % 300000, i + 1);
  writeTree(dir, files);
  const names = Object.keys(files);
  const args = [...names.slice(0, 30), 'gone', ...names.slice(30)];
  const ours = runCli(args, { cwd: dir });
  const reference = runXxhsum(args, { cwd: dir });
  const want = reference ? reference.stdout : names.map((n) => expectedLine(dir, n, files[n])).join('');
  assert.equal(ours.stdout, want);
  assert.equal(ours.status, 1);
  assert.match(ours.stderr, /\bgone\b/);

  const clean = runCli(names, { cwd: dir });
  assert.equal(clean.status, 0);
  assert.equal(clean.stderr, '');
  assert.equal(clean.stdout, want);
});

test('velmor hash reads stdin for "-" and for no arguments', () => {
  const input = pseudoRandom(300000, 5);
  const want = `${oneShotHex(velmor, input)}  stdin\n`;
  for (const args of [[], ['-']]) {
    const ours = runCli(args, { input });
    assert.equal(ours.status, 0, ours.stderr);
    assert.equal(ours.stdout, want);
  }
  const reference = runXxhsum([], { input });
  if (reference) assert.equal(reference.stdout, want);
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir, writeTree, pseudoRandom, velmor } = require('./helpers');
const { kEmptyDigest, runXxhsum, oneShotHex, xxhsum } = require('./hash-fixtures');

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
    'back\\slash': 'b',
    'new\nline': 'n',
  });
  return dir;
}

// Lines as the reference program prints them, for when it is not installed.
const expectedLine = (rel, bytes) => `${oneShotHex(velmor, bytes)}  ${rel}\n`;

test('velmor hash prints what xxhsum -H2 prints, and names the files it cannot read', () => {
  const dir = fixture();
  const args = ['empty', 'block.bin', 'missing', 'large.bin', 'sub', 'with space.txt', './sub/nested.txt', path.join(dir, 'empty'),
    'back\\slash', 'new\nline'];
  const ours = runCli(args, { cwd: dir });
  const reference = runXxhsum(args, { cwd: dir });
  if (reference) {
    assert.equal(ours.stdout, reference.stdout);
    assert.notEqual(reference.status, 0);
  } else {
    assert.ok(ours.stdout.startsWith(`${kEmptyDigest}  empty\n`));
  }
  assert.equal(ours.stdout.split('\n').length, 10); // eight lines, one of them split by a newline in the name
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
  const want = reference ? reference.stdout : names.map((n) => expectedLine(n, files[n])).join('');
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

test('velmor hash ends quietly when its reader goes away', async () => {
  const { spawn } = require('child_process');
  const dir = tempDir('velmor-cli-pipe-');
  writeTree(dir, { f: 'x' });
  // More output than a pipe holds, so the writes meet the closed end.
  const child = spawn(process.execPath, [cli, 'hash', ...new Array(8000).fill('f')], { cwd: dir });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdout.once('data', () => child.stdout.destroy());
  const [code, signal] = await new Promise((resolve) => child.on('close', (c, s) => resolve([c, s])));
  assert.equal(signal, null);
  assert.equal(code, 1);
  assert.equal(stderr, '');
});

// -c: digest lists checked as xxhsum -c checks them, compared on the same
// files and lists when xxhsum is installed.
const runCheck = runCli;
const xxhsumCheck = (args, options = {}) => {
  if (!runXxhsum([])) return null;
  return spawnSync('xxhsum', args, { encoding: 'utf8', ...options });
};

test('velmor hash -c prints and exits as xxhsum -c does', () => {
  const dir = fixture();
  writeTree(dir, { 'changes.txt': 'before' });
  const listed = ['empty', 'block.bin', 'with space.txt', 'sub/nested.txt', 'changes.txt'];
  const good = runCli(listed, { cwd: dir }).stdout;
  const tagged = listed.map((f) => `XXH128 (${f}) = ${good.split('\n').find((l) => l.endsWith(`  ${f}`)).slice(0, 32)}`).join('\n');
  writeTree(dir, {
    'good.xxh': good,
    'tagged.xxh': `${tagged}\n`,
    'upper.xxh': good.split('\n').map((l) => l.slice(0, 32).toUpperCase() + l.slice(32)).join('\n'),
    'broken.xxh': `${good}not a digest line\n${kEmptyDigest}  gone\n`,
    'nothing.xxh': 'no digests here\n',
  });
  writeTree(dir, { 'changes.txt': 'after' });
  const cases = [
    // [args, stdin, exit code, stdout pattern when xxhsum is missing]
    [['-c', 'good.xxh'], undefined, 1, /^empty: OK\n.*changes\.txt: FAILED\n1 computed checksum did NOT match\n$/s],
    [['--check', 'tagged.xxh'], undefined, 1, /changes\.txt: FAILED/],
    [['-c', 'upper.xxh'], undefined, 1, /block\.bin: OK/],
    [['-c', 'broken.xxh'], undefined, 1, /broken\.xxh:7: Could not open or read 'gone': No such file or directory\.\n1 line is improperly formatted\n1 listed file could not be read\n1 computed checksum did NOT match\n$/],
    [['-q', '-c', 'good.xxh'], undefined, 1, /^changes\.txt: FAILED\n1 computed checksum did NOT match\n$/],
    [['--status', '-c', 'broken.xxh'], undefined, 1, /^$/],
    [['-c', '-'], good.split('\n').slice(0, 2).join('\n'), 0, /^empty: OK\nblock\.bin: OK\n$/],
    [['-c', 'good.xxh', 'tagged.xxh'], undefined, 1, /did NOT match\n.*did NOT match\n$/s],
    [['-c', 'nothing.xxh'], undefined, 1, /^$/],
    [['-qc', 'tagged.xxh'], undefined, 1, /^changes\.txt: FAILED\n/],
  ];
  for (const [args, input, status, pattern] of cases) {
    const ours = runCheck(args, { cwd: dir, input });
    assert.equal(ours.status, status, `${args.join(' ')}: ${ours.stderr}`);
    const reference = xxhsumCheck(args, { cwd: dir, input });
    if (reference) {
      assert.equal(ours.stdout, reference.stdout, args.join(' '));
      assert.equal(ours.status, reference.status, args.join(' '));
    } else {
      assert.match(ours.stdout, pattern, args.join(' '));
    }
  }
  const missingList = runCheck(['-c', 'no-such-list'], { cwd: dir });
  assert.equal(missingList.status, 1);
  assert.match(missingList.stderr, /no-such-list: no such file or directory/i);
  const strict = runCheck(['--strict', '-q', '-c', 'broken.xxh'], { cwd: dir });
  assert.equal(strict.status, 1);
  writeTree(dir, { 'fine.xxh': `${good.split('\n')[0]}\nstray line\n` });
  assert.equal(runCheck(['-c', 'fine.xxh'], { cwd: dir }).status, 0);
  assert.equal(runCheck(['--strict', '-c', 'fine.xxh'], { cwd: dir }).status, 1);
});

test('velmor hash options: -- ends them, a wrong one is refused, --help', () => {
  const dir = tempDir('velmor-cli-opts-');
  writeTree(dir, { '-q': 'a file named like an option' });
  const dashed = runCli(['--', '-q'], { cwd: dir });
  assert.equal(dashed.status, 0, dashed.stderr);
  assert.equal(dashed.stdout, expectedLine('-q', Buffer.from('a file named like an option')));
  const wrong = runCli(['--bogus'], { cwd: dir });
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /unknown option '--bogus'/);
  assert.equal(wrong.stdout, '');
  const help = runCli(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^usage: velmor hash .*--check/s);
  assert.equal(runCli(['-H2', '--', '-q'], { cwd: dir }).stdout, dashed.stdout);
});

const haveScript = !spawnSync('script', ['--version']).error;
test('velmor hash refuses a terminal on stdin and shows progress on a terminal stderr', { skip: haveScript ? false : 'no script program' }, () => {
  const inTerminal = (command, cwd) => spawnSync('script', ['-qec', command, '/dev/null'], { encoding: 'utf8', cwd, input: '' });
  const refused = inTerminal(`${process.execPath} ${cli} hash`);
  assert.equal(refused.status, 1);
  assert.match(refused.stdout, /standard input is a terminal/);
  const checked = inTerminal(`${process.execPath} ${cli} hash -c`);
  assert.equal(checked.status, 1);
  assert.match(checked.stdout, /standard input is a terminal/);

  const dir = tempDir('velmor-cli-progress-');
  const names = [];
  for (let i = 0; i < 1200; i++) names.push(`f${i}`);
  writeTree(dir, Object.fromEntries(names.map((n) => [n, n])));
  const outFile = path.join(tempDir('velmor-cli-progress-out-'), 'out');
  const run = inTerminal(`${process.execPath} ${cli} hash f* > ${outFile}`, dir);
  assert.equal(run.status, 0, run.stdout);
  assert.match(run.stdout, /velmor hash: \d+\/1200 files/);
  const printed = require('fs').readFileSync(outFile, 'utf8');
  assert.equal(printed.split('\n').length, 1201);
  assert.doesNotMatch(printed, /files/);
});

test('velmor hash and hash -c with a name that is not UTF-8: the same bytes as xxhsum prints and checks', { skip: xxhsum() ? false : 'xxhsum is not installed' }, () => {
  const dir = tempDir('velmor-cli-bytes-');
  const name = Buffer.from('\xff\xfe', 'latin1');
  fs.writeFileSync(Buffer.concat([Buffer.from(`${dir}/`), name]), 'not UTF-8 named');
  fs.writeFileSync(path.join(dir, 'plain'), 'plain');
  // The shell passes the name's bytes as they are; Node's spawn takes only strings.
  const inShell = (command) => spawnSync('bash', ['-c', command], { cwd: dir });
  const reference = inShell(`xxhsum -H2 $'\\xff\\xfe' plain`);
  assert.equal(reference.status, 0, reference.stderr.toString());
  const mine = inShell(`"${process.execPath}" "${cli}" hash $'\\xff\\xfe' plain`);
  assert.equal(mine.status, 0, mine.stderr.toString());
  assert.deepEqual(mine.stdout, reference.stdout);

  fs.writeFileSync(path.join(dir, 'list'), reference.stdout);
  const check = inShell(`"${process.execPath}" "${cli}" hash -c list`);
  assert.deepEqual({ status: check.status, out: check.stdout }, { status: 0, out: inShell('xxhsum -c list').stdout });
  assert.deepEqual(check.stdout, Buffer.concat([name, Buffer.from(': OK\nplain: OK\n')]));
  // A name that is missing is named by its bytes.
  const missing = inShell(`"${process.execPath}" "${cli}" hash $'\\xfe\\xff'`);
  assert.equal(missing.status, 1);
  assert.deepEqual(missing.stderr, Buffer.concat([Buffer.from('velmor hash: '), Buffer.from('\xfe\xff', 'latin1'), Buffer.from(': no such file or directory\n')]));
});

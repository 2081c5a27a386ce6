'use strict';
// The runnable examples (the README's snippets come from them): each one runs
// to its end, and what it prints is checked against an independent source.
const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const native = require('velmor/native');
const { runXxhsum, oneShotHex } = require('./hash-fixtures');
const { makeTree } = require('./project-fixtures');

const examples = path.join(__dirname, '..', 'examples');

/** Runs examples/NAME.js; returns { lines, stdout }, lines.get(label) being the rest of the line that starts with label. */
function run(name, ...args) {
  const child = spawnSync(process.execPath, [path.join(examples, `${name}.js`), ...args], { encoding: 'utf8', cwd: os.tmpdir() });
  assert.equal(child.status, 0, `${name}: ${child.stderr}`);
  assert.equal(child.stderr, '');
  const printed = child.stdout.split('\n');
  const get = (label) => {
    const line = printed.find((l) => l.startsWith(`${label} `));
    assert.ok(line !== undefined, `${name} printed no line for ${label}`);
    return line.slice(label.length).trim();
  };
  return { lines: new Proxy({}, { get: (_, label) => get(label) }), stdout: child.stdout };
}

/** The xxhsum -H2 digest of text, from xxhsum when it is installed. */
function digestOfText(text) {
  const reference = runXxhsum([], { input: text });
  return reference ? reference.stdout.slice(0, 32) : oneShotHex(native, Buffer.from(text));
}

test('examples/hashing.js', () => {
  const { lines } = run('hashing');
  const hex = digestOfText('hello world');
  assert.equal(lines.hex, hex);
  assert.equal(lines.bigint, `${BigInt(`0x${hex}`)}n`);
  assert.equal(lines.base64url, Buffer.from(hex, 'hex').toString('base64url'));
  assert.equal(lines['12 bytes'], 'true');
});

test('examples/streaming.js', () => {
  const { lines } = run('streaming');
  assert.equal(lines['so far'], digestOfText('hello world'));
  assert.equal(lines.more, digestOfText('hello world!'));
  assert.equal(lines.stream, digestOfText('hello world'));
  assert.deepEqual([lines.same, lines.file], ['true', 'true']);
});

test('examples/files.js', () => {
  const { lines } = run('files');
  const perFile = [0, 1, 2].map((i) => digestOfText(`file ${i}\n`));
  assert.equal(lines.one, perFile[0]);
  assert.equal(lines.sync, perFile[0]);
  ['a.txt', 'b.txt', 'c.txt'].forEach((name, i) => assert.equal(lines[perFile[i]], name));
  assert.equal(lines.list, oneShotHex(native, Buffer.from(perFile.join(''), 'hex')));
  assert.equal(lines.contents, digestOfText('file 0\nfile 1\nfile 2\n'));
  assert.equal(lines.error, 'ENOENT missing.txt');
  assert.equal(lines.lenient, 'null');
  assert.equal(lines.equal, 'true false');
});

test('examples/lz4.js', () => {
  const { lines } = run('lz4');
  assert.match(lines.sizes, /^46 -> \d+$/);
  assert.ok(Number(lines.sizes.split(' -> ')[1]) < 46);
  assert.equal(lines.back, 'the same words, the same words, the same words');
  assert.deepEqual([lines.into, lines.file], ['true', 'true']);
});

test('examples/discovery.js', () => {
  const root = makeTree({ 'app/.git/': null, 'app/package.json': '{}', 'app/yarn.lock': '', 'app/src/': null });
  const { lines, stdout } = run('discovery', path.join(root, 'app', 'src'));
  assert.equal(lines['git root'], path.join(root, 'app'));
  assert.equal(lines['package.json'], path.join(root, 'app', 'package.json'));
  assert.equal(lines['lock file'], 'yarn.lock');
  // stopAt names app, which is searched too.
  assert.ok(stdout.includes(`packageJson: '${path.join(root, 'app', 'package.json')}'`), stdout);
  assert.match(stdout, /nodeModules: null/);
});

test('examples/file-hash-cache.js', () => {
  const { stdout } = run('file-hash-cache');
  // Run one lints both files, run two none, run three only the edited one;
  // the results of all runs are those of linting every file afresh.
  const tooLong = [{ line: 1, message: 'line too long' }];
  assert.equal(stdout, [
    'status invalid: 2 added, 0 modified, 0 removed',
    '  linted a.js',
    '  linted b.js',
    'status ok: 0 added, 0 modified, 0 removed',
    'status stale: 0 added, 1 modified, 0 removed',
    '  linted a.js',
    JSON.stringify({ 'a.js': tooLong, 'b.js': tooLong }),
    '',
  ].join('\n'));
});

test('examples/scan.js', { skip: runXxhsum([]) === null && 'xxhsum is not installed' }, () => {
  const { isolatedEnv, makeRepo, gitEntries, treeDigestByXxhsum, byBytes } = require('./scan-surface-fixtures');
  const env = isolatedEnv();
  const dir = makeRepo(env, {
    files: { '.gitignore': 'out/\n', 'a.js': 'a', 'src/b.js': 'b', 'src/c.json': '{}', 'out/d.js': 'ignored', 'e.js': 'untracked' },
    untracked: ['e.js'],
  });
  const child = spawnSync(process.execPath, [path.join(examples, 'scan.js'), dir], { encoding: 'utf8', env });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const lines = child.stdout.split('\n');
  const value = (label) => lines.filter((l) => l.startsWith(`${label} `)).map((l) => l.slice(label.length).trim());
  const listed = gitEntries(dir, env).sort(byBytes).map(String);
  assert.deepEqual(value('files'), [listed.join(',')]);
  assert.deepEqual(value('digest'), runXxhsum(listed, { cwd: dir }).stdout.trim().split('\n').map((l) => l.replace(/ {2}/, ' ')));
  assert.deepEqual(value('sources'), ['src/b.js']);
  assert.deepEqual(value('tree'), [treeDigestByXxhsum(dir, listed.map((n) => Buffer.from(n)))]);
  assert.deepEqual(value('changes'), [`added=${listed.length} modified=0 removed=0`]);
});

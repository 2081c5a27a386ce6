'use strict';
// `velmor ls` against `git ls-files -co --exclude-standard` on the same tree,
// byte for byte: each line, with git's default quoting and with -z. Git
// prints its untracked files first and its tracked ones after them; velmor
// prints one list in byte order, so git's lines are compared in that order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { isolatedEnv, makeRepo, gitEntries } = require('./scan-surface-fixtures');

const cli = path.join(__dirname, '..', 'bin', 'velmor.js');
const env = isolatedEnv();
const ls = (args, options = {}) => spawnSync(process.execPath, [cli, 'ls', ...args], { env, maxBuffer: 1 << 26, ...options });

// Names git quotes, one per way of quoting, and names it prints as they are.
const kNames = [
  'tab\there', 'quote"d', 'back\\slash', 'del\x7f', 'new\nline', 'cr\rhere', 'ctl\x01', 'bell\x07', 'bs\x08', 'vt\x0b', 'ff\x0c',
  'caf\u00e9', 'sp ace', '#hash', '!bang', 'colon:name', 'trailing ',
];

function trickyRepo() {
  const files = {
    '.gitignore': '*.log\nbuild/\n!keep.log\n',
    'src/.gitignore': '/local.txt\ngen/\n',
    'src/index.js': 'i', 'src/local.txt': 'ignored by an anchored rule', 'src/deep/local.txt': 'listed: the rule is anchored',
    'src/gen/out.js': 'ignored', 'keep.log': 'brought back', 'debug.log': 'ignored', 'build/x.js': 'ignored',
    'tracked.js': 't', 'gone.js': 'deleted from the work tree', 'fresh.js': 'untracked',
  };
  for (const name of kNames) files[`names/${name}`] = name;
  const dir = makeRepo(env, {
    files,
    raw: [[Buffer.from([0x6e, 0x61, 0x6d, 0x65, 0x73, 0x2f, 0x62, 0x61, 0x64, 0xff, 0xfe]), 'not UTF-8']],
    untracked: ['fresh.js', 'names/caf\u00e9', 'names/tab\there'],
    forced: ['build/forced.js'],
    deleted: ['gone.js'],
  });
  fs.symlinkSync('nowhere', path.join(dir, 'dangling'));
  fs.mkdirSync(path.join(dir, 'vendor', 'nested'), { recursive: true });
  execFileSync('git', ['init', '-q'], { cwd: path.join(dir, 'vendor', 'nested'), env });
  fs.writeFileSync(path.join(dir, 'vendor', 'nested', 'inner.js'), 'not listed');
  return dir;
}

/** Lines of velmor's output (Buffers, without terminators). */
function entriesOf(stdout, sep) {
  const out = [];
  for (let at = 0; at < stdout.length;) {
    const end = stdout.indexOf(sep, at);
    assert.ok(end >= 0, 'every entry ends with its terminator');
    out.push(stdout.subarray(at, end));
    at = end + 1;
  }
  return out;
}

test('velmor ls prints git\'s lines, quoted as git quotes them and with -z, at the top and in subdirectories', () => {
  const dir = trickyRepo();
  for (const sub of ['', 'src', 'names', 'build']) {
    const cwd = path.join(dir, sub);
    for (const z of [false, true]) {
      const want = gitEntries(cwd, env, { z });
      // Through the DIR argument and from the working directory alike.
      for (const run of [ls(z ? ['-z', cwd] : [cwd]), ls(z ? ['-z'] : [], { cwd })]) {
        assert.equal(run.status, 0, run.stderr.toString());
        const got = entriesOf(run.stdout, z ? 0 : 0x0a);
        assert.deepEqual(got.map(String), want.map(String), `${sub || '.'} ${z ? '-z' : 'quoted'}`);
        assert.ok(Buffer.concat(got).equals(Buffer.concat(want)), 'the same bytes');
      }
    }
  }
  // The cases the listing must show: quoting, the deleted file left out, the
  // nested repository as a line of its own.
  const quoted = ls([dir]).stdout.toString('latin1').split('\n');
  for (const line of ['"names/tab\\there"', '"names/new\\nline"', '"names/bad\\377\\376"', '"names/caf\\303\\251"', 'vendor/nested/', 'build/forced.js', 'dangling']) {
    assert.ok(quoted.includes(line), line);
  }
  assert.ok(!quoted.includes('gone.js'));
});

test('velmor ls outside a repository: the .gitignore files under DIR apply', () => {
  const { tempDir, writeTree } = require('./helpers');
  const dir = writeTree(tempDir('velmor-ls-plain-'), { '.gitignore': 'out/\n', 'a.js': 'a', 'out/b.js': 'b', 'sub/c.js': 'c' });
  const run = ls(['-z', dir]);
  assert.equal(run.status, 0, run.stderr.toString());
  // What git would list if DIR were the top of a new repository.
  const copy = path.join(tempDir('velmor-ls-copy-'), 'repo');
  fs.cpSync(dir, copy, { recursive: true });
  execFileSync('git', ['init', '-q'], { cwd: copy, env });
  assert.deepEqual(entriesOf(run.stdout, 0).map(String), gitEntries(copy, env).map(String));
});

test('velmor ls usage: options, --, and errors', () => {
  const dir = makeRepo(env, { files: { '-z': 'a file named like an option', 'a.js': 'a' } });
  const table = [
    // [args, exit code, stdout pattern, stderr pattern]
    [['--help'], 0, /^usage: velmor ls/, /^$/],
    [['-x'], 2, /^$/, /unknown option '-x'/],
    [[dir, dir], 2, /^$/, /at most one DIR/],
    [[path.join(dir, 'missing')], 1, /^$/, /^velmor ls: .*missing/],
    [['--', '-z'], 1, /^$/, /velmor ls: /],
    [['-z', '--', dir], 0, /^-z\0a\.js\0$/, /^$/],
  ];
  for (const [args, code, stdout, stderr] of table) {
    const run = ls(args, { cwd: dir });
    assert.equal(run.status, code, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stdout.toString(), stdout, args.join(' '));
    assert.match(run.stderr.toString(), stderr, args.join(' '));
  }
  // `velmor help` lists the command.
  assert.match(spawnSync(process.execPath, [cli, '--help'], { encoding: 'utf8' }).stdout, /^ {2}ls {2,}list a directory's files as git lists them/m);
});

'use strict';
// `velmor ls` against `git ls-files -co --exclude-standard` on the same tree,
// byte for byte: the whole output, with git's quoting and with -z, in git's
// order (untracked first, then tracked). velmor lists the files present, so
// a tracked file deleted from the work tree is git's one line more.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { isolatedEnv, makeRepo, gitEntries } = require('./scan-surface-fixtures');
const { writeTree } = require('./helpers');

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

const git = (cwd, ...args) => execFileSync('git', args, { cwd, env, maxBuffer: 1 << 26, stdio: ['ignore', 'pipe', 'pipe'] });

/** A repository of its own at `dir` (made if missing) with one commit. */
function innerRepo(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  git(dir, 'init', '-q');
  writeTree(dir, files);
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'inner');
  return git(dir, 'rev-parse', 'HEAD').toString().trim();
}

// Trees where git's order and forms differ from one sorted list: names
// tracked and untracked interleaved, tracked files an ignore rule matches,
// submodules (checked out, and an empty directory) beside untracked nested
// repositories, names git quotes, and core.quotePath turned off. `absent`
// holds the lines git prints for tracked files deleted from the work tree,
// which velmor leaves out.
const kTrees = [
  {
    name: 'interleaved, ignored but tracked',
    dirs: ['', 'src', 'src/b'],
    make() {
      return makeRepo(env, {
        files: {
          '.gitignore': '*.tmp\nout/\n', a: 'u', b: 't', c: 'u', 'd.tmp': 't', 'e.tmp': 'ignored', f: 't',
          'src/a.js': 't', 'src/a.ts': 'u', 'src/b/x': 'u', 'src/b/y': 't', 'src/b-c': 'u', 'src/b.c': 't', 'src/c/z': 'u',
          'out/keep': 't', 'out/drop': 'ignored',
        },
        untracked: ['a', 'c', 'src/a.ts', 'src/b/x', 'src/b-c', 'src/c/z'],
        forced: ['d.tmp', 'out/keep'],
      });
    },
  },
  {
    name: 'submodules and nested repositories',
    dirs: ['', 'lib'],
    make() {
      const dir = makeRepo(env, { files: { 'a.js': 'a', 'lib/m.js': 'm', 'z.js': 'z' } });
      innerRepo(path.join(dir, 'sub'), { 'in.js': 'in' });
      const head = innerRepo(path.join(dir, 'lib', 'sub2'), { 'in.js': 'in' });
      git(dir, 'add', 'sub', 'lib/sub2');
      // A submodule that is not checked out: an empty directory.
      git(dir, 'update-index', '--add', '--cacheinfo', `160000,${head},empty`);
      fs.mkdirSync(path.join(dir, 'empty'));
      git(dir, 'commit', '-q', '-m', 'submodules');
      innerRepo(path.join(dir, 'nested'), { 'n.js': 'n' });
      innerRepo(path.join(dir, 'lib', 'nested.d'), { 'n.js': 'n' });
      writeTree(dir, { 'nested.js': 'untracked', 'sub.js': 'untracked', 'lib/sub2-x': 'untracked' });
      return dir;
    },
  },
  {
    // git prints a path in conflict once per stage it has in the index.
    name: 'paths in conflict',
    dirs: ['', 'd'],
    make() {
      const dir = makeRepo(env, { files: { 'a.txt': 'a', 'd/e.txt': 'e', 'z.txt': 'z' } });
      const blob = (text) => execFileSync('git', ['hash-object', '-w', '--stdin'], { cwd: dir, env, input: text }).toString().trim();
      const [one, two, three] = ['base', 'ours', 'theirs'].map(blob);
      const info = `100644 ${one} 1\td/both.txt\n100644 ${two} 2\td/both.txt\n100644 ${three} 3\td/both.txt\n` +
        `100644 ${two} 2\tadded.txt\n100644 ${three} 3\tadded.txt\n`;
      execFileSync('git', ['update-index', '--index-info'], { cwd: dir, env, input: info });
      writeTree(dir, { 'added.txt': 'conflict', 'd/both.txt': 'conflict', 'b.txt': 'untracked' });
      return dir;
    },
  },
  { name: 'names git quotes, and a deleted tracked file', dirs: ['', 'src', 'names', 'build'], absent: ['gone.js'], make: trickyRepo },
  {
    name: 'core.quotePath off',
    dirs: ['', 'names'],
    absent: ['gone.js'],
    make() {
      const dir = trickyRepo();
      git(dir, 'config', 'core.quotePath', 'false');
      return dir;
    },
  },
];

test("velmor ls prints byte for byte what git prints, in git's order and forms, with and without -z", () => {
  for (const tree of kTrees) {
    const dir = tree.make();
    for (const sub of tree.dirs) {
      const cwd = path.join(dir, sub);
      for (const z of [false, true]) {
        const out = git(cwd, 'ls-files', '-co', '--exclude-standard', ...(z ? ['-z'] : []));
        const sep = z ? 0 : 0x0a;
        const absent = (tree.absent || []).map((p) => path.relative(sub, p)).filter((p) => !p.startsWith('..'));
        const lines = entriesOf(out, sep).filter((line) => !absent.includes(line.toString()));
        const want = Buffer.concat(lines.flatMap((line) => [line, Buffer.from([sep])]));
        assert.ok(absent.length === 0 || want.length < out.length, 'the deleted file is one of git\'s lines');
        // Through the DIR argument and from the working directory alike.
        for (const run of [ls(z ? ['-z', cwd] : [cwd]), ls(z ? ['-z'] : [], { cwd })]) {
          const label = `${tree.name}: ${sub || '.'} ${z ? '-z' : 'quoted'}`;
          assert.equal(run.status, 0, `${label}: ${run.stderr}`);
          assert.equal(run.stdout.toString('latin1'), want.toString('latin1'), label);
          assert.ok(run.stdout.equals(want), `${label}: the same bytes`);
        }
      }
    }
  }
});

test('velmor ls: the forms of the lines that matter', () => {
  const dir = trickyRepo();
  const quoted = ls([dir]).stdout.toString('latin1').split('\n');
  for (const line of ['"names/tab\\there"', '"names/new\\nline"', '"names/bad\\377\\376"', '"names/caf\\303\\251"', 'vendor/nested/', 'build/forced.js', 'dangling']) {
    assert.ok(quoted.includes(line), line);
  }
  assert.ok(!quoted.includes('gone.js'), 'a deleted tracked file is not listed');
  // Untracked first: the untracked fresh.js comes before the tracked .gitignore.
  assert.ok(quoted.indexOf('fresh.js') < quoted.indexOf('.gitignore'));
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

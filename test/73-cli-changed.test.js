'use strict';
// `velmor changed` on a small git repository and on a plain folder: what it
// prints in each form, what it records, and its exit codes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');

const { tempDir, writeTree } = require('./helpers');

const command = path.join(__dirname, '..', 'bin', 'commands', 'changed.js');

/** Runs `velmor changed ARGS` in `cwd`; returns { code, out, err }. */
function changed(cwd, args, input) {
  const script = `require(${JSON.stringify(command)}).run(process.argv.slice(1)).then((c) => { process.exitCode = c; })`;
  const r = spawnSync(process.execPath, ['-e', script, '--', ...args], { cwd, input, encoding: 'utf8' });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

function gitRepo() {
  const dir = tempDir('velmor-changed-git-');
  writeTree(dir, { 'package.json': '{}', '.gitignore': 'ignored.txt\nnode_modules/\n', 'src/a.js': 'a', 'src/b.js': 'b', 'ignored.txt': 'x' });
  const git = (...args) => execFileSync('git', args, { cwd: dir, stdio: 'pipe' });
  git('init', '-q');
  git('add', '.gitignore', 'package.json', 'src/a.js');
  git('-c', 'user.email=t@example.com', '-c', 'user.name=t', 'commit', '-qm', 'init');
  return dir;
}

test('in a git work tree: tracked and untracked files, not ignored ones, in git status form', () => {
  const dir = gitRepo();
  const first = changed(dir, []);
  assert.deepEqual(first, { code: 0, out: 'A .gitignore\nA package.json\nA src/a.js\nA src/b.js\n', err: '' });
  assert.ok(fs.existsSync(path.join(dir, 'node_modules', '.cache', 'velmor', 'changed')));
  assert.deepEqual(changed(dir, ['--exit-code']), { code: 0, out: '', err: '' });

  fs.writeFileSync(path.join(dir, 'src/a.js'), 'A');
  fs.unlinkSync(path.join(dir, 'src/b.js'));
  fs.writeFileSync(path.join(dir, 'src/c.js'), 'c');
  fs.writeFileSync(path.join(dir, 'ignored.txt'), 'changed, but ignored');
  const rows = [
    { args: ['--no-update'], out: 'M src/a.js\nD src/b.js\nA src/c.js\n', code: 0 },
    { args: ['--json', '--no-update'], out: JSON.stringify({ added: ['src/c.js'], modified: ['src/a.js'], removed: ['src/b.js'] }) + '\n', code: 0 },
    { args: ['-z', '--no-update', '--exit-code'], out: 'M src/a.js\0D src/b.js\0A src/c.js\0', code: 1 },
    // The previous runs looked without recording: this one still sees it all, and records it.
    { args: ['--exit-code'], out: 'M src/a.js\nD src/b.js\nA src/c.js\n', code: 1 },
    { args: ['--exit-code'], out: '', code: 0 },
  ];
  for (const row of rows) {
    const r = changed(dir, row.args);
    assert.deepEqual({ code: r.code, out: r.out }, { code: row.code, out: row.out }, row.args.join(' '));
  }
});

test('outside git: a walk that skips .git and node_modules, paths given as arguments or on stdin, --cache', () => {
  const dir = tempDir('velmor-changed-walk-');
  writeTree(dir, { 'a.txt': 'a', 'sub/b.txt': 'b', 'node_modules/m/index.js': 'm', 'line\nbreak.txt': 'q' });
  fs.mkdirSync(path.join(dir, '.git'));
  fs.writeFileSync(path.join(dir, '.git', 'HEAD'), 'not a repository');
  // A link to a file counts as that file; links to folders and dangling ones are left out.
  fs.symlinkSync('a.txt', path.join(dir, 'link.txt'));
  fs.symlinkSync('sub', path.join(dir, 'dirlink'));
  fs.symlinkSync('nowhere', path.join(dir, 'dangling'));
  const cache = path.join(dir, 'state', 'cache');
  const r = changed(dir, ['--cache', cache]);
  assert.deepEqual(r, { code: 0, out: 'A a.txt\nA "line\\nbreak.txt"\nA link.txt\nA sub/b.txt\n', err: '' });

  fs.writeFileSync(path.join(dir, 'sub/b.txt'), 'B');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'A');
  // Only the listed paths are looked at; a.txt's change stays unreported and unrecorded.
  assert.equal(changed(dir, ['--cache', cache, 'sub']).out, 'D a.txt\nD "line\\nbreak.txt"\nD link.txt\nM sub/b.txt\n');
  assert.equal(changed(dir, ['--cache', cache, '-'], 'a.txt\nsub/b.txt\n').out, 'A a.txt\n');
  assert.equal(changed(dir, ['--cache', cache, '--root', 'sub', '-'], 'sub/b.txt\0').out, 'D a.txt\nA b.txt\nD sub/b.txt\n');
});

test('usage errors and failures exit with 2 and say why', () => {
  const dir = tempDir('velmor-changed-err-');
  const rows = [
    [['--bogus'], /unknown option --bogus/],
    [['--cache', 'x', '--name', 'y'], /--cache or --name/],
    [['--json', '-z'], /--json or -z/],
    [['--lock-timeout', 'soon'], /--lock-timeout/],
    [['--name', '../x'], /--name must be a file name/],
    [['missing-dir'], /ENOENT/],
  ];
  for (const [args, message] of rows) {
    const r = changed(dir, args);
    assert.equal(r.code, 2, args.join(' '));
    assert.match(r.err, message);
    assert.equal(r.out, '');
  }
});

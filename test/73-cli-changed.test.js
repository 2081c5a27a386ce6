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

test('in a git work tree the list needs no git: the same files with git off the PATH, in a linked worktree too', () => {
  const dir = gitRepo();
  execFileSync('git', ['-c', 'user.email=t@example.com', '-c', 'user.name=t', 'worktree', 'add', '-q', path.join(dir, 'linked')], { cwd: dir, stdio: 'pipe' });
  // A folder that holds only node, so that nothing named git can be started.
  const bin = tempDir('velmor-changed-nogit-');
  fs.symlinkSync(process.execPath, path.join(bin, 'node'));
  const script = `require(${JSON.stringify(command)}).run(process.argv.slice(1)).then((c) => { process.exitCode = c; })`;
  const run = (cwd) => spawnSync(path.join(bin, 'node'), ['-e', script, '--', '--no-update'], { cwd, encoding: 'utf8', env: { ...process.env, PATH: bin } });
  const top = run(dir);
  assert.equal(top.status, 0, top.stderr);
  // linked/ is the worktree's own repository: not a file of this one.
  assert.equal(top.stdout, 'A .gitignore\nA package.json\nA src/a.js\nA src/b.js\n');
  const linked = run(path.join(dir, 'linked'));
  assert.equal(linked.status, 0, linked.stderr);
  assert.equal(linked.stdout, 'A .gitignore\nA package.json\nA src/a.js\n');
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
    [['--bogus'], /unknown option '--bogus'/],
    [['--json', '--bogus', 'a'], /unknown option '--bogus'/],
    [['--cache', 'x', '--name', 'y'], /--cache or --name/],
    [['--json', '-z'], /--json or -z/],
    [['--lock-timeout', 'soon'], /--lock-timeout/],
    [['--name', '../x'], /--name must be a file name/],
    [['--cache', '.'], /EISDIR/],
  ];
  for (const [args, message] of rows) {
    const r = changed(dir, args);
    assert.equal(r.code, 2, args.join(' '));
    assert.match(r.err, message);
    assert.equal(r.out, '');
  }
});

const cli = path.join(__dirname, '..', 'bin', 'velmor.js');

/**
 * Runs `velmor changed` through bin/velmor.js in `cwd` with arguments that
 * may hold any bytes (Buffers), passed by the shell as they are: Node's own
 * spawn takes only strings. Returns { code, out (a Buffer), err }.
 */
function changedBytes(cwd, args) {
  const quoted = args.map((a) => `"$(printf '${[...Buffer.from(a)].map((b) => `\\${b.toString(8).padStart(3, '0')}`).join('')}')"`);
  const r = spawnSync('bash', ['-c', `exec "${process.execPath}" "${cli}" changed ${quoted.join(' ')}`], { cwd });
  return { code: r.status, out: r.stdout, err: r.stderr.toString() };
}

/** The NUL-ended "X path" rows of a -z run, each as a Buffer. */
const zRows = (out) => {
  const rows = [];
  for (let at = 0; at < out.length;) {
    const end = out.indexOf(0, at);
    rows.push(out.subarray(at, end));
    at = end + 1;
  }
  return rows;
};
const bytes = (text) => Buffer.from(text, 'latin1');
const kLatin = bytes('lat\xe9.txt');
const kNames = [kLatin, bytes('\xff\xfe'), bytes('a\\b.js'), bytes('c:foo'), bytes('dir/\xe9t\xe9/x')];

function writeNamed(dir, names) {
  for (const name of names) {
    const full = Buffer.concat([Buffer.from(`${dir}/`), name]);
    fs.mkdirSync(Buffer.from(path.dirname(full.toString('latin1')), 'latin1'), { recursive: true });
    fs.writeFileSync(full, name);
  }
}

test('names that are not UTF-8, with backslashes or a colon: edits are reported as git status sees them', () => {
  const dir = gitRepo();
  writeNamed(dir, kNames);
  const git = (...args) => execFileSync('git', args, { cwd: dir });
  git('add', '-A');
  git('-c', 'user.email=t@example.com', '-c', 'user.name=t', 'commit', '-qm', 'names');
  assert.equal(changedBytes(dir, []).code, 0);
  assert.deepEqual(changedBytes(dir, ['--exit-code']), { code: 0, out: Buffer.alloc(0), err: '' });

  fs.appendFileSync(Buffer.concat([Buffer.from(`${dir}/`), kLatin]), 'edited');
  fs.unlinkSync(Buffer.concat([Buffer.from(`${dir}/`), bytes('a\\b.js')]));
  writeNamed(dir, [bytes('new\xff'), bytes('c:new')]);
  // git's answer, in the same form: ' M' modified, ' D' removed, '??' untracked.
  const kinds = { ' M': 'M', ' D': 'D', '??': 'A' };
  const fromGit = zRows(git('status', '--porcelain', '-z', '--untracked-files=all'))
    .filter((row) => !row.subarray(3).toString('latin1').startsWith('node_modules/'))
    .map((row) => Buffer.concat([Buffer.from(`${kinds[row.subarray(0, 2).toString()]} `), row.subarray(3)]))
    .sort(Buffer.compare);
  assert.equal(fromGit.length, 4);
  const r = changedBytes(dir, ['-z', '--exit-code']);
  assert.equal(r.code, 1, r.err);
  assert.deepEqual(zRows(r.out).sort(Buffer.compare), fromGit);
  // Lines keep the bytes too; a backslash is quoted as before.
  fs.appendFileSync(Buffer.concat([Buffer.from(`${dir}/`), kLatin]), 'again');
  assert.deepEqual(changedBytes(dir, []).out, Buffer.concat([bytes('M lat\xe9.txt\n')]));
});

test('outside git, names that are not UTF-8 are walked, given as arguments and on stdin', () => {
  const dir = tempDir('velmor-changed-bytes-');
  writeNamed(dir, kNames);
  const cache = path.join(dir, 'state', 'cache');
  const first = changedBytes(dir, ['--cache', cache, '-z']);
  assert.equal(first.code, 0, first.err);
  assert.deepEqual(zRows(first.out), kNames.map((n) => Buffer.concat([Buffer.from('A '), n])).sort(Buffer.compare));

  fs.appendFileSync(Buffer.concat([Buffer.from(`${dir}/`), kLatin]), 'edited');
  assert.deepEqual(changedBytes(dir, ['--cache', cache, '--no-update', '--exit-code']), { code: 1, out: bytes('M lat\xe9.txt\n'), err: '' });
  // The same file named on the command line and on stdin.
  const other = path.join(dir, 'state', 'other');
  assert.deepEqual(changedBytes(dir, ['--cache', other, kLatin]).out, bytes('A lat\xe9.txt\n'));
  const r = spawnSync(process.execPath, [cli, 'changed', '--cache', other, '--json', '-'], { cwd: dir, input: Buffer.concat([kLatin, Buffer.from('\n')]) });
  assert.deepEqual(r.stdout, bytes('{"added":[],"modified":[],"removed":[]}\n'));
});

test('a path argument that names nothing is a file that may have been removed; a nested repository is not a file', () => {
  const dir = gitRepo();
  writeTree(dir, { 'a.txt': 'a', 'b.txt': 'b', 'nested/inner.txt': 'i' });
  fs.symlinkSync('b.txt', path.join(dir, 'link'));
  execFileSync('git', ['init', '-q'], { cwd: path.join(dir, 'nested') });
  // git lists the untracked repository as "nested/": neither it nor its files are listed.
  assert.match(execFileSync('git', ['ls-files', '--others', '--exclude-standard'], { cwd: dir, encoding: 'utf8' }), /^nested\/$/m);
  const all = changed(dir, []);
  assert.equal(all.code, 0, all.err);
  assert.doesNotMatch(all.out, /nested/);

  const cache = path.join(dir, 'args-cache');
  const args = ['--cache', cache, 'a.txt', 'b.txt', 'link', 'never-was'];
  assert.deepEqual(changed(dir, args), { code: 0, out: 'A a.txt\nA b.txt\nA link\n', err: '' });
  fs.unlinkSync(path.join(dir, 'b.txt'));
  // b.txt is gone and link dangles: both are removed files, the same answer as for the list on stdin.
  const rows = 'D b.txt\nD link\n';
  assert.deepEqual(changed(dir, [...args, '--no-update']), { code: 0, out: rows, err: '' });
  assert.deepEqual(changed(dir, ['--cache', cache, '--no-update', '-'], 'a.txt\nb.txt\nlink\nnever-was\n'), { code: 0, out: rows, err: '' });
  assert.deepEqual(changed(dir, [...args, '--exit-code']), { code: 1, out: rows, err: '' });
  assert.deepEqual(changed(dir, [...args, '--exit-code']), { code: 0, out: '', err: '' });
});

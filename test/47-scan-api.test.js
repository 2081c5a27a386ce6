'use strict';
// The scan's options, results and errors, for both forms: argument checks,
// digests against xxhsum, ignore: 'none', exclude and include, symbolic
// links, names that are not plain text, the index (worktrees, a damaged or
// split index), and a root outside any repository.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { expectFailures } = require('./helpers');
const { haveGit, git, buildRepo, assertLikeGit, forms, gitAnswer } = require('./scan-fixtures');
const { scan, scanSync } = require('../lib/scan');

const noGit = !haveGit && 'git is not installed';
const haveXxhsum = spawnSync('xxhsum', ['--version']).status === 0;

/** xxhsum -H2 of bytes, as hex. */
function xxhsum(bytes) {
  const r = spawnSync('xxhsum', ['-H2', '-'], { input: bytes });
  return r.stdout.toString().split(/\s+/)[0];
}

test('argument errors name the function, the argument and what was received', async () => {
  const dir = buildRepo({ tree: { a: '' }, init: false });
  const file = path.join(dir, 'a');
  for (const [name, run] of forms) {
    const call = (...args) => () => run(...args);
    const cases = [
      [call(42), 'ERR_INVALID_ARG_TYPE', /^scan(Sync)?: The "root" argument must be of type string or an instance of URL\. Received type number/],
      [call(''), 'ERR_INVALID_ARG_VALUE', /"?root'? must be a non-empty path/],
      [call(dir, 'x'), 'ERR_INVALID_ARG_TYPE', /"options" argument must be of type object/],
      [call(dir, { ignore: 'all' }), 'ERR_INVALID_ARG_VALUE', /'options.ignore' must be 'git' or 'none'\. Received type string \('all'\)/],
      [call(dir, { ignore: true }), 'ERR_INVALID_ARG_TYPE', /"options.ignore" argument must be of type string/],
      [call(dir, { exclude: '*.js' }), 'ERR_INVALID_ARG_TYPE', /"options.exclude" argument must be an instance of Array/],
      [call(dir, { include: ['a', 1] }), 'ERR_INVALID_ARG_TYPE', /"options.include\[1\]" argument must be of type string/],
      [call(dir, { exclude: ['a\nb'] }), 'ERR_INVALID_ARG_VALUE', /'options.exclude\[0\]' must be one pattern/],
      [call(dir, { tracked: 1 }), 'ERR_INVALID_ARG_TYPE', /"options.tracked" argument must be of type boolean/],
      [call(dir, { followSymlinks: 'yes' }), 'ERR_INVALID_ARG_TYPE', /"options.followSymlinks"/],
      [call(dir, { hash: null }), 'ERR_INVALID_ARG_TYPE', /"options.hash" argument must be of type boolean/],
      [call(dir, { encoding: 'hex' }), 'ERR_INVALID_ARG_VALUE', /'options.encoding' must be 'utf8' or 'buffer'/],
      [call(dir, { signal: {} }), 'ERR_INVALID_ARG_TYPE', /"options.signal" argument must be an instance of AbortSignal/],
      [call(path.join(dir, 'missing')), 'ENOENT', /^scan(Sync)?: cannot read the directory '.*missing' \(ENOENT\)$/],
      [call(file), 'ENOTDIR', /cannot read the directory '.*\/a' \(ENOTDIR\)$/],
    ];
    const errors = await expectFailures(cases);
    assert.ok(errors[0].message.startsWith(name === 'scan' ? 'scan: ' : 'scanSync: '));
    assert.ok(errors[0] instanceof TypeError && errors[3] instanceof TypeError);
    const missing = errors[cases.length - 2];
    assert.equal(missing.errno, -2);
    assert.equal(missing.path, path.join(dir, 'missing'));
    assert.equal(missing.syscall, 'open');
  }
});

test('hash: one digest per file, as xxhsum gives it; a link hashed as its text', { skip: noGit || (!haveXxhsum && 'xxhsum is not installed') }, async () => {
  const big = Buffer.alloc(300000);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7919) >>> 3;
  const work = buildRepo({
    tree: { 'a.txt': 'alpha\n', 'empty': '', 'big.bin': big, 'sub/link': { link: '../a.txt' }, 'dangling': { link: 'nowhere' },
      '.gitignore': 'ignored.txt\n', 'ignored.txt': 'tracked anyway\n' },
    track: ['ignored.txt'],
  });
  for (const [name, run] of forms) {
    const result = await run(work, { hash: true });
    assert.deepEqual(result.files, ['.gitignore', 'a.txt', 'big.bin', 'dangling', 'empty', 'ignored.txt', 'sub/link'], name);
    assert.equal(result.digests.length, 16 * result.files.length);
    result.files.forEach((f, i) => {
      const full = path.join(work, f);
      const bytes = fs.lstatSync(full).isSymbolicLink() ? Buffer.from(fs.readlinkSync(full)) : fs.readFileSync(full);
      assert.equal(result.digests.subarray(16 * i, 16 * i + 16).toString('hex'), xxhsum(bytes), `${name} ${f}`);
    });
    // Followed, a link to a file is hashed as that file's bytes.
    const followed = await run(work, { hash: true, followSymlinks: true });
    const at = followed.files.indexOf('sub/link');
    assert.equal(followed.digests.subarray(16 * at, 16 * at + 16).toString('hex'), xxhsum(Buffer.from('alpha\n')));
    assert.equal((await run(work)).digests, null);
  }
});

test('ignore: none lists every file but .git, and still does not enter nested repositories', { skip: noGit }, async () => {
  const work = buildRepo({ tree: { '.gitignore': '*\n', 'a.js': '', 'dist/b.js': '', 'inner/x': '' } });
  git(path.join(work, 'inner'), ['init', '-q']);
  for (const [name, run] of forms) {
    const result = await run(work, { ignore: 'none' });
    assert.deepEqual(result.files, ['.gitignore', 'a.js', 'dist/b.js'], name);
    assert.deepEqual(result.nested, ['inner'], name);
    assert.deepEqual((await run(work)).files, [], `${name}: '*' ignores all`);
  }
});

test('exclude and include apply after the ignore rules, over paths relative to the root', { skip: noGit }, async () => {
  const work = buildRepo({
    tree: { '.gitignore': '*.log\n', 'src/a.js': '', 'src/a.test.js': '', 'src/b.log': '', 'src/deep/c.js': '', 'docs/r.md': '', 'top.js': '', 'x.log': '' },
    track: ['x.log'],
  });
  const rows = [
    [{}, ['.gitignore', 'docs/r.md', 'src/a.js', 'src/a.test.js', 'src/deep/c.js', 'top.js', 'x.log']],
    [{ exclude: ['*.test.js', 'docs/'] }, ['.gitignore', 'src/a.js', 'src/deep/c.js', 'top.js', 'x.log']],
    // A folder pattern prunes the folder; a rooted one is anchored at the scan's root.
    [{ exclude: ['/src/deep', '/top.js'] }, ['.gitignore', 'docs/r.md', 'src/a.js', 'src/a.test.js', 'x.log']],
    [{ include: ['*.js'] }, ['src/a.js', 'src/a.test.js', 'src/deep/c.js', 'top.js']],
    [{ include: ['src/'] }, ['src/a.js', 'src/a.test.js', 'src/deep/c.js']],
    [{ include: ['*.js', '!*.test.js'] }, ['src/a.js', 'src/deep/c.js', 'top.js']],
    // include never brings an ignored file back; a tracked one is not ignored.
    [{ include: ['*.log'] }, ['x.log']],
    [{ include: ['*.js'], exclude: ['src/deep/'] }, ['src/a.js', 'src/a.test.js', 'top.js']],
    [{ tracked: false, include: ['*.log'] }, []],
  ];
  for (const [name, run] of forms) {
    for (const [options, expected] of rows) assert.deepEqual((await run(work, options)).files, expected, `${name} ${JSON.stringify(options)}`);
    // From a folder below the root, the patterns are relative to that folder.
    assert.deepEqual((await run(path.join(work, 'src'), { exclude: ['/deep/'] })).files, ['a.js', 'a.test.js'], name);
  }
});

test('symbolic links are entries; followed, a link to a folder is entered and a loop ends', { skip: noGit }, async () => {
  const work = buildRepo({ tree: { 'real/f.txt': '', 'to-real': { link: 'real' }, 'real/up': { link: '..' }, 'to-file': { link: 'real/f.txt' } } });
  await assertLikeGit(work);
  for (const [name, run] of forms) {
    const result = await run(work, { followSymlinks: true });
    // real/up leads back to the root, which is being read already.
    assert.deepEqual(result.files, ['real/f.txt', 'to-file', 'to-real/f.txt'], name);
    assert.deepEqual(result.failures, [], name);
  }
});

test('names with newlines, backslashes, colons, quotes and bytes that are not UTF-8, as git lists them', { skip: noGit }, async () => {
  // Folders beside files whose names sort before and after '/': the order
  // is bytewise over whole paths, not by name.
  const order = { 'd/f': '', 'd-': '', 'd-x/g': '', 'd.': '', 'd.y/z/h': '', 'd e/i': '', 'd0': '', 'd\u00e9/j': '' };
  const work = buildRepo({ tree: { 'line\nbreak': '', 'back\\slash': '', 'c:olon': '', 'q"uote': '', 'dir\ntwo/x': '', '.gitignore': 'ig*\n', ...order } });
  const raw = Buffer.concat([Buffer.from(work + '/'), Buffer.from([0x66, 0xff, 0xfe, 0x2e, 0x6a, 0x73])]);
  fs.writeFileSync(raw, '');
  fs.mkdirSync(Buffer.concat([Buffer.from(work + '/'), Buffer.from([0xc3, 0x28])]));
  fs.writeFileSync(Buffer.concat([Buffer.from(work + '/'), Buffer.from([0xc3, 0x28, 0x2f, 0x69, 0x67, 0x80])]), '');
  fs.writeFileSync(Buffer.concat([Buffer.from(work + '/'), Buffer.from([0xc3, 0x28, 0x2f, 0x6f, 0x6b, 0x80])]), '');
  await assertLikeGit(work);
  for (const [name, run] of forms) {
    const asText = await run(work);
    const asBuffers = await run(work, { encoding: 'buffer' });
    assert.equal(asText.files.length, asBuffers.files.length, name);
    assert.ok(asBuffers.files.every((b) => Buffer.isBuffer(b)));
    assert.deepEqual(asText.files, asBuffers.files.map((b) => b.toString()), name);
    assert.ok(asText.files.includes('line\nbreak') && asText.files.includes('dir\ntwo/x'));
    assert.deepEqual(asBuffers.files, [...asBuffers.files].sort(Buffer.compare), name);
  }
});

test('a linked worktree is scanned with its own index and the common rules', { skip: noGit }, async () => {
  const work = buildRepo({ tree: { 'a.txt': '', '.gitignore': 'b*\n', 'keep.b': '' }, track: ['a.txt', '.gitignore', 'keep.b'], info: 'c*\n' });
  git(work, ['commit', '-qm', 'one']);
  const linked = path.join(path.dirname(work), `${path.basename(work)}-linked`);
  git(work, ['worktree', 'add', '-q', linked]);
  fs.writeFileSync(path.join(linked, 'b.new'), '');
  fs.writeFileSync(path.join(linked, 'c.new'), '');
  fs.writeFileSync(path.join(linked, 'd.new'), '');
  await assertLikeGit(linked);
  assert.deepEqual(scanSync(linked).files, ['.gitignore', 'a.txt', 'd.new', 'keep.b']);
  fs.rmSync(linked, { recursive: true, force: true });
});

test('an index that cannot be read is an error naming it, never another list', { skip: noGit }, async () => {
  const work = buildRepo({ tree: { 'a.txt': 'a', 'b.txt': 'b' }, track: ['a.txt'] });
  const index = path.join(work, '.git/index');
  const good = fs.readFileSync(index);
  const damaged = Buffer.from(good);
  damaged[damaged.length - 30] ^= 0xff;
  const split = buildRepo({ tree: { 'a.txt': '' }, track: ['a.txt'] });
  git(split, ['update-index', '--split-index']);
  for (const [name, run] of forms) {
    fs.writeFileSync(index, damaged);
    for (const dir of [work, split]) {
      await assert.rejects(() => run(dir), (err) => {
        assert.equal(err.code, 'ERR_VELMOR_SCAN_INDEX', name);
        assert.equal(err.path, path.join(dir, '.git/index'));
        assert.match(err.message, new RegExp(`^${name}: cannot read the git index '.*\\.git/index': .+`));
        return true;
      });
      // Without tracked files the index is not needed.
      assert.ok((await run(dir, { tracked: false })).files.includes('a.txt'));
    }
    // An index that is not a file to read: its errno is kept.
    fs.rmSync(index);
    fs.mkdirSync(index);
    await assert.rejects(() => run(work), { code: 'ERR_VELMOR_SCAN_INDEX', errno: -21, path: index });
    fs.rmdirSync(index);
    fs.writeFileSync(index, good);
    assert.deepEqual((await run(work)).files, ['a.txt', 'b.txt']);
    // No index at all: nothing is tracked yet.
    fs.rmSync(index);
    assert.deepEqual((await run(work)).files, ['a.txt', 'b.txt']);
  }
});

test('outside a repository the root is taken as the top of a new one', { skip: noGit }, async () => {
  const tree = { '.gitignore': '/build\n*.tmp\n', 'build/x': '', 'src/build/y': '', 'src/.gitignore': '!keep.tmp\n', 'src/keep.tmp': '', 'z.tmp': '' };
  const bare = buildRepo({ tree, init: false });
  const results = [];
  for (const [, run] of forms) results.push((await run(bare)).files);
  git(bare, ['init', '-q']);
  const expected = gitAnswer(bare).files.map((b) => b.toString());
  for (const files of results) assert.deepEqual(files, expected);
});

test('submodules and nested repositories are reported, not entered', { skip: noGit }, async () => {
  const work = buildRepo({
    tree: { 'top.txt': '', 'mods/one/a': '', 'mods/two/b': '', 'gone/c': '', 'inner/d': '', 'sub/dir/e': '', '.gitignore': 'ignored-repo/\n', 'ignored-repo/f': '' },
    submodules: ['mods/one', 'mods/two', 'gone'],
  });
  for (const dir of ['inner', 'ignored-repo']) git(path.join(work, dir), ['init', '-q']);
  // A submodule without its .git (as after a failed checkout), with a stray
  // file, and a submodule whose folder is gone.
  fs.rmSync(path.join(work, 'mods/two/.git'), { recursive: true });
  fs.writeFileSync(path.join(work, 'mods/two/stray'), '');
  fs.rmSync(path.join(work, 'gone'), { recursive: true });
  await assertLikeGit(work);
  await assertLikeGit(path.join(work, 'mods'));
  for (const [name, run] of forms) {
    const result = await run(work, { hash: true });
    assert.deepEqual(result.nested, ['inner', 'mods/one', 'mods/two'], name);
    assert.deepEqual(result.files, ['.gitignore', 'sub/dir/e', 'top.txt'], name);
    assert.equal(result.digests.length, 16 * 3);
  }
});

test('the user\'s excludes file and core.ignoreCase, from the same settings git reads', { skip: noGit }, async () => {
  const { home } = require('./scan-fixtures');
  const tree = { 'a.log': '', 'B.LOG': '', 'keep/c.tmp': '', 'd.tmp': '', 'Build/e': '', 'f.bak': '' };
  const work = buildRepo({ tree, info: 'build/\n' });
  const xdg = path.join(home, '.config/git');
  const rows = [
    // The default excludes file, $HOME/.config/git/ignore.
    () => { fs.mkdirSync(xdg, { recursive: true }); fs.writeFileSync(path.join(xdg, 'ignore'), '*.tmp\n!keep/*.tmp\n'); },
    // core.excludesFile in ~/.gitconfig, with "~/", replaces the default.
    () => fs.writeFileSync(path.join(home, '.gitconfig'), '[core]\n\texcludesFile = ~/my-excludes\n'),
    () => fs.writeFileSync(path.join(home, 'my-excludes'), '*.log\n'),
    // The repository's config wins over the user's.
    () => git(work, ['config', 'core.excludesFile', path.join(work, 'f.bak')]),
    () => fs.writeFileSync(path.join(work, 'f.bak'), '*.bak\n'),
    // Case-insensitive matching: *.log then takes B.LOG, build/ takes Build.
    () => git(work, ['config', 'core.ignoreCase', 'true']),
    () => git(work, ['config', '--unset', 'core.excludesFile']),
    // include.path, relative to the including file, applied where it stands.
    () => {
      fs.mkdirSync(path.join(home, 'conf'), { recursive: true });
      fs.writeFileSync(path.join(home, 'conf/more'), '[core]\n\texcludesFile = ~/conf/ex\n');
      fs.writeFileSync(path.join(home, 'conf/ex'), 'keep/\n');
      fs.appendFileSync(path.join(home, '.gitconfig'), '[include]\n\tpath = conf/more\n');
    },
  ];
  try {
    for (const [i, change] of rows.entries()) {
      change();
      await assertLikeGit(work, {}, `settings step ${i}`);
    }
    assert.deepEqual(scanSync(work).files, ['B.LOG', 'a.log', 'd.tmp', 'f.bak']);
  } finally {
    fs.rmSync(path.join(home, '.config'), { recursive: true, force: true });
    fs.rmSync(path.join(home, '.gitconfig'), { force: true });
    fs.rmSync(path.join(home, 'conf'), { recursive: true, force: true });
  }
});

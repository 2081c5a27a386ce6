'use strict';
// The project root search: git roots and super-roots, package files up to the
// git root, node_modules, the root lock file, and the errors of both forms.
// Walks end at the fixture's own folder (a stop path), except the one that
// checks the file-system root against what is really there.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { velmor } = require('./helpers');
const { makeTree, bothForms, haveStrace, tracedStatPaths } = require('./project-fixtures');

const KEYS = ['gitRoot', 'gitSuperRoot', 'nearestPackageJson', 'rootPackageJson', 'nearestTsconfigJson',
  'rootTsconfigJson', 'nearestNodeModules', 'rootNodeModules', 'rootLockfile'];

/** The full result expected: `partial` holds fixture-relative paths, the rest is null. */
function expected(root, partial) {
  const out = {};
  for (const key of KEYS) out[key] = partial[key] === undefined ? null : `${root}/${partial[key]}`;
  return out;
}

async function search(start, ...stops) {
  const { sync, promised } = await bothForms('findProjectRoot', start, ...stops);
  assert.deepStrictEqual(Object.keys(sync), KEYS);
  assert.deepStrictEqual(Object.keys(promised), KEYS);
  assert.deepStrictEqual(promised, sync);
  return sync;
}

const repositoryCases = [
  {
    name: 'monorepo: nearest and outermost files, nothing above the git root',
    tree: {
      'x/r/.git/': null, 'x/r/package.json': '{}', 'x/r/tsconfig.json': '{}', 'x/r/node_modules/': null,
      'x/r/pkg/a/package.json': '{}', 'x/r/pkg/a/node_modules/': null, 'x/r/pkg/a/src/file.ts': '',
      'x/package.json': '{}', 'x/tsconfig.json': '{}', 'x/node_modules/': null,
    },
    start: 'x/r/pkg/a/src/file.ts',
    want: {
      gitRoot: 'x/r', nearestPackageJson: 'x/r/pkg/a/package.json', rootPackageJson: 'x/r/package.json',
      nearestTsconfigJson: 'x/r/tsconfig.json', rootTsconfigJson: 'x/r/tsconfig.json',
      nearestNodeModules: 'x/r/pkg/a/node_modules', rootNodeModules: 'x/r/node_modules',
    },
  },
  {
    name: 'submodule: .git file under a .git directory',
    tree: { 's/.git/': null, 's/sub/.git': 'gitdir: ../.git/modules/sub\n', 's/package.json': '{}', 's/sub/package.json': '{}', 's/sub/x/': null },
    start: 's/sub/x',
    want: { gitRoot: 's/sub', gitSuperRoot: 's', nearestPackageJson: 's/sub/package.json', rootPackageJson: 's/sub/package.json' },
  },
  {
    name: 'nested repositories: the super-root is the outermost .git directory',
    tree: { 'a/.git/': null, 'a/b/.git/': null, 'a/b/c/.git': 'gitdir: x\n', 'a/b/c/d/': null },
    start: 'a/b/c/d',
    want: { gitRoot: 'a/b/c', gitSuperRoot: 'a' },
  },
  {
    name: 'a .git file above the git root is no super-root',
    tree: { 'a/.git': 'gitdir: x\n', 'a/b/.git/': null, 'a/b/c/': null },
    start: 'a/b/c',
    want: { gitRoot: 'a/b' },
  },
  {
    name: 'one repository: the super-root equal to the git root is dropped',
    tree: { 'g/.git/': null, 'g/package.json': '{}' },
    start: 'g',
    want: { gitRoot: 'g', nearestPackageJson: 'g/package.json', rootPackageJson: 'g/package.json' },
  },
  {
    name: 'a dangling .git link is no repository',
    tree: { 'p/package.json': '{}', 'p/q/.git': { link: 'nowhere' }, 'p/q/package.json': '{}' },
    start: 'p/q',
    want: { nearestPackageJson: 'p/q/package.json', rootPackageJson: 'p/package.json' },
  },
  {
    name: 'stop path at the git root: it is not probed',
    tree: { 'r/.git/': null, 'r/package.json': '{}', 'r/a/package.json': '{}', 'r/a/b/': null },
    start: 'r/a/b', stop: 'r',
    want: { nearestPackageJson: 'r/a/package.json', rootPackageJson: 'r/a/package.json' },
  },
  {
    name: 'inside node_modules the directory itself is the hit',
    tree: { 'n/.git/': null, 'n/node_modules/pkg/lib/': null, 'n/node_modules/node_modules/': null },
    start: 'n/node_modules/pkg/lib',
    want: { gitRoot: 'n', nearestNodeModules: 'n/node_modules', rootNodeModules: 'n/node_modules' },
  },
  {
    name: 'wrong kinds are no hits: folders named package.json and tsconfig.json, a file named node_modules',
    tree: { 'k/.git/': null, 'k/a/package.json/': null, 'k/a/tsconfig.json/': null, 'k/a/node_modules': '' },
    start: 'k/a',
    want: { gitRoot: 'k' },
  },
];

test('repository layouts, sync and promise forms', async (t) => {
  for (const c of repositoryCases) {
    await t.test(c.name, async () => {
      const root = makeTree(c.tree);
      const stops = c.stop ? [`${root}/${c.stop}`] : [root];
      assert.deepStrictEqual(await search(`${root}/${c.start}`, ...stops), expected(root, c.want));
    });
  }
});

// Modification times in seconds for pnpm-lock.yaml, yarn.lock and
// package-lock.json (null: absent, 'dir': a folder of that name).
const lockCases = [
  { times: [5, 6, 5], want: 'yarn.lock' },
  { times: [5, 5, 5], want: 'pnpm-lock.yaml' },
  { times: [5, 5, 6], want: 'package-lock.json' },
  { times: [7.25, 7.5, null], want: 'yarn.lock' },
  { times: [null, 9.5, 9.25], want: 'yarn.lock' },
  { times: ['dir', 5, null], want: 'yarn.lock' },
  { times: [null, null, null], want: null },
];
const LOCK_NAMES = ['pnpm-lock.yaml', 'yarn.lock', 'package-lock.json'];

test('the newest lock file beside the outermost package.json wins, ties in pnpm, yarn, npm order', async (t) => {
  for (const c of lockCases) {
    await t.test(JSON.stringify(c.times), async () => {
      // A newer lock file beside the nearest package.json must not count.
      const root = makeTree({ 'r/.git/': null, 'r/package.json': '{}', 'r/a/package.json': '{}', 'r/a/yarn.lock': '' });
      fs.utimesSync(`${root}/r/a/yarn.lock`, 100, 100);
      c.times.forEach((time, i) => {
        if (time === null) return;
        const file = `${root}/r/${LOCK_NAMES[i]}`;
        if (time === 'dir') fs.mkdirSync(file);
        else fs.writeFileSync(file, '');
        fs.utimesSync(file, time === 'dir' ? 50 : time, time === 'dir' ? 50 : time);
      });
      const result = await search(`${root}/r/a`, root);
      assert.strictEqual(result.rootPackageJson, `${root}/r/package.json`);
      assert.strictEqual(result.rootLockfile, c.want && `${root}/r/${c.want}`);
    });
  }
  await t.test('times past 2262, beyond a signed 64-bit nanosecond count, still order', async (t2) => {
    const root = makeTree({ 'r/package.json': '{}', 'r/pnpm-lock.yaml': '', 'r/yarn.lock': '' });
    const y2200 = Date.UTC(2200, 0, 1) / 1000;
    const y2300 = Date.UTC(2300, 0, 1) / 1000;
    fs.utimesSync(`${root}/r/pnpm-lock.yaml`, y2200, y2200);
    fs.utimesSync(`${root}/r/yarn.lock`, y2300, y2300);
    if (fs.statSync(`${root}/r/yarn.lock`).mtimeMs !== y2300 * 1000) return t2.skip('file system cannot store year 2300');
    assert.strictEqual((await search(`${root}/r`, root)).rootLockfile, `${root}/r/yarn.lock`);
  });
  await t.test('no package.json: no lock file', async () => {
    const root = makeTree({ 'r/.git/': null, 'r/yarn.lock': '' });
    assert.strictEqual((await search(`${root}/r`, root)).rootLockfile, null);
  });
});

test('at the file-system root names are appended to "/" and read //name', async () => {
  const kind = (p) => { try { const s = fs.statSync(p); return s.isDirectory() ? 'dir' : s.isFile() ? 'file' : 'other'; } catch { return null; } };
  const result = await search('/');
  const git = kind('/.git');
  assert.strictEqual(result.gitRoot, git === 'dir' || git === 'file' ? '/' : null);
  assert.strictEqual(result.gitSuperRoot, null);
  const pkg = kind('/package.json') === 'file' ? '//package.json' : null;
  assert.strictEqual(result.nearestPackageJson, pkg);
  assert.strictEqual(result.rootPackageJson, pkg);
  assert.strictEqual(result.nearestTsconfigJson, kind('/tsconfig.json') === 'file' ? '//tsconfig.json' : null);
  assert.strictEqual(result.rootNodeModules, kind('/node_modules') === 'dir' ? '//node_modules' : null);
  if (pkg === null) assert.strictEqual(result.rootLockfile, null);
});

test('unresolvable start paths give every key as null', async () => {
  const result = await search(`/${'x'.repeat(5000)}`);
  assert.deepStrictEqual(result, expected('', {}));
});

test('argument errors: sync throws, the promise form rejects and never throws', async () => {
  const typeError = { name: 'TypeError', message: 'findProjectRootSync: startPath must be a string' };
  assert.throws(() => velmor.findProjectRootSync(), typeError);
  assert.throws(() => velmor.findProjectRootSync(42), typeError);
  assert.throws(() => velmor.findProjectRootSync(null, '/'), typeError);
  assert.throws(() => velmor.findProjectRootSync(''), (err) => err.constructor === Error && err.message === 'findProjectRoot: start path is empty');

  let promise;
  assert.doesNotThrow(() => { promise = velmor.findProjectRoot(42); });
  assert.ok(promise instanceof Promise);
  await assert.rejects(promise, (err) => err instanceof TypeError && err.message === 'findProjectRoot: startPath must be a string');
  await assert.rejects(velmor.findProjectRoot(), TypeError);
  await assert.rejects(velmor.findProjectRoot(''), (err) => err.constructor === Error && err.message === 'findProjectRoot: start path is empty');
});

test('stat calls: full probes up to the git root, only .git above it, then the lock files', { skip: !haveStrace() && 'strace not available' }, () => {
  const root = makeTree({ 'x/r/.git/': null, 'x/r/package.json': '{}', 'x/r/a/': null });
  const paths = tracedStatPaths(`velmor.findProjectRootSync(${JSON.stringify(`${root}/x/r/a`)}, ${JSON.stringify(root)});`);
  const r = `${root}/x/r`;
  // The start is looked at once; the stop path is resolved without a stat.
  assert.deepStrictEqual(paths, [
    `${r}/a`,
    `${r}/a/.git`, `${r}/a/package.json`, `${r}/a/tsconfig.json`, `${r}/a/node_modules`,
    `${r}/.git`, `${r}/package.json`, `${r}/tsconfig.json`, `${r}/node_modules`,
    `${root}/x/.git`,
    `${r}/pnpm-lock.yaml`, `${r}/yarn.lock`, `${r}/package-lock.json`,
  ]);
});

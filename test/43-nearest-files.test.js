'use strict';
// The nearest project files search: first package.json, tsconfig.json and
// node_modules on the way up, no git rule, an early end once all three are
// found, and the errors of both forms. Walks end at the fixture's folder
// (a stop path), except the one that checks the real file-system root.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { velmor } = require('./helpers');
const { makeTree, bothForms, haveStrace, tracedStatPaths } = require('./project-fixtures');

const KEYS = ['packageJson', 'tsconfigJson', 'nodeModules'];

async function search(start, ...stops) {
  const { sync, promised } = await bothForms('findNearestProjectFiles', start, ...stops);
  assert.deepStrictEqual(Object.keys(sync), KEYS);
  assert.deepStrictEqual(promised, sync);
  return sync;
}

const cases = [
  {
    name: 'each entry from its own level',
    tree: { 'r/pkg/a/package.json': '{}', 'r/pkg/a/node_modules/': null, 'r/tsconfig.json': '{}', 'r/pkg/a/src/file.ts': '', 'package.json': '{}' },
    start: 'r/pkg/a/src/file.ts',
    want: { packageJson: 'r/pkg/a/package.json', tsconfigJson: 'r/tsconfig.json', nodeModules: 'r/pkg/a/node_modules' },
  },
  {
    name: 'git knows nothing here: entries above a repository are found',
    tree: { 'o/package.json': '{}', 'o/node_modules/': null, 'o/repo/.git/': null, 'o/repo/src/': null },
    start: 'o/repo/src',
    want: { packageJson: 'o/package.json', tsconfigJson: null, nodeModules: 'o/node_modules' },
  },
  {
    name: 'inside node_modules the directory itself is the hit',
    tree: { 'a/node_modules/x/': null, 'a/node_modules/node_modules/': null },
    start: 'a/node_modules/x',
    want: { packageJson: null, tsconfigJson: null, nodeModules: 'a/node_modules' },
  },
  {
    name: 'a folder ending in backslash-node_modules counts as node_modules',
    tree: { 'b/x\\node_modules/y/': null, 'b/node_modules/': null },
    start: 'b/x\\node_modules/y',
    want: { packageJson: null, tsconfigJson: null, nodeModules: 'b/x\\node_modules' },
  },
  {
    name: 'wrong kinds are passed over; links to the right kind count',
    tree: {
      'k/package.json': '{}', 'k/node_modules/': null, 'k/base.json': '{}',
      'k/a/package.json/': null, 'k/a/node_modules': '', 'k/a/tsconfig.json': { link: '../base.json' },
      'k/a/b/tsconfig.json': { link: 'missing.json' }, 'k/a/b/package.json': { link: '../../node_modules' },
    },
    start: 'k/a/b',
    want: { packageJson: 'k/package.json', tsconfigJson: 'k/a/tsconfig.json', nodeModules: 'k/node_modules' },
  },
  {
    name: 'stop path at the folder of the only package.json',
    tree: { 's/package.json': '{}', 's/t/tsconfig.json': '{}' },
    start: 's/t', stop: 's',
    want: { packageJson: null, tsconfigJson: 's/t/tsconfig.json', nodeModules: null },
  },
];

test('nearest entries, sync and promise forms', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const root = makeTree(c.tree);
      const want = {};
      for (const key of KEYS) want[key] = c.want[key] === null ? null : `${root}/${c.want[key]}`;
      assert.deepStrictEqual(await search(`${root}/${c.start}`, c.stop ? `${root}/${c.stop}` : root), want);
    });
  }
});

test('stat calls: found entries are not probed again, and the walk ends when all three are found', { skip: !haveStrace() && 'strace not available' }, () => {
  const root = makeTree({
    'r/tsconfig.json': '{}', 'r/pkg/a/package.json': '{}', 'r/pkg/a/node_modules/': null, 'r/pkg/a/src/': null,
    'up/package.json': '{}', 'up/tsconfig.json': '{}', 'up/node_modules/': null, 'up/down/': null,
  });
  const r = `${root}/r`;
  assert.deepStrictEqual(tracedStatPaths(`velmor.findNearestProjectFilesSync(${JSON.stringify(`${r}/pkg/a/src`)});`), [
    `${r}/pkg/a/src`,
    `${r}/pkg/a/src/package.json`, `${r}/pkg/a/src/tsconfig.json`, `${r}/pkg/a/src/node_modules`,
    `${r}/pkg/a/package.json`, `${r}/pkg/a/tsconfig.json`, `${r}/pkg/a/node_modules`,
    `${r}/pkg/tsconfig.json`,
    `${r}/tsconfig.json`,
  ]);
  // All three in one folder: nothing above it is looked at.
  const up = `${root}/up`;
  assert.deepStrictEqual(tracedStatPaths(`velmor.findNearestProjectFilesSync(${JSON.stringify(`${up}/down`)});`), [
    `${up}/down`,
    `${up}/down/package.json`, `${up}/down/tsconfig.json`, `${up}/down/node_modules`,
    `${up}/package.json`, `${up}/tsconfig.json`, `${up}/node_modules`,
  ]);
});

test('at the file-system root hits read //name', async () => {
  const kind = (p) => { try { const s = fs.statSync(p); return s.isDirectory() ? 'dir' : s.isFile() ? 'file' : 'other'; } catch { return null; } };
  assert.deepStrictEqual(await search('/'), {
    packageJson: kind('/package.json') === 'file' ? '//package.json' : null,
    tsconfigJson: kind('/tsconfig.json') === 'file' ? '//tsconfig.json' : null,
    nodeModules: kind('/node_modules') === 'dir' ? '//node_modules' : null,
  });
});

test('argument errors: sync throws, the promise form rejects and never throws', async () => {
  const typeError = { name: 'TypeError', message: 'findNearestProjectFilesSync: startPath must be a string' };
  assert.throws(() => velmor.findNearestProjectFilesSync(), typeError);
  assert.throws(() => velmor.findNearestProjectFilesSync(7), typeError);
  assert.throws(() => velmor.findNearestProjectFilesSync(Buffer.from('/tmp')), typeError);
  const empty = (err) => err.constructor === Error && err.message === 'findNearestProjectFiles: start path is empty';
  assert.throws(() => velmor.findNearestProjectFilesSync(''), empty);

  let promise;
  assert.doesNotThrow(() => { promise = velmor.findNearestProjectFiles(7); });
  await assert.rejects(promise, (err) => err instanceof TypeError && err.message === 'findNearestProjectFiles: startPath must be a string');
  await assert.rejects(velmor.findNearestProjectFiles(''), empty);
  assert.deepStrictEqual(await search(`/${'x'.repeat(4095)}`), { packageJson: null, tsconfigJson: null, nodeModules: null });
});

test('many promise searches in flight settle with their own results', async () => {
  const roots = Array.from({ length: 8 }, (_, i) => makeTree({ [`p${i}/package.json`]: '{}', [`p${i}/deep/er/`]: null }));
  const results = await Promise.all(roots.flatMap((root, i) =>
    Array.from({ length: 8 }, () => velmor.findNearestProjectFiles(`${root}/p${i}/deep/er`, root))));
  results.forEach((result, j) => {
    const i = Math.floor(j / 8);
    assert.strictEqual(result.packageJson, `${roots[i]}/p${i}/package.json`);
  });
});

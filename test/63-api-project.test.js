'use strict';
// Project discovery through the public API: both twins of both searches,
// the working-directory default, and stopAt, which the search includes.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const velmor = require('velmor');
const { makeTree } = require('./project-fixtures');
const { expectFailures } = require('./helpers');

const root = makeTree({
  'repo/.git/': null,
  'repo/package.json': '{}',
  'repo/package-lock.json': '',
  'repo/pkg/package.json': '{}',
  'repo/pkg/tsconfig.json': '{}',
  'repo/pkg/src/deep/': null,
  'repo/pkg/node_modules/': null,
  'link': { link: 'repo/pkg' },
});
const repo = path.join(root, 'repo');
const start = path.join(repo, 'pkg', 'src', 'deep');

async function both(kind, ...args) {
  const sync = kind === 'root' ? velmor.findProjectRootSync(...args) : velmor.findNearestSync(...args);
  const promised = await (kind === 'root' ? velmor.findProjectRoot(...args) : velmor.findNearest(...args));
  assert.deepEqual(promised, sync);
  return sync;
}

test('stopAt includes the directory it names', async () => {
  const full = await both('root', start);
  assert.equal(full.gitRoot, repo);
  assert.equal(full.rootPackageJson, path.join(repo, 'package.json'));
  const cases = [
    // [stopAt, rootPackageJson, nearestPackageJson, gitRoot]
    [repo, path.join(repo, 'package.json'), path.join(repo, 'pkg', 'package.json'), repo],
    [path.join(repo, 'pkg'), path.join(repo, 'pkg', 'package.json'), path.join(repo, 'pkg', 'package.json'), null],
    [`${path.join(repo, 'pkg')}/`, path.join(repo, 'pkg', 'package.json'), path.join(repo, 'pkg', 'package.json'), null],
    [path.join(root, 'link'), path.join(repo, 'pkg', 'package.json'), path.join(repo, 'pkg', 'package.json'), null],
    [path.join(repo, 'pkg', 'src'), null, null, null],
    ['/', path.join(repo, 'package.json'), path.join(repo, 'pkg', 'package.json'), repo],
  ];
  for (const [stopAt, rootPackageJson, nearestPackageJson, gitRoot] of cases) {
    const found = await both('root', start, { stopAt });
    assert.deepEqual([found.rootPackageJson, found.nearestPackageJson, found.gitRoot], [rootPackageJson, nearestPackageJson, gitRoot], stopAt);
    assert.equal((await both('nearest', start, { stopAt: new URL(`file://${stopAt}`) })).packageJson, nearestPackageJson, stopAt);
  }
});

test('results have every key, null for what is absent; the default start is the working directory', async () => {
  const nearest = await both('nearest', start);
  assert.deepEqual(nearest, {
    packageJson: path.join(repo, 'pkg', 'package.json'),
    tsconfigJson: path.join(repo, 'pkg', 'tsconfig.json'),
    nodeModules: path.join(repo, 'pkg', 'node_modules'),
  });
  const none = await both('nearest', start, { stopAt: start });
  assert.deepEqual(none, { packageJson: null, tsconfigJson: null, nodeModules: null });
  const rootResult = await both('root', start);
  assert.deepEqual(Object.keys(rootResult), ['gitRoot', 'gitSuperRoot', 'nearestPackageJson', 'rootPackageJson', 'nearestTsconfigJson',
    'rootTsconfigJson', 'nearestNodeModules', 'rootNodeModules', 'rootLockfile']);
  assert.equal(rootResult.rootLockfile, path.join(repo, 'package-lock.json'));

  process.chdir(start);
  assert.deepEqual(await both('root'), rootResult);
  assert.deepEqual(await both('nearest', undefined, { stopAt: path.join(repo, 'pkg') }), nearest);
});

test('argument errors name the function', async () => {
  const cases = [
    [() => velmor.findProjectRootSync(5), 'ERR_INVALID_ARG_TYPE', /^findProjectRootSync: The "path" argument/],
    [() => velmor.findProjectRoot(''), 'ERR_INVALID_ARG_VALUE', /^findProjectRoot: /],
    [() => velmor.findNearest(null), 'ERR_INVALID_ARG_TYPE', /^findNearest: /],
    [() => velmor.findNearestSync('.', { stopAt: 3 }), 'ERR_INVALID_ARG_TYPE', /^findNearestSync: .*"options\.stopAt"/],
    [() => velmor.findNearestSync('.', 'x'), 'ERR_INVALID_ARG_TYPE', /"options"/],
  ];
  await expectFailures(cases);
});

'use strict';
// The scan against git: each rule case of git's own ignore tests and of
// node-ignore's pattern cases is built as a repository with git, and both
// forms of the scan must list exactly what `git ls-files -co
// --exclude-standard` lists there, from every directory the case names.
const test = require('node:test');
const fs = require('fs');
const path = require('path');
const { haveGit, buildRepo, assertLikeGit } = require('./scan-fixtures');

const dataDir = [path.join(__dirname, '../../shared/data/ignore-cases')]
  .find((d) => fs.existsSync(path.join(d, 'git-suite.mjs')));
const skip = !haveGit ? 'git is not installed' : !dataDir ? 'the ignore-case data is not in this checkout' : false;

test('git\'s ignore tests: every case and directory as git lists it', { skip }, async (t) => {
  const { T0008, T3001 } = await import(path.join(dataDir, 'git-suite.mjs'));
  for (const c of [...T0008, ...T3001]) {
    await t.test(c.name, async () => {
      const work = buildRepo(c.plan);
      for (const from of c.from) {
        const dir = from ? path.join(work, from) : work;
        await assertLikeGit(dir, { exclude: c.exclude, gitExclude: c.exclude || [] }, `${c.name} from '${from}'`);
      }
    });
  }
});

test('node-ignore\'s pattern cases as git lists them', { skip }, async (t) => {
  const { NODE_IGNORE_CASES, nodeIgnoreTree } = await import(path.join(dataDir, 'node-ignore.mjs'));
  for (const [name, rules, paths] of NODE_IGNORE_CASES) {
    await t.test(name, async () => {
      const work = buildRepo({ tree: nodeIgnoreTree(rules, paths) });
      await assertLikeGit(work, {}, name);
    });
  }
});

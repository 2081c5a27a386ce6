'use strict';
// Random trees with random rule files, against git: seeded, so a failing
// seed is rebuilt the same way. Each tree gets .gitignore files in random
// folders, sometimes an info/exclude, a few force-added tracked files (one
// of them then deleted) in an index of version 2, 3 or 4, and is scanned
// from its top and from a folder below it.
const test = require('node:test');
const fs = require('fs');
const path = require('path');
const { haveGit, buildRepo, assertLikeGit, git, random } = require('./scan-fixtures');

const kSeeds = 40;
const names = ['a', 'b', 'c.js', 'd.txt', 'e.log', 'node_modules', 'dist', '.env', 'A.JS', 'sp ace', 'lib', 'x'];

function pick(next, list) {
  return list[next() % list.length];
}

function pattern(next, dirs) {
  const n = pick(next, names);
  const d = dirs.length ? pick(next, dirs) : 'lib';
  const forms = [
    n, `*.js`, `*.[jt]*`, `${n}/`, `/${n}`, `!${n}`, `**/${n}`, `${d}/**`, `${d}/*`, `?.js`, `${d}/${n}`, `!*/`,
    `!${d}/`, `# ${n}`, `*`, `!*.js`, `${n}*`, `/${d}/`, `**/${d}/**`, `!/${d}/${n}`, `*.log `, `[a-c]*`, `${d}/**/${n}`,
  ];
  return pick(next, forms);
}

/** A random plan: a tree of folders up to three deep, rule files, tracked files. */
function randomPlan(seed) {
  const next = random(seed * 2654435761);
  const tree = {};
  const dirs = [];
  const files = [];
  (function fill(dir, depth) {
    const count = 1 + (next() % 4);
    for (let i = 0; i < count; i++) {
      const name = pick(next, names);
      const rel = dir ? `${dir}/${name}` : name;
      if (tree[rel] !== undefined || dirs.includes(rel) || files.some((f) => f.startsWith(`${rel}/`))) continue;
      if (depth < 3 && next() % 5 < 2) {
        if (files.includes(rel)) continue;
        dirs.push(rel);
        fill(rel, depth + 1);
      } else if (!dirs.includes(rel)) {
        tree[rel] = `${rel}\n`;
        files.push(rel);
      }
    }
  })('', 0);
  for (const dir of ['', ...dirs]) {
    if (dir && next() % 3 !== 0) continue;
    const lines = [];
    for (let i = 1 + (next() % 4); i > 0; i--) lines.push(pattern(next, dirs));
    tree[dir ? `${dir}/.gitignore` : '.gitignore'] = lines.join('\n') + '\n';
  }
  const plan = { tree, track: files.filter(() => next() % 5 === 0) };
  if (next() % 3 === 0) plan.info = `${pattern(next, dirs)}\n${pattern(next, dirs)}\n`;
  return { plan, dirs, deleted: plan.track.length > 1 ? plan.track[0] : null, from: dirs.length ? pick(next, dirs) : '' };
}

test('random trees and rules: both scans list what git lists', { skip: !haveGit && 'git is not installed' }, async (t) => {
  for (let seed = 1; seed <= kSeeds; seed++) {
    const { plan, deleted, from } = randomPlan(seed);
    const work = buildRepo(plan);
    // The index in each of the versions git writes (4: path prefix compression).
    if (plan.track.length) git(work, ['update-index', '--index-version', String(2 + (seed % 3))]);
    // A tracked file that is gone is no input.
    if (deleted) fs.rmSync(path.join(work, deleted));
    for (const dir of new Set([work, path.join(work, from)])) {
      try {
        await assertLikeGit(dir, {}, `seed ${seed} from ${path.relative(work, dir) || '.'}`);
      } catch (err) {
        err.message += `\nrules: ${JSON.stringify(Object.entries(plan.tree).filter(([k]) => k.endsWith('.gitignore')))}` +
          `\ninfo: ${JSON.stringify(plan.info)}\ntracked: ${git(work, ['ls-files']).toString().trim().split('\n').join(', ')}`;
        throw err;
      }
    }
  }
});

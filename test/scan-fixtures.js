'use strict';
// Fixtures of the scan tests: repositories built with git from a plan, and
// git's own answer for a directory (`git ls-files -z -co --exclude-standard`
// for the files present), to compare scan() with.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const assert = require('node:assert/strict');
const { tempDir } = require('./helpers');
const { scan, scanSync } = require('../lib/scan');

// git and the scan read the same user settings: an empty home, no system
// config, no XDG folder. Set once per test process, before any scan.
const base = tempDir('velmor-scan-');
const home = fs.mkdtempSync(path.join(base, 'home-'));
process.env.HOME = home;
delete process.env.XDG_CONFIG_HOME;
delete process.env.GIT_CONFIG_GLOBAL;
process.env.GIT_CONFIG_NOSYSTEM = '1';
const gitEnv = {
  ...process.env,
  GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com', GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com',
  GIT_ALLOW_PROTOCOL: 'file',
};

const haveGit = spawnSync('git', ['--version']).status === 0;

/** Runs git in `cwd`; returns its stdout as a Buffer, throwing on failure. */
function git(cwd, args, options = {}) {
  const r = spawnSync('git', args, { cwd, env: gitEnv, maxBuffer: 1 << 28, ...options });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')} in ${cwd}: ${r.stderr}`);
  return r.stdout;
}

/** Writes one tree entry: a string is a file's text, { link } a symbolic link, { dir: true } an empty folder. */
function writeEntry(full, value) {
  if (value && typeof value === 'object' && value.dir) return fs.mkdirSync(full, { recursive: true });
  fs.mkdirSync(path.dirname(full), { recursive: true });
  if (value && typeof value === 'object' && 'link' in value) return fs.symlinkSync(value.link, full);
  fs.writeFileSync(full, value);
}

/**
 * Builds the repository of a plan in a new temporary folder: `tree` (path ->
 * entry), `submodules` (folders of the tree made repositories of their own
 * and added as submodules), `track` (force-added), `info`
 * (.git/info/exclude: text or { link }), `config` ([key, value] pairs,
 * "${WORK}" standing for the work tree). `init: false` leaves out the
 * repository. Returns the work tree's path.
 */
function buildRepo(plan) {
  const work = fs.mkdtempSync(path.join(base, 'r-'));
  if (plan.init !== false) git(work, ['init', '-q']);
  for (const [rel, value] of Object.entries(plan.tree || {})) writeEntry(path.join(work, rel), value);
  if (plan.info !== undefined) {
    const info = path.join(work, '.git/info/exclude');
    fs.mkdirSync(path.dirname(info), { recursive: true });
    fs.rmSync(info, { force: true });
    writeEntry(info, plan.info);
  }
  for (const [key, value] of plan.config || []) git(work, ['config', key, value.replaceAll('${WORK}', work)]);
  for (const sub of plan.submodules || []) {
    const dir = path.join(work, sub);
    git(dir, ['init', '-q']);
    git(dir, ['add', '-A']);
    git(dir, ['commit', '-qm', 'sub']);
    git(work, ['-c', 'advice.addEmbeddedRepo=false', 'add', sub]);
  }
  if (plan.track && plan.track.length) git(work, ['add', '-f', '--', ...plan.track]);
  return work;
}

/** Splits NUL-terminated git output into Buffers. */
function splitZ(bytes) {
  const out = [];
  let start = 0;
  for (let end = bytes.indexOf(0); end >= 0; start = end + 1, end = bytes.indexOf(0, start)) out.push(bytes.subarray(start, end));
  return out;
}

const byBytes = (a, b) => Buffer.compare(a, b);

/**
 * git's answer for the directory `dir` as Buffers: { files, nested }. files:
 * what `git ls-files -z -co --exclude-standard` lists there that exists as a
 * file or link (deleted tracked files are not inputs), without submodules;
 * nested: the nested repositories git shows as "dir/" and the submodules
 * present. `exclude` patterns go to git as --exclude.
 */
function gitAnswer(dir, exclude = []) {
  const listed = splitZ(git(dir, ['ls-files', '-z', '-co', '--exclude-standard', ...exclude.map((p) => `--exclude=${p}`)]));
  const submodules = new Set();
  for (const line of splitZ(git(dir, ['ls-files', '-z', '-s']))) {
    const text = line.toString('latin1');
    if (text.startsWith('160000 ')) submodules.add(text.slice(text.indexOf('\t') + 1));
  }
  const files = new Map();
  const nested = new Map();
  for (const name of listed) {
    const key = name.toString('latin1');
    if (key.endsWith('/')) {
      nested.set(key.slice(0, -1), name.subarray(0, name.length - 1));
      continue;
    }
    let st;
    try {
      st = fs.lstatSync(Buffer.concat([Buffer.from(dir + '/'), name]));
    } catch {
      continue;
    }
    if (submodules.has(key)) {
      if (st.isDirectory()) nested.set(key, name);
      continue;
    }
    if (!st.isDirectory()) files.set(key, name);
  }
  return { files: [...files.values()].sort(byBytes), nested: [...nested.values()].sort(byBytes) };
}

/** The two forms of the scan, one table for both. */
const forms = [
  ['scan', (root, options) => scan(root, options)],
  ['scanSync', async (root, options) => scanSync(root, options)],
];

/** Asserts that both forms of the scan list what git lists in `dir`. */
async function assertLikeGit(dir, options = {}, label = dir) {
  const expected = gitAnswer(dir, options.gitExclude || []);
  const scanOptions = { ...options, encoding: 'buffer' };
  delete scanOptions.gitExclude;
  for (const [name, run] of forms) {
    const result = await run(dir, scanOptions);
    const show = (list) => list.map((b) => b.toString()).join('\n');
    assert.equal(show(result.files), show(expected.files), `${name} files of ${label}`);
    assert.equal(show(result.nested), show(expected.nested), `${name} nested of ${label}`);
    assert.deepEqual(result.failures, [], `${name} failures of ${label}`);
  }
}

/** A seeded generator of 32-bit values (xorshift). */
function random(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

/** Makes folders under `base` through chdir, so that no long path reaches a system call; returns the relative path made. */
function makeDeepDir(base, components) {
  const saved = process.cwd();
  process.chdir(base);
  try {
    for (const name of components) {
      fs.mkdirSync(name);
      process.chdir(name);
    }
    fs.writeFileSync('deep.txt', 'deep\n');
  } finally {
    process.chdir(saved);
  }
  return components.join('/');
}

module.exports = { haveGit, git, gitEnv, home, buildRepo, gitAnswer, assertLikeGit, forms, random, splitZ, byBytes, makeDeepDir, writeEntry };

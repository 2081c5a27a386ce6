'use strict';
// Fixtures of the tests over scan(): small git repositories made with git
// itself, and git's own listing of them as the reference. Git and the
// module are given the same environment: no system or user configuration,
// a HOME of their own.
const fs = require('fs');
const path = require('path');
const { execFileSync, spawnSync } = require('child_process');
const { tempDir, writeTree } = require('./helpers');

/** An environment without the machine's git configuration, for git and for velmor. */
function isolatedEnv() {
  const home = tempDir('velmor-scan-home-');
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    GIT_CONFIG_NOSYSTEM: '1',
    GIT_CONFIG_GLOBAL: '/dev/null',
    GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@example.com', GIT_AUTHOR_DATE: '2026-01-01T00:00:00Z',
    GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@example.com', GIT_COMMITTER_DATE: '2026-01-01T00:00:00Z',
  };
}

/** Makes this process's own scan() see the same environment as git. */
function isolateThisProcess() {
  const env = isolatedEnv();
  for (const key of ['HOME', 'XDG_CONFIG_HOME', 'GIT_CONFIG_NOSYSTEM', 'GIT_CONFIG_GLOBAL']) process.env[key] = env[key];
  return env;
}

/**
 * A git repository in a new temporary folder: `files` ({path: contents},
 * names as Buffers where they are not UTF-8: pass [[Buffer, contents]]),
 * committed except those in `untracked`; `forced` paths are added with -f
 * (tracked although ignored); `deleted` paths are committed and then
 * removed from the work tree. Returns the folder.
 */
function makeRepo(env, { files = {}, raw = [], untracked = [], forced = [], deleted = [] } = {}) {
  const dir = tempDir('velmor-scan-repo-');
  const git = (...args) => execFileSync('git', args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  git('init', '-q');
  writeTree(dir, files);
  for (const [name, contents] of raw) fs.writeFileSync(Buffer.concat([Buffer.from(dir + '/'), name]), contents);
  git('add', '-A');
  if (untracked.length) git('rm', '-q', '--cached', '--', ...untracked);
  if (forced.length) {
    writeTree(dir, Object.fromEntries(forced.filter((p) => !(p in files)).map((p) => [p, `forced ${p}`])));
    git('add', '-f', '--', ...forced);
  }
  git('commit', '-q', '--allow-empty', '-m', 'fixture');
  for (const p of deleted) fs.rmSync(path.join(dir, p));
  return dir;
}

/**
 * What `git ls-files -co --exclude-standard` prints in `cwd` (with -z, or
 * quoted lines), split into entries (Buffers, without their terminator),
 * keeping only those that exist: deleted tracked files are not inputs.
 * In byte order of the names (git prints its untracked files first).
 */
function gitEntries(cwd, env, { z = true } = {}) {
  const listing = (args) => execFileSync('git', ['ls-files', ...args, '-co', '--exclude-standard'], { cwd, env, maxBuffer: 1 << 26 });
  const split = (bytes, sep) => {
    const out = [];
    for (let at = 0; at < bytes.length;) {
      const end = bytes.indexOf(sep, at);
      out.push(bytes.subarray(at, end));
      at = end + 1;
    }
    return out;
  };
  const names = split(listing(['-z']), 0);
  const shown = z ? names : split(listing([]), 0x0a);
  // A dangling symbolic link is present: it is an entry of its own.
  const present = (n) => fs.lstatSync(Buffer.concat([Buffer.from(cwd + '/'), n]), { throwIfNoEntry: false }) !== undefined;
  return names.map((name, i) => ({ name, line: shown[i] })).filter((e) => present(e.name))
    .sort((a, b) => Buffer.compare(a.name, b.name)).map((e) => e.line);
}

/**
 * hashTree's value for the files `names` (Buffers, relative to `dir`) as
 * xxhsum computes it: each file's digest from xxhsum, the layout of
 * docs/API.md written to a file, and xxhsum of that file. Null without
 * xxhsum.
 */
function treeDigestByXxhsum(dir, names) {
  const { runXxhsum } = require('./hash-fixtures');
  if (runXxhsum([]) === null) return null;
  const sorted = [...names].sort(byBytes);
  const parts = [];
  for (const name of sorted) {
    const full = Buffer.concat([Buffer.from(dir + '/'), name]);
    const run = spawnSync('xxhsum', ['-H2', '-'], { input: fs.readFileSync(full), encoding: 'utf8' });
    parts.push(name, Buffer.from([0]), Buffer.from(run.stdout.slice(0, 32), 'hex'));
  }
  const layout = path.join(tempDir('velmor-tree-layout-'), 'layout');
  fs.writeFileSync(layout, Buffer.concat(parts));
  return runXxhsum([layout]).stdout.slice(0, 32);
}

/** Byte order of Buffers. */
const byBytes = (a, b) => Buffer.compare(a, b);

module.exports = { isolatedEnv, isolateThisProcess, makeRepo, gitEntries, treeDigestByXxhsum, byBytes };

'use strict';
// The ignore-rule matcher (src/scan/ignore_rules.cc) against git itself: a
// small driver binary answers for each path, the walk is emulated the way the
// scanner walks (a directory is asked about before it is entered, nothing
// below an ignored directory is asked about), and the files kept must be
// exactly what `git ls-files -o --exclude-standard` lists on the same tree.
// The deciding line of each answer is checked against `git check-ignore -v`.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDir, writeTree } = require('./helpers');

const nativeDir = path.join(__dirname, 'native');
let driver;
const dataDirs = [path.join(__dirname, '..', '..', 'shared', 'data')];
const dataDir = dataDirs.find((d) => fs.existsSync(path.join(d, 'ignore-cases', 'node-ignore.mjs')));

function has(command) {
  return spawnSync(command, ['--version']).status === 0;
}
const missing = !has('git') ? 'git is not installed' : !has('g++') ? 'g++ is not installed' : null;

// The native binaries carry their own sanitizer runtime.
const childEnv = { ...process.env };
delete childEnv.LD_PRELOAD;

/** Builds the driver into `dir`, this run's own, so that runs side by side never share a binary. */
function buildDriver(dir) {
  driver = path.join(dir, 'ignore_rules_driver');
  const r = spawnSync('g++', ['-std=c++20', '-O1', '-g', '-Wall', '-Wextra', '-Werror',
    '-fsanitize=address,undefined', '-fno-sanitize-recover=undefined', '-o', driver,
    path.join(nativeDir, 'ignore_rules_driver.cc'), path.join(__dirname, '..', 'src', 'scan', 'ignore_rules.cc')],
  { encoding: 'utf8', env: childEnv });
  assert.equal(r.status, 0, r.stderr);
}

/** A git that reads no configuration but the repository's own. */
function git(cwd, args, input, okStatus = [0]) {
  const home = path.join(cwd, '..', 'home');
  fs.mkdirSync(home, { recursive: true });
  const env = { ...childEnv, HOME: home, XDG_CONFIG_HOME: home, GIT_CONFIG_NOSYSTEM: '1' };
  const r = spawnSync('git', args, { cwd, input, env, maxBuffer: 1 << 26 });
  assert.ok(okStatus.includes(r.status), `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

function bytewise(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

/** Every file of `tree` and every directory above one, relative to the root. */
function entriesOf(files) {
  const dirs = new Set();
  for (const f of files) {
    const parts = f.split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  return { files, dirs: [...dirs] };
}

/** The driver's answers: Map of 'd'/'f' + path to [verdict, line]. */
function ask(rulesFile, base, ignoreCase, records) {
  const input = Buffer.concat(records.map((r) => Buffer.from(`${r}\0`)));
  const r = spawnSync(driver, [rulesFile, base, ignoreCase ? '1' : '0'], { input, env: childEnv, maxBuffer: 1 << 26 });
  assert.equal(r.status, 0, `${r.error || ''} ${r.stderr}`);
  const lines = r.stdout.toString().split('\n');
  return new Map(records.map((rec, i) => {
    const [verdict, line] = lines[i].split(' ');
    return [rec, [verdict, Number(line)]];
  }));
}

/**
 * The walk over `files` with one rule file at `base` ("" or "dir/"): the
 * files kept, and the answers for every path the walk asked about.
 */
function walk(rulesFile, base, ignoreCase, files) {
  const { dirs } = entriesOf(files);
  const records = [...dirs.map((d) => `d${d}`), ...files.map((f) => `f${f}`)];
  const answers = ask(rulesFile, base, ignoreCase, records);
  const ignoredDir = (p) => {
    const parts = p.split('/');
    for (let i = 1; i < parts.length; i++) {
      if (answers.get(`d${parts.slice(0, i).join('/')}`)[0] === 'I') return true;
    }
    return false;
  };
  const kept = files.filter((f) => !ignoredDir(f) && answers.get(`f${f}`)[0] !== 'I').sort(bytewise);
  const asked = records.filter((r) => !ignoredDir(r.slice(1)));
  return { kept, answers, asked };
}

/**
 * Builds `tree` (with its rule file `rulesPath` holding `rules`) in a new
 * repository and compares the emulated walk with git: the files listed, and
 * the deciding line of every path asked about. Returns the differences.
 */
function compareWithGit(repo, tree, rulesPath, rules, ignoreCase) {
  fs.rmSync(repo, { recursive: true, force: true });
  fs.mkdirSync(repo, { recursive: true });
  git(repo, ['init', '-q']);
  git(repo, ['config', 'core.ignoreCase', String(ignoreCase)]);
  writeTree(repo, { ...tree, [rulesPath]: rules });
  const files = Object.keys({ ...tree, [rulesPath]: '' });
  const base = rulesPath.includes('/') ? rulesPath.slice(0, rulesPath.lastIndexOf('/') + 1) : '';
  const { kept, answers, asked } = walk(path.join(repo, rulesPath), base, ignoreCase, files);
  const listed = git(repo, ['ls-files', '-z', '-o', '--exclude-standard']).toString().split('\0').filter(Boolean).sort(bytewise);
  const differences = [];
  if (JSON.stringify(kept) !== JSON.stringify(listed)) differences.push({ kept, listed });
  // git check-ignore -v names the deciding line, for ignoring and for
  // negated lines alike; -n reports the paths no line matches.
  const out = git(repo, ['check-ignore', '--no-index', '-v', '-n', '-z', '--stdin'],
    Buffer.concat(asked.map((r) => Buffer.from(`${r.slice(1)}\0`))), [0, 1]).toString().split('\0');
  asked.forEach((rec, i) => {
    const [source, line, pattern] = out.slice(i * 4, i * 4 + 3);
    const expected = source === '' ? ['-', 0] : [pattern.startsWith('!') ? '!' : 'I', Number(line)];
    const got = answers.get(rec);
    if (got[0] !== expected[0] || got[1] !== expected[1]) differences.push({ path: rec, got, git: expected });
  });
  return differences;
}

test('the matcher against git', { skip: missing || (!dataDir && 'the shared ignore-rule cases are missing') }, async (t) => {
  const work = tempDir();
  buildDriver(work);
  const repo = path.join(work, 'repo');

  await t.test('the rule cases of node-ignore, with git as the reference', async () => {
    const { NODE_IGNORE_CASES, nodeIgnoreTree } = await import(path.join(dataDir, 'ignore-cases', 'node-ignore.mjs'));
    const failures = [];
    for (const [name, rules, paths] of NODE_IGNORE_CASES) {
      const tree = nodeIgnoreTree(rules, paths);
      const text = tree['.gitignore'];
      delete tree['.gitignore'];
      const differences = compareWithGit(repo, tree, '.gitignore', text, false);
      if (differences.length) failures.push({ name, differences });
    }
    assert.deepEqual(failures, []);
  });

  await t.test('a table of rules of gitignore(5), at the root, in a subdirectory and with ignoreCase', () => {
    // One row per rule: [rules, extra paths]. Every row runs over the same
    // tree, its rule file at the root and in sub/, case-sensitive and not.
    const paths = ['a', 'A', 'b.js', 'B.JS', 'x/a', 'x/b.js', 'x/y/a', 'x/y/z/b.js', 'doc/frotz/f', 'd/doc/frotz/f',
      'foo/bar/f', 'foo/x/bar/f', 'foo/x/y/bar', 'abc/def', '#h', '!i', 'sp ', 'sp', 'tab\t', '[x]', 'q?', 'star*'];
    const tree = {};
    for (const p of paths) {
      tree[p] = '';
      tree[`sub/${p}`] = '';
    }
    const rows = [
      ['\ufeffa\n'],                       // a byte order mark before the first line
      ['# a\n\n   \nb.js\n'],              // comments and blank lines
      ['\\#h\n\\!i\n'],                    // escaped leading # and !
      ['sp   \nq\\?\n'],                  // trailing spaces trimmed; an escaped ?
      ['sp\\ \n'],                         // an escaped trailing space kept
      ['*.js\n!x/b.js\n'],                 // negation, last line wins
      ['!x/b.js\n*.js\n'],                 // ... in the other order
      ['a/\n'],                            // a trailing slash: directories only
      ['/a\n'],                            // a leading slash anchors
      ['x/a\n'],                           // a middle slash anchors
      ['doc/frotz/\n'],                    // anchored directory
      ['frotz/\n'],                        // a directory at any depth
      ['x/*\n!x/y\n'],                     // '*' never crosses '/'
      ['x/?\n'],                           // '?' is one byte of a name
      ['[ab]\n[!x]*.js\n'],                // sets and negated sets
      ['[^a-b]\n'],                        // '^' negates too; ranges
      ['\\[x]\nstar\\*\n'],                // escaped brackets and stars
      ['**/a\n'],                          // leading **/
      ['x/**\n'],                          // trailing /**
      ['foo/**/bar\n'],                    // middle /**/
      ['x**\nfoo/**bar\n'],                // other ** are plain '*'
      ['foo**/bar\n!x/y**\n'],             // ... except after a literal head, as git matches them
      ['\\A\n[B]*\n[A-C].JS\n'],             // escaped and bracketed capitals under ignoreCase
      ['tab\t\n'],                         // a tab is not trimmed
      ['a\r\nb.js\r\n'],                   // CRLF line ends
      ['[a-\nb.js\\\n'],                   // an open '[' and a trailing backslash match nothing
      ['*\n!*/\n!*.js\n'],                 // a whitelist
    ];
    const failures = [];
    for (const [rules] of rows) {
      for (const rulesPath of ['.gitignore', 'sub/.gitignore']) {
        for (const ignoreCase of [false, true]) {
          const differences = compareWithGit(repo, tree, rulesPath, rules, ignoreCase);
          if (differences.length) failures.push({ rules, rulesPath, ignoreCase, differences });
        }
      }
    }
    assert.deepEqual(failures, []);
  });

  await t.test('random rules over random trees', () => {
    let seed = 12345;
    const rand = (n) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const pick = (list) => list[rand(list.length)];
    const names = ['a', 'b', 'ab', 'ba', '.a', 'a.b', 'A', 'bA', 'a-b', 'b[a]', 'a ', '#a', '!a', 'a\\b'];
    // Pattern pieces, escapes, spaces and broken brackets among them.
    const pieces = ['a', 'b', 'A', '.', '*', '*', '**', '***', '?', '/', '/', '[ab]', '[!a]', '[a-b]', '[^b]', '[a-]', '[]a]',
      '[[:alpha:]]', '[[:digit:]a]', '\\*', '\\a', '\\[', '\\', '\\ ', ' ', '[', ']', '[!', '#', '!', '-'];
    const failures = [];
    for (let round = 0; round < 30; round++) {
      const tree = {};
      const count = 8 + rand(20);
      for (let i = 0; i < count; i++) {
        const depth = 1 + rand(4);
        const parts = [];
        for (let d = 0; d < depth; d++) parts.push(pick(names));
        tree[parts.join('/')] = '';
      }
      // A path that is also a directory of another path stays a directory.
      for (const p of Object.keys(tree)) {
        if (Object.keys(tree).some((o) => o.startsWith(`${p}/`))) delete tree[p];
      }
      for (let set = 0; set < 6; set++) {
        const lines = [];
        const n = 1 + rand(5);
        for (let i = 0; i < n; i++) {
          let line = rand(4) === 0 ? '!' : '';
          const length = 1 + rand(5);
          for (let k = 0; k < length; k++) line += pick(pieces);
          if (rand(5) === 0) line += '/';
          lines.push(line);
        }
        const rules = `${lines.join('\n')}\n`;
        const rulesPath = rand(3) === 0 && tree['a/.gitignore'] === undefined && !('a' in tree) ? 'a/.gitignore' : '.gitignore';
        const ignoreCase = rand(4) === 0;
        const differences = compareWithGit(repo, tree, rulesPath, rules, ignoreCase);
        if (differences.length) failures.push({ rules, rulesPath, ignoreCase, tree: Object.keys(tree), differences });
      }
    }
    assert.deepEqual(failures.slice(0, 3), []);
  });
});

'use strict';
// The `velmor root [PATH]` command: JSON of the project root search for PATH
// or the working directory, exit codes for misuse.
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor } = require('./helpers');
const { makeTree } = require('./project-fixtures');

const cli = path.join(__dirname, '..', 'bin', 'velmor.js');
const run = (args, cwd) => spawnSync(process.execPath, [cli, 'root', ...args], { encoding: 'utf8', cwd });

const root = makeTree({ 'repo/.git/': null, 'repo/package.json': '{}', 'repo/yarn.lock': '', 'repo/src/lib/': null });

test('prints the search for PATH, or for the working directory, as JSON', () => {
  const expected = velmor.findProjectRootSync(`${root}/repo/src/lib`);
  assert.strictEqual(expected.gitRoot, `${root}/repo`);
  assert.strictEqual(expected.rootLockfile, `${root}/repo/yarn.lock`);
  for (const [args, cwd] of [[[`${root}/repo/src/lib`], undefined], [['src/lib'], `${root}/repo`], [[], `${root}/repo/src/lib`]]) {
    const child = run(args, cwd);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.strictEqual(child.stdout, `${JSON.stringify(expected, null, 2)}\n`);
    assert.deepStrictEqual(Object.keys(JSON.parse(child.stdout)), Object.keys(expected));
  }
});

test('misuse and search errors', () => {
  const empty = run(['']);
  assert.strictEqual(empty.status, 1);
  assert.strictEqual(empty.stdout, '');
  assert.match(empty.stderr, /^velmor root: findProjectRoot: start path is empty\n$/);

  const extra = run(['a', 'b']);
  assert.strictEqual(extra.status, 2);
  assert.match(extra.stderr, /usage: velmor root \[PATH\]/);

  const help = run(['--help']);
  assert.strictEqual(help.status, 0);
  assert.match(help.stdout, /usage: velmor root \[PATH\]/);
});

const runTop = (args, cwd) => spawnSync(process.execPath, [cli, ...args], { encoding: 'utf8', cwd });

test('velmor nearest [PATH] prints the nearest-files search as JSON', () => {
  const expected = velmor.findNearestProjectFilesSync(`${root}/repo/src/lib`);
  assert.strictEqual(expected.packageJson, `${root}/repo/package.json`);
  for (const [args, cwd] of [[[`${root}/repo/src/lib`], undefined], [['--', 'src/lib'], `${root}/repo`], [[], `${root}/repo/src/lib`]]) {
    const child = runTop(['nearest', ...args], cwd);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.strictEqual(child.stdout, `${JSON.stringify(expected, null, 2)}\n`);
  }
  const empty = runTop(['nearest', '']);
  assert.strictEqual(empty.status, 1);
  assert.match(empty.stderr, /^velmor nearest: .*start path is empty\n$/);
});

test('velmor --help, help, help COMMAND and --version print to stdout; misuse exits 2', () => {
  const { version } = require('../package.json');
  for (const args of [['--help'], ['-h'], ['help']]) {
    const child = runTop(args);
    assert.strictEqual(child.status, 0);
    assert.strictEqual(child.stderr, '');
    assert.match(child.stdout, /^usage: velmor COMMAND/);
    for (const name of ['hash', 'root', 'nearest']) assert.match(child.stdout, new RegExp(`^  ${name} `, 'm'));
  }
  for (const name of ['hash', 'root', 'nearest']) {
    const child = runTop(['help', name]);
    assert.strictEqual(child.status, 0);
    assert.match(child.stdout, new RegExp(`^usage: velmor ${name} `));
  }
  for (const args of [['--version'], ['-V'], ['version']]) assert.strictEqual(runTop(args).stdout, `velmor ${version}\n`);
  for (const args of [[], ['frobnicate'], ['help', 'frobnicate']]) {
    const child = runTop(args);
    assert.strictEqual(child.status, 2);
    assert.strictEqual(child.stdout, '');
    assert.match(child.stderr, /usage: velmor COMMAND/);
  }
});

test('every command refuses an unknown option with exit code 2, and -- ends the options', () => {
  const dashed = `${root}/repo/src/--bogus`;
  require('fs').mkdirSync(dashed, { recursive: true });
  const rows = [
    ['root', '--bogus'], ['root', '-x'], ['root', '--bogus=1'], ['nearest', '--bogus'], ['nearest', '-q'],
    ['hash', '--bogus'], ['hash', '-cx'], ['changed', '--bogus'], ['changed', '--root=.', '--nope'],
  ];
  for (const [name, ...args] of rows) {
    const child = runTop([name, ...args], `${root}/repo/src`);
    assert.strictEqual(child.status, 2, `${name} ${args.join(' ')}: ${child.stderr}`);
    assert.strictEqual(child.stdout, '');
    assert.match(child.stderr, new RegExp(`^velmor ${name}: unknown option '${args[args.length - 1]}'\\n(.|\\n)*usage: velmor ${name}`));
  }
  // After --, a name that looks like an option is a PATH.
  for (const name of ['root', 'nearest']) {
    const child = runTop([name, '--', '--bogus'], `${root}/repo/src`);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.strictEqual(child.stdout, `${JSON.stringify(velmor[name === 'root' ? 'findProjectRootSync' : 'findNearestProjectFilesSync'](dashed), null, 2)}\n`);
  }
});

test('a missing native module is a message that says what to do, not a stack trace', () => {
  for (const name of ['hash', 'root', 'nearest', 'changed']) {
    const child = spawnSync(process.execPath, [cli, name, '.'], { encoding: 'utf8', env: { ...process.env, VELMOR_ADDON_PATH: `${root}/no-such-module.node` } });
    assert.strictEqual(child.status, 1, name);
    assert.strictEqual(child.stdout, '');
    assert.match(child.stderr, /^velmor: cannot load the native module .*no-such-module\.node.*npm explore velmor -- npm run build-from-source/s, name);
    assert.doesNotMatch(child.stderr, /^\s+at /m, name);
  }
});

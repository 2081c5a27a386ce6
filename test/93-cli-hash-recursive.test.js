'use strict';
// `velmor hash -r DIR`: the lines `xxhsum -H2` prints for every file git
// lists under DIR, in byte order, named DIR/path.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawnSync } = require('child_process');
const { pseudoRandom } = require('./helpers');
const { runXxhsum } = require('./hash-fixtures');
const { isolatedEnv, makeRepo, gitEntries, byBytes } = require('./scan-surface-fixtures');

const cli = path.join(__dirname, '..', 'bin', 'velmor.js');
const env = isolatedEnv();
const hash = (args, options = {}) => spawnSync(process.execPath, [cli, 'hash', ...args], { env, encoding: 'utf8', maxBuffer: 1 << 26, ...options });

function repo() {
  return makeRepo(env, {
    files: {
      '.gitignore': 'dist/\n*.tmp\n', 'empty': '', 'block.bin': pseudoRandom(131073, 3), 'src/a.js': 'a', 'src/b c.js': 'b',
      'dist/out.js': 'ignored', 'x.tmp': 'ignored', 'new.js': 'untracked',
    },
    untracked: ['new.js'],
    forced: ['dist/kept.js'],
  });
}

test('velmor hash -r prints what xxhsum -H2 prints for the listed files, for each DIR in turn', { skip: runXxhsum([]) === null && 'xxhsum is not installed' }, () => {
  const dir = repo();
  // Named as given: an absolute DIR, a relative one, one with a trailing slash.
  for (const [args, cwd] of [[[dir]], [['src'], dir], [['./'], path.join(dir, 'src')]]) {
    const named = args[0];
    const prefix = named.endsWith('/') ? named : `${named}/`;
    const names = gitEntries(path.resolve(cwd || '.', named), env).sort(byBytes).map((n) => prefix + n.toString());
    const want = runXxhsum(names, { cwd });
    assert.equal(want.status, 0, want.stderr);
    const run = hash(['-r', ...args], { cwd });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, want.stdout, args.join(' '));
  }
  const twice = hash(['-r', path.join(dir, 'src'), dir]);
  assert.equal(twice.stdout, hash(['-r', path.join(dir, 'src')]).stdout + hash(['-r', dir]).stdout);
  assert.ok(!twice.stdout.includes('dist/out.js') && twice.stdout.includes('dist/kept.js'));
});

test('velmor hash -r usage errors and a DIR that cannot be scanned', () => {
  const dir = repo();
  const table = [
    // [args, exit code, stderr pattern]
    [['-r'], 2, /-r needs one or more DIRs/],
    [['-r', '-'], 2, /-r needs one or more DIRs/],
    [['-rc', dir], 2, /-r and -c cannot be given together/],
    [['-r', path.join(dir, 'missing'), dir], 1, /^velmor hash: .*missing: /],
  ];
  for (const [args, code, stderr] of table) {
    const run = hash(args);
    assert.equal(run.status, code, `${args.join(' ')}: ${run.stderr}`);
    assert.match(run.stderr, stderr, args.join(' '));
  }
  // The DIR that could not be scanned does not stop the others.
  assert.match(hash(['-r', path.join(dir, 'missing'), dir]).stdout, /^[0-9a-f]{32} {2}.*\/block\.bin$/m);
});

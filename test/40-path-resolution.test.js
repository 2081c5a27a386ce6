'use strict';
// How a start path becomes the first directory of the upward walk, where the
// walk stops, and how far it goes. The walk is observed through the paths the
// nearest-files search reports. Every walk here ends at a stop path inside
// the temporary folder, so nothing above it matters.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor, tempDir } = require('./helpers');

const repoRoot = path.join(__dirname, '..');
const { makeTree, makeLongDir, bothForms } = require('./project-fixtures');

const root = makeTree({
  'w/app/package.json': '{}',
  'w/app/src/tsconfig.json': '{}',
  'w/app/src/index.ts': '',
  'w/app/src/sub/': null,
  'w/node_modules/': null,
  'w/a/b/': null,
  'w/a/package.json': '{}',
  'w/link': { link: 'app/src' },
});
const at = (rel) => (rel === null ? null : `${root}/${rel}`);
const fromSrc = { packageJson: 'w/app/package.json', tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: 'w/node_modules' };
const none = { packageJson: null, tsconfigJson: null, nodeModules: null };

// stop1 defaults to the fixture root, so no walk leaves the fixture.
const cases = [
  { name: 'existing directory', start: 'w/app/src', want: fromSrc },
  { name: 'regular file starts in its directory', start: 'w/app/src/index.ts', want: fromSrc },
  { name: 'missing file stands for its nearest directory', start: 'w/app/src/new/file.ts', want: fromSrc },
  { name: 'path through a regular file', start: 'w/app/src/index.ts/x', want: fromSrc },
  { name: 'symbolic link is resolved', start: 'w/link', want: fromSrc },
  {
    name: 'dot-dot is kept in the text of a path that does not resolve',
    start: 'w/app/src/../missing',
    want: { packageJson: 'w/app/src/../package.json', tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: 'w/node_modules' },
  },
  {
    name: 'doubled slashes are not collapsed on the way up',
    start: 'w/a//b/missing',
    want: { packageJson: 'w/a//package.json', tsconfigJson: null, nodeModules: 'w/node_modules' },
  },
  { name: 'stop path equal to the start directory', start: 'w/app/src', stop1: 'w/app/src', want: none },
  { name: 'stop path below the start directory', start: 'w/app/src', stop1: 'w/app/src/sub', want: none },
  {
    name: 'stop path in another branch ends before the common ancestor',
    start: 'w/app/src', stop1: 'w/a/b',
    want: { packageJson: 'w/app/package.json', tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: null },
  },
  {
    name: 'stop path naming a file acts as its directory',
    start: 'w/app/src', stop1: 'w/app/package.json',
    want: { packageJson: null, tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: null },
  },
  {
    name: 'missing stop path acts as its nearest existing ancestor',
    start: 'w/app/src', stop1: 'w/app/nothing/here',
    want: { packageJson: null, tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: null },
  },
  {
    name: 'second stop path, first one not a string',
    start: 'w/app/src', stop1: 42, stop2: 'w/app',
    want: { packageJson: null, tsconfigJson: 'w/app/src/tsconfig.json', nodeModules: null },
  },
];

test('start and stop path resolution, sync and promise forms', async (t) => {
  for (const c of cases) {
    await t.test(c.name, async () => {
      const stop1 = c.stop1 === undefined ? root : typeof c.stop1 === 'string' ? at(c.stop1) : c.stop1;
      const stop2 = c.stop2 === undefined ? undefined : at(c.stop2);
      const want = { packageJson: at(c.want.packageJson), tsconfigJson: at(c.want.tsconfigJson), nodeModules: at(c.want.nodeModules) };
      const { sync, promised } = await bothForms('findNearestProjectFiles', at(c.start), stop1, stop2);
      assert.deepStrictEqual(sync, want);
      assert.deepStrictEqual(promised, want);
    });
  }
});

test('relative start paths are joined to the working directory', async () => {
  const saved = process.cwd();
  try {
    process.chdir(root);
    const want = { packageJson: at(fromSrc.packageJson), tsconfigJson: at(fromSrc.tsconfigJson), nodeModules: at(fromSrc.nodeModules) };
    for (const start of ['w/app/src', 'w/app/src/new/file.ts', './w/app/src/index.ts']) {
      const { sync, promised } = await bothForms('findNearestProjectFiles', start, root);
      assert.deepStrictEqual(sync, want, start);
      assert.deepStrictEqual(promised, want, start);
    }
    // From the root as working directory the join adds no second slash.
    process.chdir('/');
    const rel = `${root.slice(1)}/w/app/src/new/file.ts`;
    assert.deepStrictEqual(velmor.findNearestProjectFilesSync(rel, root), want);
  } finally {
    process.chdir(saved);
  }
});

test('an unresolvable absolute path of 4094 bytes is walked, one of 4095 is refused', async () => {
  const dir = `${root}/w/`;
  // Lengths in UTF-8 bytes; paths ending in a three-byte character check
  // that a long argument is read whole, not cut at a character boundary.
  for (const [bytes, tail, want] of [
    [4094, '', at('w/node_modules')], [4095, '', null], [5000, '', null],
    [4094, '\u20ac', at('w/node_modules')], [4095, '\u20ac', null], [4096, '\u20ac', null],
  ]) {
    const start = dir + 'x'.repeat(bytes - Buffer.byteLength(dir + tail)) + tail;
    assert.strictEqual(Buffer.byteLength(start), bytes);
    const label = `${bytes} bytes${tail ? ' ending in a 3-byte character' : ''}`;
    const near = await bothForms('findNearestProjectFiles', start, root);
    assert.strictEqual(near.sync.nodeModules, want, label);
    assert.strictEqual(near.promised.nodeModules, want, label);
    const rootSearch = await bothForms('findProjectRoot', start, root);
    assert.strictEqual(rootSearch.sync.nearestNodeModules, want, label);
    assert.strictEqual(rootSearch.promised.nearestNodeModules, want, label);
  }
  // Over-long stop paths are read whole as well; unresolvable, they stop nothing.
  const longStop = `/${'s'.repeat(5000)}`;
  assert.strictEqual(velmor.findNearestProjectFilesSync(at('w/app/src'), longStop, root).nodeModules, at('w/node_modules'));
});

test('the walk probes the start directory and at most 127 ancestors', async () => {
  // d1/d2/.../d130; the start d130 is level 0, so d3 is 127 levels up and
  // d2 is 128 levels up.
  const chain = Array.from({ length: 130 }, (_, i) => `d${i + 1}`);
  const base = makeTree({ [`${chain.join('/')}/`]: null, 'd1/d2/d3/package.json': '{}', 'd1/d2/tsconfig.json': '{}' });
  const start = path.join(base, ...chain);
  const near = await bothForms('findNearestProjectFiles', start, base);
  for (const result of [near.sync, near.promised]) {
    assert.deepStrictEqual(result, { packageJson: `${base}/d1/d2/d3/package.json`, tsconfigJson: null, nodeModules: null });
  }
  const rootSearch = await bothForms('findProjectRoot', start, base);
  for (const result of [rootSearch.sync, rootSearch.promised]) {
    assert.strictEqual(result.rootPackageJson, `${base}/d1/d2/d3/package.json`);
    assert.strictEqual(result.nearestTsconfigJson, null);
  }
});

test('a relative start path finds nothing once the working directory is gone', () => {
  // getcwd fails, so a relative path that realpath cannot resolve yields no
  // directory at all, while absolute paths still work.
  const gone = tempDir();
  const child = spawnSync(process.execPath, ['-e', `
    const velmor = require(${JSON.stringify(path.join(repoRoot, 'lib', 'native'))});
    process.chdir(${JSON.stringify(gone)});
    require('fs').rmdirSync(${JSON.stringify(gone)});
    const relative = velmor.findNearestProjectFilesSync('missing/x');
    const absolute = velmor.findNearestProjectFilesSync(${JSON.stringify(at('w/app/src'))}, ${JSON.stringify(root)});
    process.stdout.write(JSON.stringify([relative, absolute]));`], { encoding: 'utf8', cwd: os.tmpdir() });
  assert.strictEqual(child.status, 0, child.stderr);
  const [relative, absolute] = JSON.parse(child.stdout);
  assert.deepStrictEqual(relative, none);
  assert.strictEqual(absolute.packageJson, at('w/app/package.json'));
});

test('a candidate is probed only if it fits in 4095 characters', async () => {
  // Directories whose own path is L characters long, each holding every
  // entry: "/.git" fits up to L = 4090, "/package.json" and "/node_modules"
  // up to 4082, "/tsconfig.json" up to 4081. The entries are made from
  // inside the directory, as their full paths are too long to name.
  const base = tempDir();
  const saved = process.cwd();
  const rows = [
    [4081, { git: true, packageJson: true, tsconfigJson: true, nodeModules: true }],
    [4082, { git: true, packageJson: true, tsconfigJson: false, nodeModules: true }],
    [4083, { git: true, packageJson: false, tsconfigJson: false, nodeModules: false }],
    [4090, { git: true, packageJson: false, tsconfigJson: false, nodeModules: false }],
    [4091, { git: false, packageJson: false, tsconfigJson: false, nodeModules: false }],
  ];
  const made = [];
  try {
    for (const [length, fits] of rows) {
      const dir = makeLongDir(base, length);
      assert.strictEqual(dir.length, length);
      made.push(dir);

      const stop = path.dirname(dir);
      const near = velmor.findNearestProjectFilesSync(dir, stop);
      assert.deepStrictEqual(near, {
        packageJson: fits.packageJson ? `${dir}/package.json` : null,
        tsconfigJson: fits.tsconfigJson ? `${dir}/tsconfig.json` : null,
        nodeModules: fits.nodeModules ? `${dir}/node_modules` : null,
      }, `length ${length}`);
      const rootSearch = await velmor.findProjectRoot(dir, stop);
      assert.strictEqual(rootSearch.gitRoot, fits.git ? dir : null, `length ${length}`);
      assert.strictEqual(rootSearch.nearestPackageJson, near.packageJson, `length ${length}`);
    }
  } finally {
    // The temporary folder's removal cannot name these entries either.
    for (const dir of made) {
      process.chdir(dir);
      for (const entry of ['package.json', 'tsconfig.json', 'node_modules', '.git']) fs.rmSync(entry, { recursive: true, force: true });
    }
    process.chdir(saved);
  }
});

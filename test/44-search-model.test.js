'use strict';
// Both searches, in both forms, answer exactly as a model written from their
// rules with realpath(3) and stat(2) does (see project-fixtures.js), on trees
// that take every way through the resolution of the start path: links to
// folders and files, starts through links, folders this process may not
// search or list, paths at the length limit, files, missing paths and ".git"
// files. The same answers must come when the path calls are interrupted by
// signals.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor, tempDir } = require('./helpers');
const { makeTree, makeLongDir, searchAnswers, searchAnswersInChild, eintrLibrary } = require('./project-fixtures');

const linkTree = {
  'repo/.git/': null,
  'repo/package.json': '{}', 'repo/tsconfig.json': '{}', 'repo/yarn.lock': '', 'repo/pnpm-lock.yaml': '',
  'repo/node_modules/pkg/lib/': null,
  'repo/packages/app/package.json': '{}',
  'repo/packages/app/src/index.ts': '',
  'repo/packages/app/src/deep/er/': null,
  'repo/packages/app/tsconfig.json': { link: '../../tsconfig.json' },
  'repo/packages/app/node_modules': { link: '../../node_modules' },
  'repo/packages/alias': { link: 'app' },
  'repo/packages/app/src/up': { link: '../..' },
  'repo/src-link': { link: 'packages/app/src' },
  'repo/file-link': { link: 'packages/app/src/index.ts' },
  'repo/dangling': { link: 'nowhere' },
  'repo/loop': { link: 'loop' },
  'repo/vendor': { link: '../outside' },
  'outside/package.json': '{}',
  'outside/lib/': null,
};
const linkStarts = [
  'repo/packages/alias/src/deep', 'repo/src-link/deep/er/missing.ts', 'repo/vendor/lib', 'repo/dangling/x',
  'repo/loop/x', 'repo/packages/app/src/up/app/src', 'repo/file-link/x', 'repo//packages/./app/../app/src',
  'repo/packages/app/src/', 'repo/packages/app/src/..', 'repo/packages/app/src/deep/../missing', 'repo/missing',
];

const gitTree = {
  'main/.git/': null, 'main/package.json': '{}', 'main/package-lock.json': '',
  'main/sub/.git': 'gitdir: ../.git/modules/sub\n', 'main/sub/package.json': '{}', 'main/sub/src/': null,
  'wt/.git': 'gitdir: ../main/.git/worktrees/wt\n', 'wt/package.json': '{}', 'wt/lib/x.js': '',
  'linked/.git': { link: '../main/.git' }, 'linked/a/': null,
  'odd/.git': { link: '/dev/null' }, 'odd/b/': null,
};

/** Every entry of a tree as a start, then the extra starts. */
function startsOf(tree, extra = []) {
  return [...Object.keys(tree).map((rel) => rel.replace(/\/$/, '')), ...extra];
}

/** Cases of starts (relative to `root`, or absolute) by stop-path sets. */
function casesOf(root, starts, stopSets) {
  return starts.flatMap((start) => stopSets.map((stops) => ({
    start: start.startsWith('/') ? start : `${root}/${start}`,
    stops: stops.map((stop) => (typeof stop === 'string' && !stop.startsWith('/') ? `${root}/${stop}` : stop)),
  })));
}

function assertAnswers(cases, answers) {
  assert.strictEqual(answers.length, cases.length);
  answers.forEach(({ got, want }, i) => assert.deepStrictEqual(got, want, JSON.stringify(cases[i])));
}

async function assertInProcess(cases) {
  for (const c of cases) {
    const { got, want } = await searchAnswers(velmor, c);
    assert.deepStrictEqual(got, want, JSON.stringify(c));
  }
}

// Stop-path sets: none (the walk goes to the file-system root), the fixture
// root, a stop through a link, and a missing stop beside a real one.
const stopSets = [[], [''], ['repo/packages/alias'], [42, 'repo/missing/x']];

test('links to folders and files, and starts through them', async () => {
  const root = makeTree(linkTree);
  await assertInProcess(casesOf(root, startsOf(linkTree, linkStarts), stopSets.map((s) => (s[0] === '' ? [root] : s))));
});

test('.git files of work trees and submodules, a .git link, a .git that is a device', async () => {
  const root = makeTree(gitTree);
  await assertInProcess(casesOf(root, startsOf(gitTree, ['main/sub/src/missing/x', '/dev/null']), [[], [root]]));
});

test('relative starts and stops, from inside the tree and from the root folder', async () => {
  const root = makeTree(linkTree);
  const cases = [];
  for (const start of ['repo/packages/app/src', 'src-link/deep', 'packages/app/src/index.ts', 'x/y', '.', '..', 'src/', '']) {
    for (const cwd of [root, `${root}/repo`, '/']) {
      const rel = cwd === '/' && start !== '' ? `${root.slice(1)}/repo/${start}` : start;
      if (rel === '') continue;
      cases.push({ start: rel, stops: [], cwd }, { start: rel, stops: ['repo'], cwd });
    }
  }
  await assertInProcess(cases);
});

test('folders that cannot be searched or listed', async (t) => {
  // Permissions do not bind root: as root, the searches run in a child
  // process as the user nobody.
  const asRoot = process.getuid() === 0;
  if (asRoot) {
    // A checkout below a private folder (mktemp -d makes one) is out of the
    // user nobody's reach, and so is the module the child loads.
    const reach = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(require.resolve('./project-fixtures'))})`],
      { uid: 65534, gid: 65534, cwd: '/' });
    if (reach.status !== 0) return t.skip('the user nobody cannot read this checkout');
  }
  const base = tempDir('velmor-project-modes-');
  fs.chmodSync(base, 0o755);
  const tree = {
    'u/package.json': '{}', 'u/tsconfig.json': '{}',
    'u/closed/a/b/': null, 'u/closed/package.json': '{}',
    'u/noread/a/': null, 'u/noread/package.json': '{}',
    'u/d1/d2/d3/d4/nosearch/a/': null, 'u/d1/d2/d3/d4/package.json': '{}', 'u/d1/d2/d3/d4/nosearch/package.json': '{}',
    'u/d1/d2/d3/d4/nosearch/file.ts': '',
  };
  for (const [rel, value] of Object.entries(tree)) {
    const full = path.join(base, rel);
    fs.mkdirSync(rel.endsWith('/') ? full : path.dirname(full), { recursive: true });
    if (!rel.endsWith('/')) fs.writeFileSync(full, value);
  }
  const modes = { 'u/closed': 0o000, 'u/noread': 0o311, 'u/d1/d2/d3/d4/nosearch': 0o644 };
  for (const [rel, mode] of Object.entries(modes)) fs.chmodSync(path.join(base, rel), mode);
  const starts = [
    'u/closed', 'u/closed/a/b', 'u/closed/package.json', 'u/noread', 'u/noread/a', 'u/noread/missing',
    'u/d1/d2/d3/d4/nosearch', 'u/d1/d2/d3/d4/nosearch/a', 'u/d1/d2/d3/d4/nosearch/file.ts', 'u/d1/d2/d3/d4/nosearch/x/y',
  ];
  const cases = casesOf(base, starts, [[base], [`${base}/u/d1`]]);
  try {
    if (!asRoot) return await assertInProcess(cases);
    const answers = searchAnswersInChild(cases, { uid: 65534, gid: 65534 });
    // Had the child not lost root's rights, the closed folder would be searched.
    assert.strictEqual(answers[2].want.nearestSync.packageJson, `${base}/u/package.json`);
    assertAnswers(cases, answers);
  } finally {
    for (const rel of Object.keys(modes)) fs.chmodSync(path.join(base, rel), 0o755);
  }
});

test('paths at the 4095-byte limit', async () => {
  // Folders whose own path is L bytes long, each holding every entry; the
  // entries are made from inside, as some full paths are too long to name.
  const base = tempDir('velmor-project-long-');
  const saved = process.cwd();
  const made = [];
  const cases = [];
  try {
    for (const length of [4081, 4082, 4083, 4090, 4091, 4093, 4094, 4095]) {
      const dir = makeLongDir(base, length, ['yarn.lock']);
      assert.strictEqual(dir.length, length);
      made.push(dir);
      const parent = path.dirname(dir);
      // A short link to the folder: the start resolves to the long path.
      const link = `${base}/to${length}`;
      fs.symlinkSync(dir, link);
      for (const stops of [[], [base]]) {
        cases.push({ start: link, stops }, { start: `${link}/node_modules`, stops }, { start: `${link}/x`, stops });
        cases.push({ start: dir, stops }, { start: `${dir}/x`, stops }, { start: parent, stops });
        cases.push({ start: '.', stops, cwd: dir }, { start: 'node_modules', stops, cwd: dir }, { start: 'x/y', stops, cwd: dir });
        cases.push({ start: path.basename(dir), stops, cwd: parent }, { start: `${path.basename(dir)}/z`, stops, cwd: parent });
      }
    }
    await assertInProcess(cases);
  } finally {
    for (const dir of made) {
      process.chdir(dir);
      for (const entry of ['package.json', 'tsconfig.json', 'yarn.lock', 'node_modules', '.git']) fs.rmSync(entry, { recursive: true, force: true });
    }
    process.chdir(saved);
  }
});

test('interrupted path calls are repeated: the same answers under injected EINTR', { skip: !eintrLibrary() && 'no C compiler' }, () => {
  const root = makeTree({ ...linkTree, ...gitTree });
  const cases = [
    ...casesOf(root, startsOf(linkTree, linkStarts), [[], [root], ['repo/packages/alias']]),
    ...casesOf(root, startsOf(gitTree), [[root]]),
    { start: 'packages/app/src/index.ts', stops: [], cwd: `${root}/repo` },
    { start: 'missing/x', stops: ['repo'], cwd: `${root}/repo` },
  ];
  const log = path.join(tempDir('velmor-eintr-'), 'injected.log');
  assertAnswers(cases, searchAnswersInChild(cases, { eintrLog: log }));
  // Every kind of call the searches make met an interruption.
  const injected = new Set(fs.readFileSync(log, 'utf8').split('\n').filter(Boolean));
  assert.deepStrictEqual([...injected].sort(), ['fstat', 'fstatat', 'getcwd', 'open', 'openat2', 'readlink', 'realpath']);
});

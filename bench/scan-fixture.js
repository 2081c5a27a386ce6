'use strict';
// The scan benchmark's fixture, generated the same way on every machine:
//
//   monorepo/   a git repository of 40 packages: about 8,000 files that git
//               lists (tracked, plus a few untracked in each package), about
//               12,000 ignored build outputs under nested .gitignore files
//               with negations and an anchored rule, a rule in
//               .git/info/exclude, one force-added file that an ignore rule
//               matches, and an ignored node_modules of about 80,000 files.
//   node_modules of the repository: the real packages of
//               scan-packages/package-lock.json, installed with `npm ci`,
//               then copied (hard links where the file system allows) under
//               node_modules/.store/copy-N/ until the tree holds 80,000 files.
//
// Contents are pseudo-random bytes from fixed seeds; commits have a fixed
// author and date. The fixture is made once under bench/data/scan and made
// again when kVersion changes.
//
//   node scan-fixture.js   makes it (if needed) and prints its counts
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { pseudoRandom } = require('../test/helpers');

const kVersion = 'scan-fixture 1';
const kPackages = 40;
const kNodeModulesFiles = 80000;
const dataDir = path.join(__dirname, 'data', 'scan');
const repoDir = path.join(dataDir, 'monorepo');
const packagesDir = path.join(dataDir, 'packages');

// Each package: 6 source folders of 30 files, 15 tests, 5 of which are left
// untracked, its own files; ignored: dist/ (200), coverage/ (80), the
// anchored generated/ (20), and logs, one of which a negation brings back.
const kSourceDirs = ['components', 'hooks', 'utils', 'lib/core', 'lib/io', 'generated'];
const kSourceFiles = 30;
const kTests = 15;
const kUntrackedTests = 5;

const rootGitignore = `# build outputs and dependencies
node_modules/
*.log
.env
/build/
*.tsbuildinfo
.cache/
`;

// dist/ and coverage/ anywhere below the package; /generated/ only at its
// top (so src/generated/ stays); important.log is brought back.
const packageGitignore = `dist/
coverage/
/generated/
!important.log
*.snap.tmp
`;

let seed = 1;
function writeFile(rel, size) {
  const full = path.join(repoDir, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, pseudoRandom(size, seed++));
}
const sizeOf = (i) => 300 + ((i * 7919) % 5700);

function makeSources() {
  let i = 0;
  fs.writeFileSync(path.join(repoDir, '.gitignore'), rootGitignore);
  fs.writeFileSync(path.join(repoDir, 'package.json'), '{ "name": "monorepo", "private": true, "workspaces": ["packages/*"] }\n');
  writeFile('README.md', 2000);
  writeFile('build/out.js', 4000);
  writeFile('tsconfig.tsbuildinfo', 3000);
  writeFile('.env', 100);
  writeFile('settings.local', 100);
  for (let p = 0; p < kPackages; p++) {
    const pkg = `packages/pkg-${String(p).padStart(2, '0')}`;
    fs.mkdirSync(path.join(repoDir, pkg), { recursive: true });
    fs.writeFileSync(path.join(repoDir, pkg, '.gitignore'), packageGitignore);
    fs.writeFileSync(path.join(repoDir, pkg, 'package.json'), `{ "name": "pkg-${p}", "version": "1.0.0" }\n`);
    writeFile(`${pkg}/README.md`, sizeOf(i++));
    writeFile(`${pkg}/tsconfig.json`, 200);
    writeFile(`${pkg}/important.log`, 500);
    writeFile(`${pkg}/debug.log`, 500);
    for (const dir of kSourceDirs) {
      for (let f = 0; f < kSourceFiles; f++) writeFile(`${pkg}/src/${dir}/file-${f}.ts`, sizeOf(i++));
    }
    for (let f = 0; f < kTests; f++) writeFile(`${pkg}/test/${f < kUntrackedTests ? 'untracked' : 'case'}-${f}.test.ts`, sizeOf(i++));
    for (let f = 0; f < 200; f++) writeFile(`${pkg}/dist/${f % 4 === 0 ? 'esm/' : ''}file-${f}.js`, sizeOf(i++));
    for (let f = 0; f < 80; f++) writeFile(`${pkg}/coverage/lcov-report/file-${f}.html`, sizeOf(i++));
    for (let f = 0; f < 20; f++) writeFile(`${pkg}/generated/schema-${f}.json`, sizeOf(i++));
    writeFile(`${pkg}/test/__snapshots__/case.snap.tmp`, 400);
  }
}

function git(args) {
  const env = {
    ...process.env,
    GIT_AUTHOR_NAME: 'bench', GIT_AUTHOR_EMAIL: 'bench@example.com', GIT_AUTHOR_DATE: '2026-01-01T00:00:00Z',
    GIT_COMMITTER_NAME: 'bench', GIT_COMMITTER_EMAIL: 'bench@example.com', GIT_COMMITTER_DATE: '2026-01-01T00:00:00Z',
    GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null',
  };
  return execFileSync('git', args, { cwd: repoDir, env, stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 30 });
}

function commitSources() {
  git(['init', '-q', '-b', 'main']);
  fs.writeFileSync(path.join(repoDir, '.git', 'info', 'exclude'), '*.local\n');
  git(['add', '-A']);
  // Untracked files stay out of the commit; one ignored file is tracked.
  git(['rm', '-q', '--cached', '--', ':(glob)packages/*/test/untracked-*']);
  git(['add', '-f', 'packages/pkg-00/dist/file-1.js']);
  git(['commit', '-q', '-m', 'fixture']);
}

/** Regular files under `dir`, counted. */
function countFiles(dir) {
  let n = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    if (e.isDirectory()) n += countFiles(path.join(dir, e.name));
    else n++;
  }
  return n;
}

/** Copies `from` to `to`, linking files where the file system allows. */
function copyTree(from, to) {
  fs.mkdirSync(to, { recursive: true });
  let n = 0;
  for (const e of fs.readdirSync(from, { withFileTypes: true })) {
    const a = path.join(from, e.name);
    const b = path.join(to, e.name);
    if (e.isDirectory()) n += copyTree(a, b);
    else if (e.isSymbolicLink()) { fs.symlinkSync(fs.readlinkSync(a), b); n++; }
    else {
      try { fs.linkSync(a, b); } catch { fs.copyFileSync(a, b); }
      n++;
    }
  }
  return n;
}

function makeNodeModules() {
  const installed = path.join(packagesDir, 'node_modules');
  if (!fs.existsSync(path.join(packagesDir, '.complete'))) {
    fs.rmSync(packagesDir, { recursive: true, force: true });
    fs.mkdirSync(packagesDir, { recursive: true });
    for (const f of ['package.json', 'package-lock.json']) fs.copyFileSync(path.join(__dirname, 'scan-packages', f), path.join(packagesDir, f));
    execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: packagesDir, stdio: 'inherit' });
    fs.writeFileSync(path.join(packagesDir, '.complete'), '');
  }
  const target = path.join(repoDir, 'node_modules');
  let n = copyTree(installed, target);
  const names = fs.readdirSync(installed).filter((name) => !name.startsWith('.')).sort();
  for (let copy = 2; n < kNodeModulesFiles; copy++) {
    for (const name of names) {
      if (n >= kNodeModulesFiles) break;
      n += copyTree(path.join(installed, name), path.join(target, '.store', `copy-${copy}`, 'node_modules', name));
    }
  }
  return n;
}

/** Makes the fixture unless a complete one of this version is there; returns its paths. */
function makeFixture() {
  const marker = path.join(dataDir, '.complete');
  if (!fs.existsSync(marker) || fs.readFileSync(marker, 'utf8') !== kVersion) {
    fs.rmSync(repoDir, { recursive: true, force: true });
    fs.mkdirSync(repoDir, { recursive: true });
    seed = 1;
    makeSources();
    commitSources();
    makeNodeModules();
    fs.writeFileSync(marker, kVersion);
  }
  return { repoDir, nodeModulesDir: path.join(repoDir, 'node_modules') };
}

/** What git lists in the fixture (NUL-terminated, relative, sorted by git). */
function gitListing() {
  return git(['ls-files', '-z', '-co', '--exclude-standard']);
}

module.exports = { makeFixture, gitListing, countFiles, repoDir };

if (require.main === module) {
  const t0 = Date.now();
  makeFixture();
  const listed = gitListing().toString().split('\0').filter(Boolean).length;
  const all = countFiles(repoDir) - countFiles(path.join(repoDir, '.git'));
  console.log(`${repoDir}: ${all} files outside .git, ${listed} listed by git, ` +
    `${countFiles(path.join(repoDir, 'node_modules'))} in node_modules (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
}

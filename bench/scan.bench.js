'use strict';
// Listing a project's inputs as git sees them, on the generated monorepo of
// scan-fixture.js (about 100,000 files, 8,000 listed), side by side in one
// run with
//   git ls-files -co --exclude-standard, globby (gitignore: true, sync, the
//   faster of its two forms), Nx's native workspace context (walk and hash,
//   cold: a fresh data folder every round), today's module paths (git
//   ls-files + hashFiles, git ls-files + FileHashCache), fdir on the
//   node_modules tree,
// and the C floors of scan-floor.c: threads reading the same directories,
// the same with an lstat of each listed file, the same with a read and
// XXH3-128 of each listed file. Every case runs again on 2 cores (taskset -c
// 0,1) against floors on 2 cores. Each contender runs in a child process of
// its own, the floors too; a figure is the best of the passes of the median
// of the rounds.
//
// Options: --quick (see report.js).
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const fixture = require('./scan-fixture');

const ROUNDS = Number(process.env.BENCH_ROUNDS) || (require('./report').quick ? 3 : 11);
const PASSES = Number(process.env.BENCH_PASSES) || (require('./report').quick ? 1 : 3);
const dataDir = path.join(__dirname, 'data', 'scan');
const root = fixture.repoDir;
const nodeModules = path.join(root, 'node_modules');

/** The package's scan(), or null while it is not built. */
function scanApi() {
  try {
    const api = require('..');
    return typeof api.scan === 'function' ? api : null;
  } catch {
    return null;
  }
}

const gitList = () => execFileSync('git', ['ls-files', '-z', '-co', '--exclude-standard'], { cwd: root, maxBuffer: 1 << 30 })
  .toString('utf8').split('\0').filter(Boolean);

function cacheFile(name) {
  const dir = path.join(dataDir, 'caches');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

/** One run of a cache over an unchanged tree: open, changes() (which must be none), close. */
async function unchangedRun(FileHashCache, options) {
  const cache = await FileHashCache.open(options);
  try {
    const { added, modified, removed } = await cache.changes();
    if (added.length + modified.length + removed.length !== 0) throw new Error('the cache saw changes');
    return cache.files.length;
  } finally {
    cache.close();
  }
}

/** Each contender returns the number of files it produced, so runs can be compared. */
const contenders = {
  async scanList() {
    return (await scanApi().scan(root)).files.length;
  },
  async scanHash() {
    return (await scanApi().scan(root, { hash: true })).digests.length / 16;
  },
  scanCache: (ctx) => unchangedRun(scanApi().FileHashCache, { file: ctx.cache, root, scan: true }),
  async hashTree() {
    // One digest: there is no count of files to give.
    await scanApi().hashTree(root);
    return null;
  },
  async scanNodeModules() {
    return (await scanApi().scan(nodeModules, { ignore: 'none' })).files.length;
  },
  async gitLsFiles() {
    return gitList().length;
  },
  async globby(ctx) {
    return ctx.globby.globbySync('**', { cwd: root, gitignore: true, dot: true, ignore: ['**/.git/**'] }).length;
  },
  async gitHashFiles() {
    const { hashFiles } = require('..');
    const files = gitList().map((p) => path.join(root, p));
    return (await hashFiles(files)).length;
  },
  gitCache: (ctx) => unchangedRun(require('..').FileHashCache, { file: ctx.cache, root, files: gitList() }),
  async nxCold(ctx) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-bench-nx-'));
    try {
      const context = new ctx.nx.WorkspaceContext(root, dir);
      if (typeof context.ready === 'function') await context.ready();
      return context.allFileData().length;
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  },
  async fdir(ctx) {
    return (await new ctx.fdir().withRelativePaths().crawl(nodeModules).withPromise()).length;
  },
};

/** Child: prepares one contender, warms it up, prints { ms, count }. */
async function child(name) {
  const ctx = {};
  if (name === 'globby') ctx.globby = await import('globby');
  if (name === 'nxCold') ctx.nx = require(require.resolve('nx/src/native', { paths: [__dirname] }));
  if (name === 'fdir') ctx.fdir = require('fdir').fdir;
  if (name === 'scanCache' || name === 'gitCache') {
    // A cache written over the same list, so that the measured runs find nothing changed.
    ctx.cache = cacheFile(name);
    const { FileHashCache } = require('..');
    const opened = await FileHashCache.open({ file: ctx.cache, root, files: gitList() });
    await opened.changes();
    await opened.write();
    opened.close();
  }
  const run = contenders[name];
  let count = await run(ctx);
  const times = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = process.hrtime.bigint();
    count = await run(ctx);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  process.stdout.write(JSON.stringify({ ms: times[times.length >> 1], count }));
}

/** Runs a contender in a child, on the cores given (null: all); returns { ms, count } or { error }. */
function measure(name, cpus) {
  const argv = [process.execPath, __filename, '--child', name];
  const cmd = cpus ? ['taskset', '-c', cpus, ...argv] : argv;
  const r = spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 26 });
  if (r.status !== 0) return { error: (r.stderr || r.error?.message || `exit ${r.status}`).trim().split('\n').slice(-1)[0] };
  return JSON.parse(r.stdout);
}

// ---------------------------------------------------------------- floors

/**
 * The directories a scan with git's rules reads (every directory below the
 * root that is neither ignored nor .git nor inside either) with the listed
 * files directly in each, as the NUL-terminated plan scan-floor.c reads.
 */
function floorPlan(base, listed) {
  const git = (args, input) => execFileSync('git', args, { cwd: base, input, maxBuffer: 1 << 30 })
    .toString('utf8').split('\0').filter((p) => p.endsWith('/')).map((p) => p.slice(0, -1));
  // --directory folds both a directory a rule ignores and one that no rule
  // ignores but whose files all are (a scan reads that one, as git does):
  // only the first kind is left out, and below the second its directories
  // are asked about one by one.
  const folded = git(['ls-files', '-z', '-o', '-i', '--exclude-standard', '--directory']);
  const ignoredOf = (dirs) => {
    if (dirs.length === 0) return [];
    try {
      return git(['check-ignore', '--stdin', '-z'], dirs.map((d) => `${d}/\0`).join(''));
    } catch (err) {
      if (err.status === 1) return []; // none of them is ignored
      throw err;
    }
  };
  const ignoredDirs = new Set(ignoredOf(folded));
  const below = [];
  const collect = (rel) => {
    for (const e of fs.readdirSync(path.join(base, rel), { withFileTypes: true })) {
      if (!e.isDirectory() || e.name === '.git') continue;
      below.push(`${rel}/${e.name}`);
      collect(`${rel}/${e.name}`);
    }
  };
  for (const dir of folded) if (!ignoredDirs.has(dir)) collect(dir);
  for (const dir of ignoredOf(below)) ignoredDirs.add(dir);
  const byDir = new Map();
  for (const rel of listed) {
    const slash = rel.lastIndexOf('/');
    const dir = slash < 0 ? '' : rel.slice(0, slash);
    if (!byDir.has(dir)) byDir.set(dir, []);
    byDir.get(dir).push(rel.slice(slash + 1));
  }
  const parts = [];
  const visit = (rel) => {
    parts.push(`D${rel ? path.join(base, rel) : base}\0`);
    for (const name of byDir.get(rel) || []) parts.push(`F${name}\0`);
    for (const e of fs.readdirSync(path.join(base, rel), { withFileTypes: true })) {
      const child = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory() && e.name !== '.git' && !ignoredDirs.has(child)) visit(child);
    }
  };
  visit('');
  return Buffer.from(parts.join(''));
}

/** Builds scan-floor.c; returns the program's path, or null without a C compiler or libxxhash. */
function buildFloor() {
  const bin = path.join(dataDir, 'scan-floor');
  const built = spawnSync('cc', ['-O2', '-pthread', '-o', bin, path.join(__dirname, 'scan-floor.c'), '-lxxhash'], { encoding: 'utf8' });
  return built.error || built.status !== 0 ? null : bin;
}

/** The floor's best pass in ms (after a warm-up pass), or null. */
function floor(bin, plan, mode, threads, cpus) {
  const argv = [bin, plan, mode, String(threads), String(ROUNDS + 1)];
  const cmd = cpus ? ['taskset', '-c', cpus, ...argv] : argv;
  const r = spawnSync(cmd[0], cmd.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) return null;
  const times = r.stdout.trim().split('\n').slice(1).map(Number).sort((a, b) => a - b);
  return times.length ? times[times.length >> 1] : null;
}

// ---------------------------------------------------------------- main

function main() {
  const { record } = require('./report');
  const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
  const t0 = Date.now();
  fixture.makeFixture();
  const listed = gitList();
  console.log(`fixture ready in ${((Date.now() - t0) / 1000).toFixed(1)} s: ${fixture.countFiles(root) - fixture.countFiles(path.join(root, '.git'))} files, ` +
    `${listed.length} listed by git, ${fixture.countFiles(nodeModules)} in node_modules`);
  const scanThere = scanApi() !== null;
  if (!scanThere) console.log('scan() is not in the package yet: the rows of scan, hashTree and FileHashCache.open({ scan }) are skipped');

  const bin = buildFloor();
  const planFile = path.join(dataDir, 'floor-plan.bin');
  if (bin) fs.writeFileSync(planFile, floorPlan(root, listed));
  else console.log('scan floors: no C compiler or libxxhash, floors not measured');

  const settings = [{ label: `${cores} cores`, cpus: null, threads: cores, suffix: '' }];
  if (cores > 2 && spawnSync('taskset', ['-c', '0,1', 'true']).status === 0) settings.push({ label: '2 cores', cpus: '0,1', threads: 2, suffix: '.cores2' });
  else console.log('2-core rows: taskset is missing or the machine has no more than 2 cores; skipped');

  for (const s of settings) {
    const names = ['gitLsFiles', 'globby', 'gitHashFiles', 'gitCache', 'nxCold', 'fdir', ...(scanThere ? ['scanList', 'scanHash', 'hashTree', 'scanCache', 'scanNodeModules'] : [])];
    // Contenders take turns over the passes and keep their best median, so
    // that a burst of load on the machine hits them alike.
    // The floors take their turns in the same passes.
    const r = {};
    const floors = {};
    for (let pass = 0; pass < PASSES; pass++) {
      for (const name of names) {
        const m = measure(name, s.cpus);
        if (m.error) r[name] = r[name] || m;
        else if (!r[name] || r[name].error || m.ms < r[name].ms) r[name] = m;
      }
      for (const mode of bin ? ['walk', 'stat', 'hash'] : []) {
        const ms = floor(bin, planFile, mode, s.threads, s.cpus);
        if (ms !== null && !(floors[mode] <= ms)) floors[mode] = ms;
      }
    }

    console.log(`\n-- ${s.label} (median of ${ROUNDS} rounds, best of ${PASSES} passes)`);
    const labels = {
      scanList: 'scan()', scanHash: 'scan({ hash: true })', hashTree: 'hashTree()', scanCache: 'FileHashCache.open({ scan }) + changes()',
      scanNodeModules: "scan(node_modules, { ignore: 'none' })", gitLsFiles: 'git ls-files -co --exclude-standard',
      globby: 'globbySync (gitignore: true)', gitHashFiles: 'git ls-files + hashFiles', gitCache: 'git ls-files + FileHashCache',
      nxCold: 'Nx WorkspaceContext, cold', fdir: 'fdir (node_modules)',
    };
    for (const name of names) {
      const m = r[name];
      const what = m.count === null ? 'one digest' : `${m.count} files`;
      console.log(`  ${labels[name].padEnd(42)} ${m.error ? `not measured: ${m.error}` : `${m.ms.toFixed(2).padStart(8)} ms  ${what}`}`);
    }
    for (const [mode, label] of [['walk', 'directory reads'], ['stat', 'directory reads + lstat'], ['hash', 'directory reads + read + XXH3-128']]) {
      if (floors[mode]) console.log(`  ${`C floor, ${label}`.padEnd(42)} ${floors[mode].toFixed(2).padStart(8)} ms  ${s.threads} threads`);
    }
    if (!scanThere) continue;
    if (r.scanList.count !== undefined && r.gitLsFiles.count !== undefined && r.scanList.count !== r.gitLsFiles.count) {
      console.log(`  note: scan() listed ${r.scanList.count} files, git ${r.gitLsFiles.count}`);
    }
    const row = (id, label, velmor, peer, peerName, floorMs, floorName, ref, refName) => {
      if (!velmor || velmor.error) return;
      record({
        id: id + s.suffix, label: `${label}, ${s.label}`, velmor: velmor.ms, unit: 'ms', higherIsBetter: false,
        ...(peer && !peer.error ? { peer: peer.ms, peerName } : {}),
        ...(floorMs ? { floor: floorMs, floorName } : {}),
        ...(ref && !ref.error ? { ref: ref.ms, refName } : {}),
        ...(peer && peer.error ? { note: `${peerName} not measured: ${peer.error}` } : {}),
      });
    };
    row('scan.list.gitLsFiles', 'scan() of the monorepo', r.scanList, r.gitLsFiles, 'git ls-files');
    row('scan.list.globby', 'scan() of the monorepo', r.scanList, r.globby, 'globbySync');
    row('scan.list.floor', 'scan() of the monorepo', r.scanList, null, null, floors.walk, 'C walk');
    row('scan.hash.floor', 'scan({ hash: true }) of the monorepo', r.scanHash, r.gitHashFiles, 'git ls-files + hashFiles', floors.hash, 'C walk + read + XXH3');
    row('scan.hash.nx', 'scan({ hash: true }) of the monorepo', r.scanHash, r.nxCold, 'Nx cold');
    row('scan.hashTree', 'hashTree() of the monorepo', r.hashTree, r.nxCold, 'Nx cold', floors.hash, 'C walk + read + XXH3', r.scanHash, 'scan({ hash: true })');
    row('scan.cache.floor', 'FileHashCache.open({ scan }) + changes(), nothing changed', r.scanCache, null, null, floors.stat, 'C walk + lstat');
    row('scan.cache.gitCache', 'FileHashCache.open({ scan }) + changes(), nothing changed', r.scanCache, r.gitCache, 'git ls-files + FileHashCache');
    row('scan.nodeModules.fdir', "scan(node_modules, { ignore: 'none' })", r.scanNodeModules, r.fdir, 'fdir');
  }
}

if (process.argv[2] === '--child') {
  child(process.argv[3]).catch((err) => {
    console.error(err && err.stack ? err.stack : err);
    process.exit(1);
  });
} else {
  main();
}

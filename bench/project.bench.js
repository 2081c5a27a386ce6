'use strict';
// Project discovery from a directory 12 levels below the project root:
// velmor's searches side by side with find-up and empathic (one call per
// name) and with the best hand-written JavaScript, a single upward walk with
// one fs.statSync per probe. Rounds are interleaved and the median of each
// is reported, so that load on the machine hits every contender alike.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const velmor = require('../lib/native');
const empathic = require('empathic/find');
const report = require('./report');

const DEPTH = 12;
const ROUNDS = Number(process.env.BENCH_ROUNDS) || 15;
const TARGET_MS = Number(process.env.BENCH_ROUND_MS) || 60;

function makeFixture() {
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-bench-project-')));
  process.on('exit', () => fs.rmSync(base, { recursive: true, force: true }));
  const root = path.join(base, 'workspace', 'repo');
  fs.mkdirSync(path.join(root, '.git'), { recursive: true });
  fs.mkdirSync(path.join(root, 'node_modules'));
  fs.writeFileSync(path.join(root, 'package.json'), '{}\n');
  fs.writeFileSync(path.join(root, 'tsconfig.json'), '{}\n');
  fs.writeFileSync(path.join(root, 'pnpm-lock.yaml'), '\n');
  let start = root;
  for (let i = 1; i <= DEPTH; i++) start = path.join(start, `level${i}`);
  fs.mkdirSync(start, { recursive: true });
  return { root, start };
}

const noThrow = { throwIfNoEntry: false };

// Candidate paths by plain concatenation, the fastest way; path.join, the
// idiomatic one, normalises the whole path again on every probe.
const concat = (dir, name) => (dir === '/' ? `/${name}` : `${dir}/${name}`);

function startDir(startPath, resolve = path.resolve) {
  const dir = resolve(startPath);
  const info = fs.statSync(dir, noThrow);
  return info && !info.isDirectory() ? path.dirname(dir) : dir;
}

/** The nearest package.json, tsconfig.json and node_modules in one walk. */
function handNearest(startPath, join = concat, resolve = path.resolve) {
  let dir = startDir(startPath, resolve);
  let packageJson = null, tsconfigJson = null, nodeModules = null;
  for (let budget = 128; budget > 0; budget--) {
    if (packageJson === null) {
      const p = join(dir, 'package.json');
      const info = fs.statSync(p, noThrow);
      if (info && info.isFile()) packageJson = p;
    }
    if (tsconfigJson === null) {
      const p = join(dir, 'tsconfig.json');
      const info = fs.statSync(p, noThrow);
      if (info && info.isFile()) tsconfigJson = p;
    }
    if (nodeModules === null) {
      if (path.basename(dir) === 'node_modules') nodeModules = dir;
      else {
        const p = join(dir, 'node_modules');
        const info = fs.statSync(p, noThrow);
        if (info && info.isDirectory()) nodeModules = p;
      }
    }
    if (packageJson !== null && tsconfigJson !== null && nodeModules !== null) break;
    const parent = path.dirname(dir);
    if (parent === dir) break;
    dir = parent;
  }
  return { packageJson, tsconfigJson, nodeModules };
}

/** The project root search in one walk: git roots, outermost package files, lock file. */
function handRoot(startPath, join = concat) {
  let dir = startDir(startPath);
  const r = {
    gitRoot: null, gitSuperRoot: null, nearestPackageJson: null, rootPackageJson: null,
    nearestTsconfigJson: null, rootTsconfigJson: null, nearestNodeModules: null, rootNodeModules: null,
    rootLockfile: null,
  };
  for (let budget = 128; budget > 0; budget--) {
    const git = fs.statSync(join(dir, '.git'), noThrow);
    if (git && (git.isDirectory() || git.isFile())) {
      if (r.gitRoot === null) r.gitRoot = dir;
      if (git.isDirectory()) r.gitSuperRoot = dir;
    }
    if (r.gitRoot === null || r.gitRoot === dir) {
      const pkg = join(dir, 'package.json');
      const pkgInfo = fs.statSync(pkg, noThrow);
      if (pkgInfo && pkgInfo.isFile()) { r.nearestPackageJson ??= pkg; r.rootPackageJson = pkg; }
      const ts = join(dir, 'tsconfig.json');
      const tsInfo = fs.statSync(ts, noThrow);
      if (tsInfo && tsInfo.isFile()) { r.nearestTsconfigJson ??= ts; r.rootTsconfigJson = ts; }
      if (path.basename(dir) === 'node_modules') { r.nearestNodeModules ??= dir; r.rootNodeModules = dir; } else {
        const nm = join(dir, 'node_modules');
        const nmInfo = fs.statSync(nm, noThrow);
        if (nmInfo && nmInfo.isDirectory()) { r.nearestNodeModules ??= nm; r.rootNodeModules = nm; }
      }
    }
    const parent = path.dirname(dir);
    if (parent === dir) break;
    dir = parent;
  }
  if (r.gitSuperRoot === r.gitRoot) r.gitSuperRoot = null;
  if (r.rootPackageJson !== null) {
    const lockDir = path.dirname(r.rootPackageJson);
    let newest = -1n;
    for (const name of ['pnpm-lock.yaml', 'yarn.lock', 'package-lock.json']) {
      const p = join(lockDir, name);
      const info = fs.statSync(p, { throwIfNoEntry: false, bigint: true });
      if (info && info.isFile() && info.mtimeNs > newest) { newest = info.mtimeNs; r.rootLockfile = p; }
    }
  }
  return r;
}

/** Nanoseconds per call of `fn`, over a batch sized to about TARGET_MS. */
function measure(fn, calls) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) fn();
  return Number(process.hrtime.bigint() - t0) / calls;
}

function calibrate(fn) {
  let calls = 16;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) fn();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (ms > 10) return Math.max(16, Math.round(calls * TARGET_MS / ms));
    calls *= 4;
  }
}

/** The same for a function returning a promise, awaited call after call. */
async function measureAsync(fn, calls) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) await fn();
  return Number(process.hrtime.bigint() - t0) / calls;
}

async function calibrateAsync(fn) {
  let calls = 16;
  for (;;) {
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < calls; i++) await fn();
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (ms > 10) return Math.max(16, Math.round(calls * TARGET_MS / ms));
    calls *= 4;
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[sorted.length >> 1];
}

function printGroup(title, contenders, medians) {
  const own = medians[0];
  console.log(`\n${title}`);
  console.log(`${'contender'.padEnd(48)} ${'µs/call'.padStart(9)} ${'vs velmor'.padStart(10)}`);
  contenders.forEach((c, i) => {
    console.log(`${c.name.padEnd(48)} ${(medians[i] / 1000).toFixed(2).padStart(9)} ${(medians[i] / own).toFixed(2).padStart(9)}x`);
  });
  return medians;
}

function runGroup(title, contenders) {
  const calls = contenders.map((c) => calibrate(c.fn));
  const samples = contenders.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    contenders.forEach((c, i) => samples[i].push(measure(c.fn, calls[i])));
  }
  return printGroup(title, contenders, samples.map(median));
}

/** runGroup for contenders whose fn returns a promise (sync ones are wrapped). */
async function runAsyncGroup(title, contenders) {
  const calls = [];
  for (const c of contenders) calls.push(await calibrateAsync(c.fn));
  const samples = contenders.map(() => []);
  for (let round = 0; round < ROUNDS; round++) {
    for (let i = 0; i < contenders.length; i++) {
      samples[i].push(await measureAsync(contenders[i].fn, calls[i]) / (contenders[i].fn.perCall || 1));
    }
  }
  return printGroup(title, contenders, samples.map(median));
}

/** `fn` started `n` times at once and awaited together, timed per call. */
function inFlight(fn, n) {
  const batch = () => Promise.all(Array.from({ length: n }, fn));
  batch.perCall = n;
  return batch;
}

// The floor of a call awaited one by one, in C: the calling thread sleeps
// in epoll_wait on an eventfd, as the event loop does, while a worker that
// spins for work (as the pool's do) takes each job at once, busies itself
// for as long as the synchronous search takes, and writes the eventfd. What
// it measures beyond that work is the operating system's wake-up of the
// sleeping thread, which no pool design takes away.
const WAKEUP_FLOOR_C = `
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

static int efd;
static atomic_int job;
static long workNs;

static long now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void* worker(void* unused) {
  (void)unused;
  for (;;) {
    while (!atomic_load_explicit(&job, memory_order_acquire)) __builtin_ia32_pause();
    atomic_store(&job, 0);
    for (long end = now() + workNs; now() < end;) {
    }
    uint64_t one = 1;
    if (write(efd, &one, 8) != 8) abort();
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  workNs = atol(argv[1]);
  int calls = atoi(argv[2]), rounds = atoi(argv[3]);
  efd = eventfd(0, EFD_NONBLOCK);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN};
  if (efd < 0 || ep < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev) != 0) return 1;
  pthread_t t;
  if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
  for (int r = 0; r < rounds; r++) {
    long start = now();
    for (int i = 0; i < calls; i++) {
      atomic_store_explicit(&job, 1, memory_order_release);
      struct epoll_event out;
      while (epoll_wait(ep, &out, 1, -1) != 1) {
      }
      uint64_t value;
      if (read(efd, &value, 8) != 8) return 1;
    }
    printf("%.1f\\n", (double)(now() - start) / calls);
  }
  return 0;
}
`;

/**
 * The wake-up floors for calls whose work takes each of `workNs`: the median
 * round trips in ns of the C program above (built once), or nulls without a
 * C compiler.
 */
function wakeupFloors(workNs) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-bench-wakeup-'));
  try {
    fs.writeFileSync(path.join(dir, 'wakeup.c'), WAKEUP_FLOOR_C);
    const bin = path.join(dir, 'wakeup');
    const built = spawnSync('cc', ['-O2', '-pthread', '-o', bin, path.join(dir, 'wakeup.c')]);
    if (built.error || built.status !== 0) return workNs.map(() => null);
    return workNs.map((ns) => {
      const calls = Math.max(50, Math.round((TARGET_MS * 1e6) / (ns + 30000)));
      const run = spawnSync(bin, [String(Math.round(ns)), String(calls), String(ROUNDS + 1)], { encoding: 'utf8' });
      if (run.status !== 0) return null;
      // The first round warms the program up and is left out.
      const times = run.stdout.trim().split('\n').slice(1).map(Number);
      return times.length ? median(times) : null;
    });
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

let lastStart = null;

async function main() {
  const { findUpSync } = await import('find-up');
  const { root, start } = makeFixture();
  lastStart = start;

  // Every contender must find the same files, or the comparison means nothing.
  const expected = velmor.findNearestProjectFilesSync(start);
  const check = {
    hand: handNearest(start),
    handJoin: handNearest(start, path.join),
    findUp: {
      packageJson: findUpSync('package.json', { cwd: start }) ?? null,
      tsconfigJson: findUpSync('tsconfig.json', { cwd: start }) ?? null,
      nodeModules: findUpSync('node_modules', { cwd: start, type: 'directory' }) ?? null,
    },
    empathic: {
      packageJson: empathic.file('package.json', { cwd: start }) ?? null,
      tsconfigJson: empathic.file('tsconfig.json', { cwd: start }) ?? null,
      nodeModules: empathic.dir('node_modules', { cwd: start }) ?? null,
    },
  };
  for (const [name, got] of Object.entries(check)) {
    if (JSON.stringify(got) !== JSON.stringify(expected)) {
      throw new Error(`${name} disagrees: ${JSON.stringify(got)} vs ${JSON.stringify(expected)}`);
    }
  }
  if (expected.packageJson !== path.join(root, 'package.json')) throw new Error('fixture not found');
  const expectedRoot = velmor.findProjectRootSync(start);
  if (JSON.stringify(handRoot(start)) !== JSON.stringify(expectedRoot)) {
    throw new Error(`hand-written root search disagrees: ${JSON.stringify(handRoot(start))}`);
  }

  console.log(`start: ${start} (${DEPTH} levels below the project root), ${ROUNDS} rounds, median`);

  const nearest = runGroup('nearest package.json, tsconfig.json and node_modules', [
    { name: 'velmor findNearestProjectFilesSync', fn: () => velmor.findNearestProjectFilesSync(start) },
    { name: 'hand-written walk, concatenation + fs.statSync', fn: () => handNearest(start) },
    { name: 'hand-written walk, path.join + fs.statSync', fn: () => handNearest(start, path.join) },
    {
      name: 'hand-written walk after fs.realpathSync.native',
      fn: () => handNearest(start, concat, (p) => fs.realpathSync.native(path.resolve(p))),
    },
    {
      name: 'find-up findUpSync x3 (one per name)',
      fn: () => {
        findUpSync('package.json', { cwd: start });
        findUpSync('tsconfig.json', { cwd: start });
        findUpSync('node_modules', { cwd: start, type: 'directory' });
      },
    },
    {
      name: 'empathic file/dir x3 (one per name)',
      fn: () => {
        empathic.file('package.json', { cwd: start });
        empathic.file('tsconfig.json', { cwd: start });
        empathic.dir('node_modules', { cwd: start });
      },
    },
  ]);

  const rootGroup = runGroup('project root search (git roots, outermost package files, lock file)', [
    { name: 'velmor findProjectRootSync', fn: () => velmor.findProjectRootSync(start) },
    { name: 'hand-written walk, concatenation + fs.statSync', fn: () => handRoot(start) },
    { name: 'hand-written walk, path.join + fs.statSync', fn: () => handRoot(start, path.join) },
    {
      name: 'find-up findUpSync x4 (nearest only)',
      fn: () => {
        findUpSync('.git', { cwd: start, type: 'directory' });
        findUpSync('package.json', { cwd: start });
        findUpSync('tsconfig.json', { cwd: start });
        findUpSync('node_modules', { cwd: start, type: 'directory' });
      },
    },
    {
      name: 'empathic x4 (nearest only)',
      fn: () => {
        empathic.dir('.git', { cwd: start });
        empathic.file('package.json', { cwd: start });
        empathic.file('tsconfig.json', { cwd: start });
        empathic.dir('node_modules', { cwd: start });
      },
    },
  ]);

  // The promise forms against their synchronous twins: awaited one by one
  // (each call pays a pool thread's wake-up and the return trip to the
  // JavaScript thread) and 8 at a time (per call).
  const IN_FLIGHT = 8;
  const promiseGroup = [];
  for (const [name, sync, promised] of [
    ['findNearestProjectFiles', () => velmor.findNearestProjectFilesSync(start), () => velmor.findNearestProjectFiles(start)],
    ['findProjectRoot', () => velmor.findProjectRootSync(start), () => velmor.findProjectRoot(start)],
  ]) {
    const batch = inFlight(promised, IN_FLIGHT);
    const medians = await runAsyncGroup(`${name}: promise form against the synchronous one`, [
      { name: `${name}Sync`, fn: async () => sync() },
      { name: `${name}, awaited one by one`, fn: promised },
      { name: `${name}, ${IN_FLIGHT} in flight (per call)`, fn: batch },
    ]);
    promiseGroup.push([name, ...medians]);
  }

  const [own, hand, handJoin, handReal, findUp] = nearest;
  const [rootOwn, rootHand, rootHandJoin, rootFindUp] = rootGroup;
  console.log(`\nfindNearestProjectFilesSync: ${(hand / own).toFixed(2)}x the concatenating walk, ` +
    `${(handJoin / own).toFixed(2)}x the path.join walk (target 1.5x), ` +
    `${(findUp / own).toFixed(2)}x findUpSync per name (target 2.5x)`);
  const us = (ns) => ns / 1000;
  const bestHand = Math.min(hand, handJoin, handReal);
  const bestRootHand = Math.min(rootHand, rootHandJoin);
  report.record({ id: 'project.nearestVsWalk', label: 'findNearestProjectFilesSync, 12 levels', velmor: us(own), unit: 'µs',
    peer: us(bestHand), peerName: 'hand-written statSync walk', higherIsBetter: false });
  report.record({ id: 'project.nearestVsFindUp', label: 'findNearestProjectFilesSync, 12 levels', velmor: us(own), unit: 'µs',
    peer: us(findUp), peerName: 'find-up findUpSync x3', higherIsBetter: false });
  report.record({ id: 'project.rootVsWalk', label: 'findProjectRootSync, 12 levels', velmor: us(rootOwn), unit: 'µs',
    peer: us(bestRootHand), peerName: 'hand-written statSync walk', higherIsBetter: false });
  report.record({ id: 'project.rootVsFindUp', label: 'findProjectRootSync, 12 levels', velmor: us(rootOwn), unit: 'µs',
    peer: us(rootFindUp), peerName: 'find-up findUpSync x4', higherIsBetter: false });
  const floors = wakeupFloors(promiseGroup.map(([, sync]) => sync));
  for (const [index, [name, sync, oneByOne, inFlightPerCall]] of promiseGroup.entries()) {
    const key = name === 'findProjectRoot' ? 'root' : 'nearest';
    const floor = floors[index];
    if (floor) {
      console.log(`${name}, awaited one by one: ${us(oneByOne).toFixed(1)} µs; a C thread round trip with the same ` +
        `${us(sync).toFixed(1)} µs of work: ${us(floor).toFixed(1)} µs`);
    }
    const floorFields = floor ? { floor: us(floor), floorName: 'C wake-up round trip, same work' } : {};
    report.record({ id: `project.${key}PromiseOneByOne`, label: `${name}, awaited one by one`, velmor: us(oneByOne), unit: 'µs',
      peer: us(sync), peerName: `${name}Sync`, ...floorFields, higherIsBetter: false });
    report.record({ id: `project.${key}PromiseInFlight`, label: `${name}, ${IN_FLIGHT} in flight`, velmor: us(inFlightPerCall), unit: 'µs',
      peer: us(sync), peerName: `${name}Sync`, higherIsBetter: false });
  }
}

// With strace at hand, counts the path system calls of one search, to show
// where the time goes: every probe is one stat (relative to the start
// folder's descriptor near the start), and resolving the start path opens it
// once. Runs of 1 and 101 calls
// are traced; their difference leaves out what loading costs.
function countSyscalls(start) {
  if (spawnSync('strace', ['-V']).status !== 0) return;
  const trace = (which, calls) => {
    const script = `
      const bench = require(${JSON.stringify(__filename)});
      const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
      const fn = process.argv[1] === 'velmor' ? () => velmor.findNearestProjectFilesSync(${JSON.stringify(start)})
        : () => bench.handNearest(${JSON.stringify(start)});
      for (let i = 0; i < Number(process.argv[2]); i++) fn();`;
    const run = spawnSync('strace', ['-c', '-f', '-e', 'trace=newfstatat,statx,stat,lstat,readlink,openat2,openat,close,getcwd',
      process.execPath, '-e', script, which, String(calls)], { encoding: 'utf8' });
    const counts = {};
    for (const line of run.stderr.split('\n')) {
      const m = /^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(\w+)\s*$/.exec(line);
      if (m && m[2] !== 'total') counts[m[2]] = Number(m[1]);
    }
    return counts;
  };
  console.log('\npath system calls per call (strace -c):');
  for (const which of ['velmor', 'hand-written']) {
    const one = trace(which, 1);
    const many = trace(which, 101);
    const perCall = Object.keys(many).map((name) => [name, Math.round(((many[name] || 0) - (one[name] || 0)) / 100)])
      .filter(([, n]) => n > 0).map(([name, n]) => `${n} ${name}`);
    console.log(`  ${which.padEnd(14)} ${perCall.join(', ')}`);
  }
}

module.exports = { handNearest, handRoot };

if (require.main === module) main().then(() => countSyscalls(lastStart)).catch((err) => {
  console.error(err);
  process.exitCode = 1;
});

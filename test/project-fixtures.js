'use strict';
// Fixture trees for the project search tests: folders, files and symbolic
// links under a fresh temporary folder, and a runner that puts one call
// through both the synchronous and the promise form.
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { velmor, tempDir } = require('./helpers');

/**
 * Builds a tree under a new temporary folder and returns its path. Keys are
 * relative paths: a key ending in "/" is a folder, a string value is a file's
 * contents, and { link: target } is a symbolic link.
 */
function makeTree(entries) {
  const dir = tempDir('velmor-project-');
  for (const [rel, value] of Object.entries(entries)) {
    const full = path.join(dir, rel);
    if (rel.endsWith('/')) {
      fs.mkdirSync(full, { recursive: true });
      continue;
    }
    fs.mkdirSync(path.dirname(full), { recursive: true });
    if (value && typeof value === 'object') fs.symlinkSync(value.link, full);
    else fs.writeFileSync(full, value);
  }
  return dir;
}

/** Runs `name`Sync and the promise form `name` with the same arguments. */
async function bothForms(name, ...args) {
  const sync = velmor[`${name}Sync`](...args);
  const promised = await velmor[name](...args);
  return { sync, promised };
}

/** Replaces the fixture root in every string value, for readable expectations. */
function relativeTo(root, result) {
  const out = {};
  for (const [key, value] of Object.entries(result)) {
    out[key] = typeof value === 'string' && value.startsWith(root) ? `<root>${value.slice(root.length)}` : value;
  }
  return out;
}

let straceChecked = null;
/** True when strace can trace a child process here. */
function haveStrace() {
  if (straceChecked === null) {
    const probe = spawnSync('strace', ['-f', '-e', 'trace=getpid', process.execPath, '-e', '0'], { encoding: 'utf8' });
    straceChecked = probe.status === 0;
  }
  return straceChecked;
}

/**
 * Runs `code` (a function body using `velmor`) in a child process under strace
 * and returns the paths that the stat family of calls looked at while it ran.
 * A call relative to a directory descriptor is given as the full path it
 * names (the descriptor's own path for an fstat).
 */
function tracedStatPaths(code) {
  const marker = 'VELMOR-TRACE-MARK';
  const script = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fs = require('fs');
    fs.writeSync(2, '${marker}-BEGIN\\n');
    ${code}
    fs.writeSync(2, '${marker}-END\\n');`;
  const run = spawnSync('strace', ['-f', '-qq', '-y', '-e', 'trace=newfstatat,statx,stat,lstat,fstat,write', '-s', '8192', '-e', 'signal=none', process.execPath, '-e', script], {
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`traced run failed: ${run.stderr}`);
  const lines = run.stderr.split('\n');
  const begin = lines.findIndex((l) => l.includes(`${marker}-BEGIN`));
  const end = lines.findIndex((l) => l.includes(`${marker}-END`));
  const paths = [];
  for (const line of lines.slice(begin + 1, end)) {
    let m = /\b(?:new)?(?:fstatat|stat|statx|lstat)(?:64)?\((?:AT_FDCWD(?:<[^>]*>)?, |\d+<([^>]*)>, )?"([^"]*)"/.exec(line);
    if (m) paths.push(m[1] === undefined ? m[2] : path.posix.resolve(m[1], m[2]));
    else if ((m = /\bfstat\(\d+<([^>]*)>/.exec(line))) paths.push(m[1]);
  }
  return paths;
}

// An independent model of the two searches, written from their rules with
// realpath(3) and stat(2) through Node's fs: the answers the native searches
// must give on any tree. It works on path strings and measures lengths in
// UTF-8 bytes, as the native 4096-byte buffers do.
const kMaxPath = 4095;
const byteLength = (text) => Buffer.byteLength(text);

function kindOf(p, options) {
  if (byteLength(p) > kMaxPath) return { kind: null };
  try {
    const info = fs.statSync(p, options);
    return { kind: info.isDirectory() ? 'dir' : info.isFile() ? 'file' : 'other', info };
  } catch {
    return { kind: null };
  }
}

function modelParentDir(p) {
  if (p.length === 0) return '';
  if (p.length === 1) return p === '/' ? '/' : '';
  let end = p.length;
  while (end > 1 && p[end - 1] === '/') end--;
  const slash = p.lastIndexOf('/', end - 1);
  if (slash < 0) return '';
  return slash === 0 ? '/' : p.slice(0, slash);
}

function modelBuildAbsolute(input) {
  const n = Math.min(byteLength(input), kMaxPath);
  if (input.startsWith('/')) return n <= kMaxPath - 1 ? input : null;
  let cwd;
  try { cwd = process.cwd(); } catch { return null; }
  const cwdLength = byteLength(cwd);
  if (cwdLength < 1 || cwdLength > kMaxPath - 2) return null;
  const joined = cwd.endsWith('/') ? cwd + input : `${cwd}/${input}`;
  return byteLength(joined) <= kMaxPath ? joined : null;
}

/** [absolute path, isDirectory] for a start or stop path, or null. */
function modelResolve(input) {
  let real = null;
  try { real = fs.realpathSync.native(input); } catch {}
  if (real !== null) {
    const { kind } = kindOf(real);
    return [real, kind === null || kind === 'dir'];
  }
  const built = modelBuildAbsolute(input);
  if (built === null) return null;
  const { kind } = kindOf(built);
  if (kind === 'dir') return [built, true];
  if (kind === 'file') return [built, false];
  for (let current = built; ;) {
    const parent = modelParentDir(current);
    if (parent.length === 0 || parent.length === current.length) break;
    current = parent;
    if (kindOf(current).kind === 'dir') return [current, true];
  }
  return [built, true];
}

function modelAtOrAbove(current, stop) {
  if (stop === null) return false;
  if (current.length === stop.length) return current === stop;
  return current.length < stop.length && stop.startsWith(current) && (stop[current.length] === '/' || stop[current.length] === '\\');
}

const isNodeModulesDir = (dir) => dir.length >= 13 && /[/\\]node_modules$/.test(dir);

/** The directories the walk visits from `start`, nearest first; null when the start does not resolve. */
function modelWalk(start, stops) {
  const resolved = modelResolve(start);
  if (resolved === null) return null;
  let [dir, isDirectory] = resolved;
  if (!isDirectory) {
    const parent = modelParentDir(dir);
    if (parent.length === 0 || parent.length === dir.length) return null;
    dir = parent;
  }
  const stopDirs = stops.filter((s) => typeof s === 'string' && s !== '').map((s) => {
    const r = modelResolve(s);
    return r && r[0];
  });
  const dirs = [];
  for (let budget = 128; ;) {
    if (stopDirs.some((s) => modelAtOrAbove(dir, s))) break;
    dirs.push(dir);
    if (dir === '/') break;
    const parent = modelParentDir(dir);
    if (parent.length === 0 || parent.length === dir.length) break;
    dir = parent;
    if (--budget === 0) break;
  }
  return dirs;
}

/** The candidate dir + "/" + name when it fits, else null. */
function candidate(dir, name) {
  const p = `${dir}/${name}`;
  return byteLength(p) <= kMaxPath ? p : null;
}
const probeKind = (dir, name) => {
  const p = candidate(dir, name);
  return p === null ? { kind: null } : { ...kindOf(p), path: p };
};

/** What findNearestProjectFiles(Sync) should answer. */
function modelNearest(start, stop1, stop2) {
  const result = { packageJson: null, tsconfigJson: null, nodeModules: null };
  for (const dir of modelWalk(start, [stop1, stop2]) || []) {
    if (result.packageJson === null) {
      const hit = probeKind(dir, 'package.json');
      if (hit.kind === 'file') result.packageJson = hit.path;
    }
    if (result.tsconfigJson === null) {
      const hit = probeKind(dir, 'tsconfig.json');
      if (hit.kind === 'file') result.tsconfigJson = hit.path;
    }
    if (result.nodeModules === null) {
      if (isNodeModulesDir(dir)) result.nodeModules = dir;
      else {
        const hit = probeKind(dir, 'node_modules');
        if (hit.kind === 'dir') result.nodeModules = hit.path;
      }
    }
    if (result.packageJson !== null && result.tsconfigJson !== null && result.nodeModules !== null) break;
  }
  return result;
}

/** What findProjectRoot(Sync) should answer. */
function modelProjectRoot(start, stop1, stop2) {
  const r = {
    gitRoot: null, gitSuperRoot: null, nearestPackageJson: null, rootPackageJson: null,
    nearestTsconfigJson: null, rootTsconfigJson: null, nearestNodeModules: null, rootNodeModules: null,
    rootLockfile: null,
  };
  const dirs = modelWalk(start, [stop1, stop2]);
  if (dirs === null) return r;
  for (const dir of dirs) {
    const git = probeKind(dir, '.git').kind;
    if (git === 'dir' || git === 'file') {
      if (r.gitRoot === null) r.gitRoot = dir;
      if (git === 'dir') r.gitSuperRoot = dir;
    }
    if (r.gitRoot !== null && r.gitRoot !== dir) continue;
    const pkg = probeKind(dir, 'package.json');
    if (pkg.kind === 'file') { r.nearestPackageJson ??= pkg.path; r.rootPackageJson = pkg.path; }
    const ts = probeKind(dir, 'tsconfig.json');
    if (ts.kind === 'file') { r.nearestTsconfigJson ??= ts.path; r.rootTsconfigJson = ts.path; }
    if (isNodeModulesDir(dir)) { r.nearestNodeModules ??= dir; r.rootNodeModules = dir; } else {
      const nm = probeKind(dir, 'node_modules');
      if (nm.kind === 'dir') { r.nearestNodeModules ??= nm.path; r.rootNodeModules = nm.path; }
    }
  }
  if (r.gitSuperRoot === r.gitRoot) r.gitSuperRoot = null;
  if (r.rootPackageJson !== null) {
    const lockDir = r.rootPackageJson.slice(0, -'/package.json'.length);
    let newest = null;
    for (const name of ['pnpm-lock.yaml', 'yarn.lock', 'package-lock.json']) {
      const p = candidate(lockDir, name);
      if (p === null) continue;
      const { kind, info } = kindOf(p, { bigint: true });
      if (kind === 'file' && (newest === null || info.mtimeNs > newest)) { newest = info.mtimeNs; r.rootLockfile = p; }
    }
  }
  return r;
}

/**
 * Runs one search case through both searches, each in both forms, and
 * through the model. `c` is { start, stops, cwd }: the start path, up to two
 * stop paths, and the working directory to run in (optional). `around` wraps
 * the native calls only (the model must not see an injected fault).
 */
async function searchAnswers(velmor, c, around = (fn) => fn()) {
  const saved = process.cwd();
  if (c.cwd) process.chdir(c.cwd);
  try {
    const args = [c.start, ...(c.stops || [])];
    const model = { nearest: modelNearest(...args), root: modelProjectRoot(...args) };
    const want = { nearestSync: model.nearest, nearestPromised: model.nearest, rootSync: model.root, rootPromised: model.root };
    const got = await around(async () => ({
      nearestSync: velmor.findNearestProjectFilesSync(...args),
      nearestPromised: await velmor.findNearestProjectFiles(...args),
      rootSync: velmor.findProjectRootSync(...args),
      rootPromised: await velmor.findProjectRoot(...args),
    }));
    return { got, want };
  } finally {
    process.chdir(saved);
  }
}

let eintrCache;
/**
 * Builds (once) a preload library that makes the path calls the searches use
 * (stat, fstatat, fstat, open, readlink, realpath, getcwd and openat2
 * through syscall) fail
 * with EINTR every other time, while the environment variable
 * VELMOR_TEST_EINTR names a log file; each injected failure logs the call's
 * name there. Returns the library's path, or null without a C compiler.
 */
function eintrLibrary() {
  if (eintrCache !== undefined) return eintrCache;
  const dir = tempDir('velmor-preload-');
  const source = path.join(dir, 'eintr.c');
  const library = path.join(dir, 'eintr.so');
  fs.writeFileSync(source, `
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static __thread unsigned calls;

static int interrupted(const char* name) {
  const char* log = getenv("VELMOR_TEST_EINTR");
  if (!log || !*log || calls++ % 2) return 0;
  FILE* f = fopen(log, "a");
  if (f) {
    fputs(name, f);
    fputc('\\n', f);
    fclose(f);
  }
  errno = EINTR;
  return 1;
}

#define NEXT(name) static __typeof__(&name) next; if (!next) next = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int stat(const char* p, struct stat* st) { NEXT(stat); return interrupted("stat") ? -1 : next(p, st); }
int stat64(const char* p, struct stat64* st) { NEXT(stat64); return interrupted("stat") ? -1 : next(p, st); }
int fstatat(int fd, const char* p, struct stat* st, int flags) {
  NEXT(fstatat);
  return interrupted(p && *p ? "fstatat" : "fstat") ? -1 : next(fd, p, st, flags);
}
int fstatat64(int fd, const char* p, struct stat64* st, int flags) {
  NEXT(fstatat64);
  return interrupted(p && *p ? "fstatat" : "fstat") ? -1 : next(fd, p, st, flags);
}
int fstat(int fd, struct stat* st) { NEXT(fstat); return interrupted("fstat") ? -1 : next(fd, st); }
int fstat64(int fd, struct stat64* st) { NEXT(fstat64); return interrupted("fstat") ? -1 : next(fd, st); }
int open(const char* p, int flags, ...) {
  NEXT(open);
  va_list ap;
  va_start(ap, flags);
  int mode = va_arg(ap, int);
  va_end(ap);
  return interrupted("open") ? -1 : next(p, flags, mode);
}
int open64(const char* p, int flags, ...) {
  NEXT(open64);
  va_list ap;
  va_start(ap, flags);
  int mode = va_arg(ap, int);
  va_end(ap);
  return interrupted("open") ? -1 : next(p, flags, mode);
}
ssize_t readlink(const char* p, char* out, size_t size) { NEXT(readlink); return interrupted("readlink") ? -1 : next(p, out, size); }
char* realpath(const char* p, char* out) { NEXT(realpath); return interrupted("realpath") ? NULL : next(p, out); }
char* getcwd(char* out, size_t size) { NEXT(getcwd); return interrupted("getcwd") ? NULL : next(out, size); }
long syscall(long number, ...) {
  NEXT(syscall);
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (int i = 0; i < 6; i++) a[i] = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_openat2 && interrupted("openat2")) return -1;
  return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
`);
  const built = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-o', library, source, '-ldl'], { encoding: 'utf8' });
  if (built.error) eintrCache = null;
  else if (built.status !== 0) throw new Error(`building the EINTR library failed: ${built.stderr}`);
  else eintrCache = library;
  return eintrCache;
}

/**
 * Runs searchAnswers for each case in a child process and returns the
 * answers. options.uid/gid run the child as another user; options.eintrLog
 * preloads eintrLibrary() and turns it on, logging to that file, around
 * the native calls.
 */
function searchAnswersInChild(cases, options = {}) {
  const script = `
const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
const { searchAnswers } = require(${JSON.stringify(__filename)});
const log = process.env.VELMOR_TEST_EINTR_LOG;
const around = async (fn) => {
  if (log) process.env.VELMOR_TEST_EINTR = log;
  try { return await fn(); } finally { delete process.env.VELMOR_TEST_EINTR; }
};
(async () => {
  const out = [];
  for (const c of JSON.parse(process.argv[1])) out.push(await searchAnswers(velmor, c, around));
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e && e.stack)); process.exitCode = 3; });
`;
  const env = { ...process.env };
  if (options.eintrLog) {
    env.LD_PRELOAD = [process.env.LD_PRELOAD, eintrLibrary()].filter(Boolean).join(' ');
    env.VELMOR_TEST_EINTR_LOG = options.eintrLog;
  }
  const run = spawnSync(process.execPath, ['-e', script, JSON.stringify(cases)], {
    encoding: 'utf8', env, uid: options.uid, gid: options.gid, cwd: '/', maxBuffer: 64 << 20,
  });
  if (run.status !== 0) throw new Error(`child failed (${run.status}): ${run.stderr}`);
  return JSON.parse(run.stdout);
}

/**
 * Makes a folder whose absolute path is exactly `length` bytes, under
 * `${base}/L${length}/ppp…` (200-byte components), holding package.json,
 * tsconfig.json, node_modules, .git and the files named in `extra`, written
 * through chdir so that no path of `length` bytes is passed to a system
 * call. Returns the folder's path.
 */
function makeLongDir(base, length, extra = []) {
  let dir = `${base}/L${length}/${'p'.repeat(200)}`;
  while (dir.length < length - 201) dir += `/${'d'.repeat(200)}`;
  dir += `/${'e'.repeat(length - dir.length - 1)}`;
  if (dir.length !== length) throw new Error(`makeLongDir: made ${dir.length} bytes, not ${length}`);
  fs.mkdirSync(dir, { recursive: true });
  const saved = process.cwd();
  process.chdir(dir);
  try {
    fs.writeFileSync('package.json', '{}');
    fs.writeFileSync('tsconfig.json', '{}');
    for (const name of extra) fs.writeFileSync(name, '');
    fs.mkdirSync('node_modules');
    fs.mkdirSync('.git');
  } finally {
    process.chdir(saved);
  }
  return dir;
}

module.exports = {
  makeLongDir,
  makeTree, bothForms, relativeTo, haveStrace, tracedStatPaths, modelNearest, modelProjectRoot, searchAnswers,
  eintrLibrary, searchAnswersInChild,
};

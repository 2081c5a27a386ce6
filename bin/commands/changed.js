'use strict';
// velmor changed [--cache FILE | --name NAME] [--root DIR] [options] [PATH...]
//
// Prints the files that changed since the last run and records the new
// state: one line per path, "A " added, "M " modified, "D " removed, paths
// relative to the root, in byte order. The file list comes from the PATH
// arguments (directories are walked), from stdin with "-", or else from the
// scan inside a git work tree (the files git lists: tracked and untracked,
// not ignored, that exist), or a walk of the root that skips .git and
// node_modules.
const fs = require('fs');
const path = require('path');
const { FileHashCache, cacheDirFor } = require('../../lib/cache');
const { scan } = require('../../lib/scan');
const native = require('../../lib/native');

const usage = `usage: velmor changed [--cache FILE | --name NAME] [--root DIR] [--json | -z]
                      [--no-update] [--exit-code] [--lock-timeout MS] [PATH... | -]
  --cache FILE       the cache file (default: --name changed)
  --name NAME        the cache file node_modules/.cache/velmor/NAME of the project
  --root DIR         the directory the paths are relative to (default: .)
  --json             print {"added":[...],"modified":[...],"removed":[...]}
  -z                 end each "X path" entry with NUL, paths unquoted
  --no-update        look without recording the new state
  --exit-code        exit with 1 when anything changed
  --lock-timeout MS  how long to wait for the cache lock (default 30000)
  -                  read the paths from stdin, one a line (or NUL-separated)
`;

class UsageError extends Error {}

function parseArgs(argv) {
  const o = { cache: null, name: null, root: null, json: false, z: false, update: true, exitCode: false, lockTimeout: undefined, paths: [], stdin: false };
  const value = (i, flag) => {
    if (i + 1 >= argv.length) throw new UsageError(`${flag} needs a value`);
    return argv[i + 1];
  };
  let i = 0;
  for (; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') { i++; break; }
    if (a === '--cache') o.cache = value(i++, a);
    else if (a === '--name') o.name = value(i++, a);
    else if (a === '--root') o.root = value(i++, a);
    else if (a === '--json') o.json = true;
    else if (a === '-z') o.z = true;
    else if (a === '--no-update') o.update = false;
    else if (a === '--exit-code') o.exitCode = true;
    else if (a === '--lock-timeout') {
      const ms = Number(value(i++, a));
      if (!Number.isInteger(ms) || ms < 0) throw new UsageError('--lock-timeout needs a whole number of milliseconds');
      o.lockTimeout = ms;
    } else if (a === '-h' || a === '--help') o.help = true;
    else if (a === '-') o.stdin = true;
    else if (a.startsWith('-')) throw new UsageError(`unknown option ${a}`);
    else o.paths.push(a);
  }
  o.paths.push(...argv.slice(i));
  if (o.cache !== null && o.name !== null) throw new UsageError('give --cache or --name, not both');
  if (o.json && o.z) throw new UsageError('give --json or -z, not both');
  if (o.stdin && o.paths.length) throw new UsageError('give paths or -, not both');
  return o;
}

/** Files under `dir` (absolute paths), skipping .git and node_modules. */
function walk(dir, out) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOTDIR') { out.push(dir); return out; }
    throw err;
  }
  for (const e of entries) {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) {
      if (e.name !== '.git' && e.name !== 'node_modules') walk(full, out);
    } else if (e.isFile()) {
      out.push(full);
    } else if (e.isSymbolicLink()) {
      // A link counts as the file it names; links to folders and dangling
      // links are left out.
      let target = null;
      try {
        target = fs.statSync(full);
      } catch {}
      if (target && target.isFile()) out.push(full);
    }
  }
  return out;
}

/**
 * Whether `root` lies in a git work tree as git sees one: the nearest .git
 * (a folder, or a file naming one with "gitdir:") holds a HEAD that names
 * a branch or a commit (gitrepository-layout(5)). A stray .git folder
 * without one is no repository to git, and so none here.
 */
function inGitWorkTree(root) {
  const top = native.findProjectRootSync(root).gitRoot;
  if (!top) return false;
  let gitDir = path.join(top, '.git');
  try {
    if (fs.statSync(gitDir).isFile()) {
      const m = /^gitdir: (.+?)\r?\n?$/.exec(fs.readFileSync(gitDir, 'utf8'));
      if (!m) return false;
      gitDir = path.resolve(top, m[1]);
    }
    return /^(ref: refs\/\S+|[0-9a-f]{40}|[0-9a-f]{64})\r?\n?$/.test(fs.readFileSync(path.join(gitDir, 'HEAD'), 'utf8'));
  } catch {
    return false;
  }
}

/** The files of the work tree under `root` as the scan lists them (absolute paths); a directory it cannot read fails the run. */
async function scannedFiles(root) {
  const { files, failures } = await scan(root);
  if (failures.length > 0) {
    const f = failures[0];
    throw new Error(`cannot read '${path.join(root, f.path)}' (${f.code})${failures.length > 1 ? ` and ${failures.length - 1} more` : ''}`);
  }
  return files.map((p) => path.join(root, p));
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('utf8');
  return text.split(text.includes('\0') ? '\0' : /\r?\n/).filter(Boolean);
}

/** A path as a line shows it: quoted as a JSON string when it holds control characters, quotes or backslashes. */
function shown(p) {
  return /[\x00-\x1f"\\\x7f]/.test(p) ? JSON.stringify(p) : p;
}

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a), Buffer.from(b));
}

/** Runs the command; resolves with the exit code. */
async function run(argv, io = { stdout: process.stdout, stderr: process.stderr }) {
  let o;
  try {
    o = parseArgs(argv);
  } catch (err) {
    if (!(err instanceof UsageError)) throw err;
    io.stderr.write(`velmor changed: ${err.message}\n${usage}`);
    return 2;
  }
  if (o.help) {
    io.stdout.write(usage);
    return 0;
  }
  const root = path.resolve(o.root || '.');
  let progress = null;
  try {
    let files;
    if (o.stdin) files = (await readStdin()).map((p) => path.resolve(p));
    else if (o.paths.length) files = o.paths.flatMap((p) => walk(path.resolve(p), []));
    else files = inGitWorkTree(root) ? await scannedFiles(root) : walk(root, []);
    const name = o.name !== null ? o.name : 'changed';
    if (o.cache === null && (name === '' || name === '.' || name === '..' || /[/\\\0]/.test(name))) {
      throw new Error(`--name must be a file name without separators, not '${name}'`);
    }
    const cacheFile = o.cache !== null ? path.resolve(o.cache) : path.join(cacheDirFor(root), name);
    const options = { root, file: cacheFile, files: [], lockTimeout: o.lockTimeout };
    // Paths outside the root and the cache file itself are not tracked.
    const prefix = root.endsWith(path.sep) ? root : root + path.sep;
    options.files = files.filter((f) => f.startsWith(prefix) && f !== cacheFile);

    if (io.stderr.isTTY) {
      progress = setTimeout(() => io.stderr.write(`velmor changed: examining ${options.files.length} files...`), 500);
    }
    const cache = await FileHashCache.open(options);
    let changes;
    try {
      changes = await cache.changes();
      if (o.update) await cache.write();
    } finally {
      cache.close();
    }
    const rows = [
      ...changes.added.map((p) => ['A', p]),
      ...changes.modified.map((p) => ['M', p]),
      ...changes.removed.map((p) => ['D', p]),
    ].sort((a, b) => byteOrder(a[1], b[1]));
    if (progress) {
      clearTimeout(progress);
      io.stderr.write('\r\x1b[K');
    }
    if (o.json) io.stdout.write(JSON.stringify(changes) + '\n');
    else if (o.z) io.stdout.write(rows.map(([k, p]) => `${k} ${p}\0`).join(''));
    else io.stdout.write(rows.map(([k, p]) => `${k} ${shown(p)}\n`).join(''));
    return o.exitCode && rows.length > 0 ? 1 : 0;
  } catch (err) {
    if (progress) clearTimeout(progress);
    io.stderr.write(`velmor changed: ${err && err.message ? err.message : err}\n`);
    return 2;
  }
}

const summary = 'print the files changed since the last run, and record the new state';

module.exports = { summary, usage, run, main: run };

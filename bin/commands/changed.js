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
const { UsageError, parseOptions, writeParts } = require('../lib/options');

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

const kSpec = {
  flags: { '--json': 'json', '-z': 'z', '--no-update': 'noUpdate', '--exit-code': 'exitCode', '-h': 'help', '--help': 'help' },
  values: { '--cache': 'cache', '--name': 'name', '--root': 'root', '--lock-timeout': 'lockTimeout' },
};

function parseArgs(argv) {
  const { options, operands } = parseOptions(argv, kSpec);
  const text = (v) => (v === undefined ? null : String(v));
  const o = {
    cache: options.cache === undefined ? null : options.cache,
    name: text(options.name),
    root: options.root === undefined ? null : options.root,
    json: Boolean(options.json),
    z: Boolean(options.z),
    update: !options.noUpdate,
    exitCode: Boolean(options.exitCode),
    help: Boolean(options.help),
    lockTimeout: undefined,
    stdin: operands.includes('-'),
    paths: operands.filter((a) => a !== '-'),
  };
  if (options.lockTimeout !== undefined) {
    const ms = Number(options.lockTimeout);
    if (options.lockTimeout === '' || !Number.isInteger(ms) || ms < 0) throw new UsageError('--lock-timeout needs a whole number of milliseconds');
    o.lockTimeout = ms;
  }
  if (o.cache !== null && o.name !== null) throw new UsageError('give --cache or --name, not both');
  if (o.json && o.z) throw new UsageError('give --json or -z, not both');
  if (o.stdin && o.paths.length) throw new UsageError('give paths or -, not both');
  return o;
}

// Paths are handled as latin1 text, one character per byte, from the command
// line, git and the directories on to the cache, so that a name that is not
// UTF-8 keeps its bytes; path.join and path.resolve work on them byte for
// byte, since '/' and '.' are ASCII.
const bytesText = (p) => (typeof p === 'string' ? Buffer.from(p) : p).toString('latin1');
const fsPath = (text) => Buffer.from(text, 'latin1');
const kAscii = /^[\x00-\x7f]*$/;
/** A path in latin1 text as the cache takes it: the string where it is ASCII, else its bytes. */
const cachePath = (text) => (kAscii.test(text) ? text : fsPath(text));

/**
 * Files under `dir` (latin1 text of absolute paths), skipping .git and
 * node_modules. A `dir` that is a file is that file; one that names nothing
 * (or a dangling link) is a file that may have been removed, so that the
 * cache can report it as removed.
 */
function walk(dir, out, top = true) {
  let entries;
  try {
    entries = fs.readdirSync(fsPath(dir), { withFileTypes: true, encoding: 'buffer' });
  } catch (err) {
    if (err.code === 'ENOTDIR' || (top && err.code === 'ENOENT')) {
      out.push(dir);
      return out;
    }
    throw err;
  }
  for (const e of entries) {
    const name = e.name.toString('latin1');
    const full = path.join(dir, name);
    if (e.isDirectory()) {
      if (name !== '.git' && name !== 'node_modules') walk(full, out, false);
    } else if (e.isFile()) {
      out.push(full);
    } else if (e.isSymbolicLink()) {
      // A link counts as the file it names; links to folders and dangling
      // links are left out.
      let target = null;
      try {
        target = fs.statSync(fsPath(full));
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

/**
 * The files of the work tree under `root` as the scan lists them (latin1
 * text of absolute paths); a directory it cannot read fails the run.
 */
async function scannedFiles(root) {
  const { files, failures } = await scan(root, { encoding: 'buffer' });
  if (failures.length > 0) {
    const f = failures[0];
    throw new Error(`cannot read '${path.join(root, f.path)}' (${f.code})${failures.length > 1 ? ` and ${failures.length - 1} more` : ''}`);
  }
  const rootText = bytesText(root);
  return files.map((p) => path.join(rootText, p.toString('latin1')));
}

/** The paths on stdin (latin1 text), one a line or NUL-separated. */
async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString('latin1');
  return text.split(text.includes('\0') ? '\0' : /\r?\n/).filter(Boolean);
}

const kQuoted = /[\x00-\x1f"\\\x7f]/;

/** A name as a JSON string; one that is not UTF-8 (a Buffer) keeps its other bytes as they are. */
function jsonString(p) {
  if (typeof p === 'string') return JSON.stringify(p);
  const text = p.toString('latin1').replace(new RegExp(kQuoted.source, 'g'), (c) => JSON.stringify(c).slice(1, -1));
  return Buffer.from(`"${text}"`, 'latin1');
}

/** A path as a line shows it: as it is, or quoted as a JSON string when it holds control characters, quotes or backslashes. */
function shown(p) {
  return kQuoted.test(typeof p === 'string' ? p : p.toString('latin1')) ? jsonString(p) : p;
}

/** The pieces of {"added":[...],"modified":[...],"removed":[...]}. */
function jsonOf(changes) {
  const parts = [];
  for (const key of ['added', 'modified', 'removed']) {
    parts.push(`${key === 'added' ? '{' : ','}"${key}":[`);
    changes[key].forEach((p, i) => parts.push(...(i ? [',', jsonString(p)] : [jsonString(p)])));
    parts.push(']');
  }
  parts.push('}');
  return parts;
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
  const root = path.resolve(o.root === null ? '.' : String(o.root));
  let progress = null;
  try {
    const cwd = bytesText(process.cwd());
    const rootText = bytesText(root);
    const absolute = (p) => path.resolve(cwd, p);
    let files;
    if (o.stdin) files = (await readStdin()).map(absolute);
    else if (o.paths.length) files = o.paths.flatMap((p) => walk(absolute(bytesText(p)), []));
    else files = inGitWorkTree(root) ? await scannedFiles(root) : walk(rootText, []);
    const name = o.name !== null ? o.name : 'changed';
    if (o.cache === null && (name === '' || name === '.' || name === '..' || /[/\\\0]/.test(name))) {
      throw new Error(`--name must be a file name without separators, not '${name}'`);
    }
    const cacheFile = o.cache !== null ? path.resolve(String(o.cache)) : path.join(cacheDirFor(root), name);
    const cacheText = bytesText(cacheFile);
    const options = { root, file: cacheFile, files: [], lockTimeout: o.lockTimeout };
    // Paths outside the root and the cache file itself are not tracked; the
    // others go to the cache relative to the root.
    const prefix = rootText.endsWith(path.sep) ? rootText : rootText + path.sep;
    for (const f of files) {
      if (f.startsWith(prefix) && f !== cacheText) options.files.push(cachePath(f.slice(prefix.length)));
    }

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
    if (o.json) writeParts(io.stdout, [...jsonOf(changes), '\n']);
    else if (o.z) writeParts(io.stdout, rows.flatMap(([k, p]) => [`${k} `, p, '\0']));
    else writeParts(io.stdout, rows.flatMap(([k, p]) => [`${k} `, shown(p), '\n']));
    return o.exitCode && rows.length > 0 ? 1 : 0;
  } catch (err) {
    if (progress) clearTimeout(progress);
    io.stderr.write(`velmor changed: ${err && err.message ? err.message : err}\n`);
    return 2;
  }
}

const summary = 'print the files changed since the last run, and record the new state';

module.exports = { summary, usage, run, main: run };

'use strict';
// The project scan: the files of a directory as git lists them
// (`git ls-files -co --exclude-standard` for the files present), read by the
// scanner's native walk in one pass, optionally with each file's digest.
// Paths are relative to the root, with '/' separators, sorted bytewise, each
// once; digests are one Buffer of 16 bytes per file, in the same order.
const path = require('path');
const util = require('util');
const { loadEntry } = require('./entry');
const { invalidArgType, invalidArgValue, abortError } = require('./errors');
const { pathOf, optionsOf, boolOf, signalOf } = require('./args');

// Flags of the native calls (src/scan/scan_exports.cc reads the same bits).
const kGitRules = 1;
const kTracked = 2;
const kFollowSymlinks = 4;
const kHash = 8;
const kHasInclude = 16;
const kListForm = 32;
const kStatFiles = 64;

let entry;
function native() {
  if (!entry) entry = loadEntry('scan');
  return entry;
}

/** A pattern list option: undefined, or an array of strings without NUL or newline. */
function patternsOf(fn, name, value) {
  if (value === undefined) return undefined;
  if (!Array.isArray(value)) throw invalidArgType(fn, name, 'an instance of Array', value);
  for (let i = 0; i < value.length; i++) {
    const p = value[i];
    if (typeof p !== 'string') throw invalidArgType(fn, `${name}[${i}]`, 'of type string', p);
    // One pattern is one line of a rule file: a line break would make two.
    if (/[\0\n\r]/.test(p)) throw invalidArgValue(fn, `${name}[${i}]`, 'must be one pattern without line breaks or null bytes', p);
  }
  return value.join('\n');
}

/** Checks the arguments once; returns what the native calls take. */
function planOf(fn, root, options) {
  root = path.resolve(pathOf(fn, 'root', root));
  options = optionsOf(fn, options);
  const ignore = options.ignore === undefined ? 'git' : options.ignore;
  if (ignore !== 'git' && ignore !== 'none') {
    if (typeof ignore !== 'string') throw invalidArgType(fn, 'options.ignore', 'of type string', ignore);
    throw invalidArgValue(fn, 'options.ignore', "must be 'git' or 'none'", ignore);
  }
  const exclude = patternsOf(fn, 'options.exclude', options.exclude);
  const include = patternsOf(fn, 'options.include', options.include);
  const tracked = boolOf(fn, 'options.tracked', options.tracked, true);
  const followSymlinks = boolOf(fn, 'options.followSymlinks', options.followSymlinks, false);
  const hash = boolOf(fn, 'options.hash', options.hash, false);
  const encoding = options.encoding === undefined ? 'utf8' : options.encoding;
  if (encoding !== 'utf8' && encoding !== 'buffer') {
    if (typeof encoding !== 'string') throw invalidArgType(fn, 'options.encoding', 'of type string', encoding);
    throw invalidArgValue(fn, 'options.encoding', "must be 'utf8' or 'buffer'", encoding);
  }
  const signal = signalOf(fn, 'options.signal', options.signal);
  const flags = (ignore === 'git' ? kGitRules : 0) | (tracked ? kTracked : 0) | (followSymlinks ? kFollowSymlinks : 0) |
    (hash ? kHash : 0) | (include !== undefined ? kHasInclude : 0);
  const env = process.env;
  // Where git would look for the user's settings, read here so that the
  // walk sees the environment of this process as git would.
  const settings = [
    env.HOME || '',
    env.XDG_CONFIG_HOME || '',
    env.GIT_CONFIG_NOSYSTEM && !/^(0|false|no|off)?$/i.test(env.GIT_CONFIG_NOSYSTEM) ? '' : '/etc/gitconfig',
    env.GIT_CONFIG_GLOBAL === undefined ? '\0' : env.GIT_CONFIG_GLOBAL,
  ];
  return { root, flags, exclude: exclude || '', include: include || '', settings, encoding, hash, signal };
}

/** Splits a buffer of NUL-terminated names into strings or Buffers. */
function splitNames(bytes, encoding) {
  if (bytes.length === 0) return [];
  if (encoding === 'utf8') {
    const names = bytes.toString('utf8').split('\0');
    names.pop();
    return names;
  }
  const names = [];
  let start = 0;
  for (;;) {
    const end = bytes.indexOf(0, start);
    if (end < 0) break;
    // A copy, so that one name kept alive does not keep the whole list.
    names.push(Buffer.from(bytes.subarray(start, end)));
    start = end + 1;
  }
  return names;
}

/** The public result from the native one. */
function resultOf(raw, plan) {
  const failurePaths = splitNames(raw.failures, 'utf8');
  const failures = failurePaths.map((p, i) => {
    const errno = -raw.failureErrnos[i];
    return { path: p, code: util.getSystemErrorName(errno), errno };
  });
  return {
    files: splitNames(raw.files, plan.encoding),
    digests: plan.hash ? raw.digests : null,
    failures,
    nested: splitNames(raw.nested, plan.encoding),
  };
}

/** The public error for a failed native scan. */
function errorOf(fn, err, plan) {
  if (err.code === 'ERR_VELMOR_SCAN_ABORTED') return abortError(plan.signal);
  if (err.code === 'ERR_VELMOR_SCAN_INDEX') {
    const out = new Error(`${fn}: cannot read the git index '${err.path}': ${err.message}`);
    // A file error (EACCES, EIO...) keeps its errno beside the stable code.
    return Object.assign(out, { code: err.code, path: err.path }, typeof err.errno === 'number' ? { errno: err.errno } : {});
  }
  if (err.code === 'ENOMEM') return Object.assign(new Error(`${fn}: out of memory`), { code: err.code, errno: err.errno });
  if (typeof err.errno === 'number' && err.code && err.code.startsWith('E')) {
    const where = err.path || plan.root;
    const out = new Error(`${fn}: cannot read the directory '${where}' (${err.code})`);
    return Object.assign(out, { code: err.code, errno: err.errno, path: where, syscall: 'open' });
  }
  return Object.assign(new Error(`${fn}: ${err.message}`), { code: err.code });
}

/**
 * Lists the files under `root` as git lists them, and with `hash: true`
 * their XXH3-128 digests in the same pass.
 * @returns {Promise<{files, digests, failures, nested}>}
 */
async function scan(root, options) {
  const { raw, plan } = await startScan('scan', root, options);
  return resultOf(raw, plan);
}

/**
 * Checks the arguments now (a wrong one throws here) and starts the scan;
 * the promise resolves with the native result and the plan, or rejects
 * with the public error.
 */
function startScan(fn, root, options, extraFlags = 0) {
  const plan = planOf(fn, root, options);
  plan.flags |= extraFlags;
  return runScan(fn, plan);
}

async function runScan(fn, plan) {
  if (plan.signal && plan.signal.aborted) throw abortError(plan.signal);
  // The walk reads this byte at every directory and every block of a file.
  const cancel = new Uint8Array(1);
  const onAbort = () => { cancel[0] = 1; };
  if (plan.signal) plan.signal.addEventListener('abort', onAbort, { once: true });
  let raw;
  try {
    raw = await native().scan(plan.root, plan.flags, plan.exclude, plan.include, plan.settings, cancel);
  } catch (err) {
    throw errorOf(fn, err, plan);
  } finally {
    if (plan.signal) plan.signal.removeEventListener('abort', onAbort);
  }
  if (plan.signal && plan.signal.aborted) throw abortError(plan.signal);
  return { raw, plan };
}

/**
 * For `velmor ls`: scan's result (names as Buffers) split as git prints it.
 * `untracked` holds the files and nested repositories the index does not
 * record, `tracked` the files and submodules it does (each list sorted
 * bytewise; a nested entry is its name and a '/' in `untracked`, its name
 * alone in `tracked`; a file in conflict is in `tracked` once per stage, as
 * git prints it); `quotePath` is the repository's core.quotePath.
 * Outside a repository everything is untracked.
 */
async function scanByIndex(root, options) {
  const { raw, plan } = await startScan('scan', root, { ...options, encoding: 'buffer' });
  const result = resultOf(raw, plan);
  const untracked = [];
  const tracked = [];
  result.files.forEach((name, i) => {
    if (!raw.tracked || raw.tracked[i] === 0) untracked.push(name);
    // git prints a path in conflict once for each of its stages.
    else for (let k = 0; k < raw.tracked[i]; k++) tracked.push(name);
  });
  const slash = Buffer.from('/');
  const nestedUntracked = [];
  const nestedTracked = [];
  result.nested.forEach((name, i) => {
    if (raw.nestedTracked && raw.nestedTracked[i]) nestedTracked.push(name);
    else nestedUntracked.push(Buffer.concat([name, slash]));
  });
  return {
    untracked: mergeSorted(untracked, nestedUntracked),
    tracked: mergeSorted(tracked, nestedTracked),
    failures: result.failures,
    quotePath: raw.quotePath,
  };
}

/**
 * For the file hash cache: scan's list as bytes, never turned into strings
 * here. Checks the arguments at once (a wrong one throws) and returns a
 * promise of { names, text, ends, stats, failures }: `names` holds the
 * files each followed by a NUL, `text` the same names without the NULs,
 * `ends` where each ends in `text`, `stats` a 32-byte stat record per file
 * taken as the walk read its directory (inode, modification and change
 * times in ns, size; host order; zeros where the stat failed), and
 * `failures` is as scan() gives it.
 */
function scanList(fn, root, options) {
  return startScan(fn, root, { ...options, encoding: 'buffer' }, kListForm | kStatFiles).then(({ raw, plan }) => {
    const failures = resultOf({ ...raw, files: Buffer.alloc(0), nested: Buffer.alloc(0) }, plan).failures;
    let ends = raw.ends;
    // A Uint32Array needs its start on a multiple of 4.
    if (ends.byteOffset % 4 !== 0) ends = Buffer.from(ends);
    return { names: raw.files, text: raw.text, ends: new Uint32Array(ends.buffer, ends.byteOffset, ends.length / 4), stats: raw.stats, failures };
  });
}

/** Two bytewise-sorted lists of Buffers as one. */
function mergeSorted(a, b) {
  if (b.length === 0) return a;
  const out = [];
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (j >= b.length || (i < a.length && Buffer.compare(a[i], b[j]) <= 0)) out.push(a[i++]);
    else out.push(b[j++]);
  }
  return out;
}

/** scan, on the calling thread (the walk still spreads over threads). */
function scanSync(root, options) {
  const plan = planOf('scanSync', root, options);
  if (plan.signal && plan.signal.aborted) throw abortError(plan.signal);
  let raw;
  try {
    raw = native().scanSync(plan.root, plan.flags, plan.exclude, plan.include, plan.settings);
  } catch (err) {
    throw errorOf('scanSync', err, plan);
  }
  return resultOf(raw, plan);
}

module.exports = { scan, scanSync };
// The command line's and the cache's views, kept off the package's exports (which copy only
// the enumerable properties of this module).
Object.defineProperty(module.exports, 'scanByIndex', { value: scanByIndex, enumerable: false });
Object.defineProperty(module.exports, 'scanList', { value: scanList, enumerable: false });

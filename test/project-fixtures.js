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
 */
function tracedStatPaths(code) {
  const marker = 'VELMOR-TRACE-MARK';
  const script = `
    const velmor = require(${JSON.stringify(path.join(__dirname, '..', 'lib', 'native'))});
    const fs = require('fs');
    fs.writeSync(2, '${marker}-BEGIN\\n');
    ${code}
    fs.writeSync(2, '${marker}-END\\n');`;
  const run = spawnSync('strace', ['-f', '-qq', '-e', 'trace=newfstatat,statx,stat,lstat,write', '-s', '8192', '-e', 'signal=none', process.execPath, '-e', script], {
    encoding: 'utf8',
  });
  if (run.status !== 0) throw new Error(`traced run failed: ${run.stderr}`);
  const lines = run.stderr.split('\n');
  const begin = lines.findIndex((l) => l.includes(`${marker}-BEGIN`));
  const end = lines.findIndex((l) => l.includes(`${marker}-END`));
  const paths = [];
  for (const line of lines.slice(begin + 1, end)) {
    const m = /\b(?:new)?(?:fstatat|stat|statx|lstat)(?:64)?\((?:AT_FDCWD, )?"([^"]*)"/.exec(line);
    if (m) paths.push(m[1]);
  }
  return paths;
}

module.exports = { makeTree, bothForms, relativeTo, haveStrace, tracedStatPaths };

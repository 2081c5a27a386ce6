'use strict';
// Project discovery: upward searches from a start path. Every key of a
// result is present; what was not found is null.
const pathModule = require('path');
const native = require('./native');
const { pathOf, optionsOf } = require('./args');
const { runtimeError } = require('./errors');

/** Rejections of the native searches under the public name `fn`. */
const rename = (fn) => (err) => { throw runtimeError(fn, err) || err; };

/**
 * The native stop path for `stopAt`, which the search includes: the search
 * ends above it. The native walk ends before the stop directory it is
 * given, so it gets the parent; "/.." is left for its own resolution, which
 * follows symbolic links as it does for the start path. The root has no
 * parent: there the walk ends by itself.
 */
function stopPathOf(fn, options) {
  const stopAt = optionsOf(fn, options).stopAt;
  if (stopAt === undefined) return undefined;
  const dir = pathOf(fn, 'options.stopAt', stopAt);
  return pathModule.resolve(dir) === '/' ? undefined : `${dir}/..`;
}

const startOf = (fn, start) => (start === undefined ? process.cwd() : pathOf(fn, 'path', start));

/**
 * The project around `start` (default: the working directory): git root and
 * super-root, nearest and outermost package.json, tsconfig.json and
 * node_modules within the repository, and the newest lock file beside the
 * outermost package.json.
 */
async function findProjectRoot(start, options) {
  const fn = 'findProjectRoot';
  return native.findProjectRoot(startOf(fn, start), stopPathOf(fn, options)).catch(rename(fn));
}

/** findProjectRoot() on the calling thread. */
function findProjectRootSync(start, options) {
  const fn = 'findProjectRootSync';
  return native.findProjectRootSync(startOf(fn, start), stopPathOf(fn, options));
}

/** The nearest package.json, tsconfig.json and node_modules above `start`, git or not. */
async function findNearest(start, options) {
  const fn = 'findNearest';
  return native.findNearestProjectFiles(startOf(fn, start), stopPathOf(fn, options)).catch(rename(fn));
}

/** findNearest() on the calling thread. */
function findNearestSync(start, options) {
  const fn = 'findNearestSync';
  return native.findNearestProjectFilesSync(startOf(fn, start), stopPathOf(fn, options));
}

module.exports = { findProjectRoot, findProjectRootSync, findNearest, findNearestSync };

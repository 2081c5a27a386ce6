'use strict';
// Where the project around a path begins, and the nearest project files.
const path = require('path');
const { findProjectRoot, findNearestSync } = require('velmor');

async function main() {
  const start = process.argv[2] || __dirname;
  const root = await findProjectRoot(start);
  // Every key is present; what was not found is null.
  console.log('git root    ', root.gitRoot);
  console.log('package.json', root.rootPackageJson);
  console.log('lock file   ', root.rootLockfile && path.basename(root.rootLockfile));

  // stopAt: the last directory searched.
  const nearest = findNearestSync(start, { stopAt: path.dirname(start) });
  console.log('nearest     ', nearest);
}

main();

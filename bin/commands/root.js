'use strict';
// velmor root [PATH]: prints the project root search for PATH (default: the
// working directory) as JSON, every key present, null for what is absent.
const velmor = require('../../lib/native');

const summary = 'print the git root, package.json, tsconfig.json, node_modules and lock file around PATH';
const usage = `usage: velmor root [PATH]
Print, as JSON, the project around PATH (default: the working directory):
git root and super-root, the nearest and outermost package.json,
tsconfig.json and node_modules within the repository, and the newest lock
file beside the outermost package.json. Absent entries are null.
`;

async function main(args) {
  if (args.length === 1 && (args[0] === '-h' || args[0] === '--help')) {
    process.stdout.write(usage);
    return 0;
  }
  if (args[0] === '--') args = args.slice(1);
  if (args.length > 1) {
    process.stderr.write(usage);
    return 2;
  }
  let result;
  try {
    result = await velmor.findProjectRoot(args.length === 1 ? args[0] : process.cwd());
  } catch (err) {
    process.stderr.write(`velmor root: ${err.message}\n`);
    return 1;
  }
  process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
  return 0;
}

module.exports = { summary, usage, main };

'use strict';
// velmor nearest [PATH]: prints the nearest package.json, tsconfig.json and
// node_modules above PATH (default: the working directory) as JSON.
const velmor = require('../../lib/native');

const summary = 'print the nearest package.json, tsconfig.json and node_modules above PATH';
const usage = `usage: velmor nearest [PATH]
Print, as JSON, the nearest package.json, tsconfig.json and node_modules
directory on the way up from PATH (default: the working directory), git
repository or not. Absent entries are null.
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
    result = await velmor.findNearestProjectFiles(args.length === 1 ? args[0] : process.cwd());
  } catch (err) {
    process.stderr.write(`velmor nearest: ${err.message}\n`);
    return 1;
  }
  process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
  return 0;
}

module.exports = { summary, usage, main };

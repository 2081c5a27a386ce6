'use strict';
// velmor root [PATH]: prints the project root search for PATH (default: the
// working directory) as JSON, every key present, null for what is absent.
const velmor = require('../../lib/native');

const USAGE = 'usage: velmor root [PATH]\n';

async function main(args) {
  if (args.length === 1 && (args[0] === '-h' || args[0] === '--help')) {
    process.stdout.write(USAGE);
    return 0;
  }
  if (args.length > 1) {
    process.stderr.write(USAGE);
    return 2;
  }
  const start = args.length === 1 ? args[0] : process.cwd();
  let result;
  try {
    result = await velmor.findProjectRoot(start);
  } catch (err) {
    process.stderr.write(`velmor root: ${err.message}\n`);
    return 1;
  }
  process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
  return 0;
}

module.exports = { main };

'use strict';
// The shape of `velmor root` and `velmor nearest`: an optional PATH (default
// the working directory), one native search, its result printed as JSON.

/**
 * Builds a command module { summary, usage, main } for `name` that prints
 * `await search(path)`.
 */
function searchCommand(name, summary, usage, search) {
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
      result = await search(args.length === 1 ? args[0] : process.cwd());
    } catch (err) {
      process.stderr.write(`velmor ${name}: ${err.message}\n`);
      return 1;
    }
    process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
    return 0;
  }
  return { summary, usage, main };
}

module.exports = { searchCommand };

'use strict';
// The shape of `velmor root` and `velmor nearest`: an optional PATH (default
// the working directory), one native search, its result printed as JSON.
const { UsageError, parseOptions } = require('./options');

const kSpec = { flags: { '-h': 'help', '--help': 'help' } };

/**
 * Builds a command module { summary, usage, main } for `name` that prints
 * `await search(path)`.
 */
function searchCommand(name, summary, usage, search) {
  async function main(args) {
    let parsed;
    try {
      parsed = parseOptions(args, kSpec);
      if (parsed.operands.length > 1) throw new UsageError('give at most one PATH');
    } catch (err) {
      if (!(err instanceof UsageError)) throw err;
      process.stderr.write(`velmor ${name}: ${err.message}\n${usage}`);
      return 2;
    }
    if (parsed.options.help) {
      process.stdout.write(usage);
      return 0;
    }
    const [start] = parsed.operands;
    let result;
    try {
      result = await search(start === undefined ? process.cwd() : String(start));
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

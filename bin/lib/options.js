'use strict';
// The command line as every velmor command reads it: the arguments as bytes
// where they are not UTF-8, and one option parser, so that each command
// refuses an unknown option the same way (a usage error, exit code 2) and
// `--` ends the options everywhere.
const fs = require('fs');
const { isUtf8 } = require('buffer');

/** A wrong option or operand: the command prints its message and usage and exits with 2. */
class UsageError extends Error {}

/**
 * The arguments after the script, as process.argv.slice(2) holds them, except
 * that an argument whose bytes are not UTF-8 is a Buffer of those bytes.
 * Node decodes the process's arguments as UTF-8 and puts U+FFFD in place of
 * what is not, so such a name could not be found again; Linux keeps the
 * original bytes in /proc/self/cmdline, whose last entries are the script's
 * arguments. Where that file cannot be read or does not agree with argv,
 * the strings are kept as they are.
 */
function commandLineArgs(argv = process.argv.slice(2)) {
  if (!argv.some((a) => a.includes('\ufffd'))) return argv;
  let raw;
  try {
    raw = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return argv;
  }
  const entries = [];
  let start = 0;
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 0) {
      entries.push(raw.subarray(start, i));
      start = i + 1;
    }
  }
  if (entries.length < argv.length) return argv;
  const tail = entries.slice(entries.length - argv.length);
  if (!tail.every((bytes, i) => bytes.toString() === argv[i])) return argv;
  return tail.map((bytes, i) => (isUtf8(bytes) ? argv[i] : Buffer.from(bytes)));
}

/**
 * Reads the options of `args` by `grammar` and returns { options, operands }.
 * grammar.flags maps each flag ('-q', '--quiet') to the option it sets to true;
 * grammar.values maps each option that takes a value ('--root') to its name,
 * given as the next argument or after '=' ('--root=DIR'); grammar.ignored lists
 * flags accepted and dropped. Single-letter flags combine ('-cq'). '-' is an
 * operand, '--' ends the options (every later argument is an operand), and
 * any other argument starting with '-' that the grammar does not name throws a
 * UsageError. An argument given as bytes (a Buffer) is always an operand.
 * A value option given twice keeps the last.
 */
function parseOptions(args, grammar) {
  const flags = grammar.flags || {};
  const values = grammar.values || {};
  const ignored = new Set(grammar.ignored || []);
  const options = {};
  const operands = [];
  for (let i = 0; i < args.length; i++) {
    const arg = args[i];
    if (typeof arg !== 'string' || arg === '-' || !arg.startsWith('-')) {
      operands.push(arg);
      continue;
    }
    if (arg === '--') {
      operands.push(...args.slice(i + 1));
      break;
    }
    if (ignored.has(arg)) continue;
    if (Object.hasOwn(flags, arg)) {
      options[flags[arg]] = true;
      continue;
    }
    const eq = arg.startsWith('--') ? arg.indexOf('=') : -1;
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    if (Object.hasOwn(values, name)) {
      if (eq > 0) {
        options[values[name]] = arg.slice(eq + 1);
      } else {
        if (i + 1 >= args.length) throw new UsageError(`${name} needs a value`);
        options[values[name]] = args[++i];
      }
      continue;
    }
    const letters = arg.slice(1);
    if (!arg.startsWith('--') && letters.length > 1 && [...letters].every((c) => Object.hasOwn(flags, `-${c}`))) {
      for (const c of letters) options[flags[`-${c}`]] = true;
      continue;
    }
    throw new UsageError(`unknown option '${arg}'`);
  }
  return { options, operands };
}

/** Writes text and byte names (Buffers) to a stream in one piece. */
function writeParts(stream, parts) {
  if (parts.every((p) => typeof p === 'string')) stream.write(parts.join(''));
  else stream.write(Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p) : p))));
}

module.exports = { UsageError, commandLineArgs, parseOptions, writeParts };

'use strict';
// velmor ls [-z] [DIR]: prints the files of DIR (default: the working
// directory) as `git ls-files -co --exclude-standard` run there prints them,
// for the files that exist: paths relative to DIR, quoted as git quotes
// them (core.quotePath honoured), in git's order: the untracked files and
// nested repositories ("PATH/") first, sorted bytewise, then the files and
// submodules ("PATH") the index records, in its order.
const path = require('path');
const { scanByIndex } = require('../../lib/scan');
const { UsageError, parseOptions } = require('../lib/options');

const summary = "list a directory's files as git lists them (tracked and untracked, not ignored)";
const usage = `usage: velmor ls [-z] [DIR]
Print the files under DIR (default: .) that \`git ls-files -co --exclude-standard\`
lists there and that exist, one per line, relative to DIR, in git's order:
first the untracked files, then the tracked ones. A tracked file deleted
from the work tree is not printed (git prints it). Names with control
characters, '"' or '\\', and with core.quotePath at its default those with
bytes from 0x80 up, are quoted as git quotes them ("\\t", "\\303\\251").
Nested repositories are printed as "PATH/" among the untracked files,
submodules as "PATH" among the tracked ones; neither is entered. Outside a
git work tree, the .gitignore files under DIR apply, as if DIR were the top
of a new repository.

  -z          end each name with NUL instead of a newline, unquoted
  -h, --help  print this help
  --          end of options

Exit code: 0, 1 when a directory could not be read (named on stderr; the
rest is listed), 2 for a wrong option.
`;

// The escapes of C that git uses in quoted names; other bytes below 0x20,
// DEL and bytes from 0x80 up are written as three octal digits.
const kEscapes = new Map([[7, 'a'], [8, 'b'], [9, 't'], [10, 'n'], [11, 'v'], [12, 'f'], [13, 'r'], [0x22, '"'], [0x5c, '\\']]);

/** Whether git writes byte `b` escaped; bytes from 0x80 up only with core.quotePath. */
const escaped = (b, quotePath) => b < 0x20 || b === 0x22 || b === 0x5c || b === 0x7f || (quotePath && b >= 0x80);

/** A name as git prints it: the bytes, or a quoted form. */
function quoted(name, quotePath) {
  if (!name.some((b) => escaped(b, quotePath))) return name;
  const bytes = [0x22];
  for (const b of name) {
    if (!escaped(b, quotePath)) bytes.push(b);
    else if (kEscapes.has(b)) bytes.push(0x5c, kEscapes.get(b).charCodeAt(0));
    else bytes.push(0x5c, ...Buffer.from(b.toString(8).padStart(3, '0')));
  }
  bytes.push(0x22);
  return Buffer.from(bytes);
}

const kSpec = { flags: { '-z': 'z', '-h': 'help', '--help': 'help' } };

/** Options and DIR of the command line, or { error } for a wrong option. */
function parseArgs(args) {
  try {
    const { options, operands } = parseOptions(args, kSpec);
    if (operands.length > 1) throw new UsageError('give at most one DIR');
    return { z: Boolean(options.z), help: Boolean(options.help), dirs: operands };
  } catch (err) {
    if (err instanceof UsageError) return { error: err.message };
    throw err;
  }
}

async function main(args, io = { stdout: process.stdout, stderr: process.stderr }) {
  const o = parseArgs(args);
  if (o.error) {
    io.stderr.write(`velmor ls: ${o.error}\n${usage}`);
    return 2;
  }
  if (o.help) {
    io.stdout.write(usage);
    return 0;
  }
  // A reader that goes away (velmor ls | head) ends the command quietly.
  io.stdout.on('error', (err) => {
    if (err.code !== 'EPIPE') throw err;
    process.exit(1);
  });
  const dir = path.resolve(o.dirs.length ? String(o.dirs[0]) : '.');
  let result;
  try {
    result = await scanByIndex(dir);
  } catch (err) {
    io.stderr.write(`velmor ls: ${err.message.replace(/^scan: /, '')}\n`);
    return 1;
  }
  const end = Buffer.from(o.z ? '\0' : '\n');
  const parts = [];
  let size = 0;
  for (const name of [...result.untracked, ...result.tracked]) {
    const shown = o.z ? name : quoted(name, result.quotePath);
    parts.push(shown, end);
    size += shown.length + 1;
    if (size >= 1 << 20) {
      io.stdout.write(Buffer.concat(parts));
      parts.length = 0;
      size = 0;
    }
  }
  if (parts.length) io.stdout.write(Buffer.concat(parts));
  for (const f of result.failures) io.stderr.write(`velmor ls: could not read '${f.path}' (${f.code})\n`);
  return result.failures.length > 0 ? 1 : 0;
}

module.exports = { summary, usage, main };

'use strict';
// velmor ls [-z] [DIR]: prints the files of DIR (default: the working
// directory) as `git ls-files -co --exclude-standard` run there prints them,
// for the files that exist: paths relative to DIR, quoted as git quotes
// them by default, each line once. Git prints the untracked files first and
// the tracked ones after them; this prints one list in byte order.
const path = require('path');
const { scan } = require('../../lib/scan');
const { UsageError, parseOptions } = require('../lib/options');

const summary = "list a directory's files as git lists them (tracked and untracked, not ignored)";
const usage = `usage: velmor ls [-z] [DIR]
Print the files under DIR (default: .) that \`git ls-files -co --exclude-standard\`
lists there and that exist, one per line, relative to DIR, in byte order.
Names with control characters, '"', '\\' or bytes from 0x80 up are quoted as
git quotes them by default ("\\t", "\\303\\251"). Nested repositories and
submodules are listed as "PATH/" and not entered. Outside a git work tree,
the .gitignore files under DIR apply, as if DIR were the top of a new
repository.

  -z          end each name with NUL instead of a newline, unquoted
  -h, --help  print this help
  --          end of options

Exit code: 0, 1 when a directory could not be read (named on stderr; the
rest is listed), 2 for a wrong option.
`;

// The escapes of C that git uses in quoted names; other bytes below 0x20,
// DEL and bytes from 0x80 up are written as three octal digits.
const kEscapes = new Map([[7, 'a'], [8, 'b'], [9, 't'], [10, 'n'], [11, 'v'], [12, 'f'], [13, 'r'], [0x22, '"'], [0x5c, '\\']]);

const needsQuotes = (name) => name.some((b) => b < 0x20 || b === 0x22 || b === 0x5c || b >= 0x7f);

/** A name as git prints it with core.quotePath at its default: the bytes, or a quoted form. */
function quoted(name) {
  if (!needsQuotes(name)) return name;
  let text = '"';
  for (const b of name) {
    if (kEscapes.has(b)) text += `\\${kEscapes.get(b)}`;
    else if (b < 0x20 || b >= 0x7f) text += `\\${b.toString(8).padStart(3, '0')}`;
    else text += String.fromCharCode(b);
  }
  return Buffer.from(`${text}"`, 'latin1');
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

/** Byte order of two Buffers. */
const byBytes = (a, b) => Buffer.compare(a, b);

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
    result = await scan(dir, { encoding: 'buffer' });
  } catch (err) {
    io.stderr.write(`velmor ls: ${err.message.replace(/^scan: /, '')}\n`);
    return 1;
  }
  // A nested repository is a line of its own, its name with a '/', in the
  // list's order.
  const slash = Buffer.from('/');
  const names = result.nested.length === 0 ? result.files
    : [...result.files, ...result.nested.map((n) => Buffer.concat([n, slash]))].sort(byBytes);
  const end = Buffer.from(o.z ? '\0' : '\n');
  const parts = [];
  let size = 0;
  for (const name of names) {
    const shown = o.z ? name : quoted(name);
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

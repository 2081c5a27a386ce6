'use strict';
// velmor hash [OPTION]... [FILE]...: prints "<32 hex digits>  <path>" for
// each file, in the order given, hashing the files on the module's worker
// pool. A file that cannot be read is reported on stderr by name and makes
// the exit code 1; the other files are still printed. "-" (or no argument)
// reads stdin. With -c, the FILEs are lists of such lines to verify, in the
// output form of `xxhsum -c`. With -r, the FILEs are directories: every
// file that `velmor ls` lists there is hashed in the scan's own pass.
const fs = require('fs');
const util = require('util');
const path = require('path');
const { isUtf8 } = require('buffer');
const velmor = require('../../lib/native');
const { UsageError, parseOptions, writeParts } = require('../lib/options');

const summary = 'print or check xxHash3-128 digests of files';
const usage = `usage: velmor hash [OPTION]... [FILE]...
       velmor hash -r DIR...
Print the xxHash3-128 digest of each FILE as \`xxhsum -H2\` prints it.
With no FILE, or when FILE is -, read standard input.

  -c, --check   read digests from the FILEs and check them
  -r, --recursive  hash every file under each DIR that git lists there
                (tracked and untracked, not ignored; see velmor ls), in byte
                order, each named DIR/path
  -q, --quiet   with -c, print no OK line for files that match
      --status  with -c, print nothing: the exit code tells
      --strict  with -c, exit 1 when a line is improperly formatted
  -H2, -H128    accepted for xxhsum's sake (the only algorithm)
  -h, --help    print this help
  --            end of options: every later argument is a FILE

Exit code: 0 when every file was read (and, with -c, matched), 1 otherwise,
2 for a wrong option.
`;

// Digests queued at once: the whole slice goes to the pool in one go, which
// keeps every worker busy without a round trip per file, while the promise
// bookkeeping stays bounded for very long file lists.
const kSlice = 4096;
// From this many files on, the pool is first given its parallel workers.
const kParallelFrom = 8;
// From this many files on, a terminal on stderr is shown the progress.
const kProgressFrom = 1000;
const kProgressEveryMs = 250;

/** Text for a file that the module could not hash, taken from the system. */
function failureReason(file, fallback) {
  let fd = -1;
  try {
    fd = fs.openSync(file, 'r');
    fs.readSync(fd, Buffer.alloc(1), 0, 1, 0);
  } catch (err) {
    const entry = typeof err.errno === 'number' ? util.getSystemErrorMap().get(err.errno) : undefined;
    return entry ? entry[1] : err.message;
  } finally {
    if (fd >= 0) fs.closeSync(fd);
  }
  return fallback;
}

/** The system's text as strerror gives it: "No such file or directory". */
const capitalized = (text) => text.charAt(0).toUpperCase() + text.slice(1);

/** A stdin that is a terminal would wait for typing that nobody means to do. */
function refuseTerminal() {
  if (!process.stdin.isTTY) return false;
  process.stderr.write('velmor hash: standard input is a terminal; give FILEs, or pipe data in (velmor hash --help)\n');
  return true;
}

/** Digest of stdin, read in chunks into a stream state. */
async function digestStdin(output, offset) {
  const state = velmor.streamAllocState();
  for await (const chunk of process.stdin) velmor.streamAddBuffer(state, chunk);
  velmor.streamDigestTo(state, output, offset);
}

/**
 * Makes the pool start its parallel workers before the per-file digests are
 * queued: a parallel digest over a list of empty entries opens no file, but
 * asks the pool for as many workers as a list of that length gets. Those
 * workers then take the queued digests in turn. Single-file digests alone
 * would share one worker.
 */
async function startWorkers(fileCount) {
  const emptyEntries = Buffer.alloc(Math.min(fileCount, 40));
  await velmor.encodedPathsDigestFilesParallelTo(emptyEntries, 0, Buffer.alloc(16), 0, false);
}

/** Shows "done/total files" on a terminal stderr while a long run goes on; returns the stop function. */
function progress(total, counter) {
  if (total < kProgressFrom || !process.stderr.isTTY) return () => {};
  const show = () => process.stderr.write(`\rvelmor hash: ${counter.done}/${total} files`);
  show();
  const timer = setInterval(show, kProgressEveryMs);
  timer.unref();
  return () => {
    clearInterval(timer);
    process.stderr.write('\r\u001b[K');
  };
}

/**
 * Digests of `files` ("-" is stdin) into one Buffer, 16 bytes each, and the
 * failure of each file (null where it was read).
 */
async function digestAll(files) {
  const digests = Buffer.alloc(files.length * 16);
  const failures = new Array(files.length).fill(null);
  const counter = { done: 0 };
  const stop = progress(files.length, counter);
  if (files.length >= kParallelFrom) await startWorkers(files.length);
  const digestOne = (file, i) => {
    const done = file === '-' ? digestStdin(digests, i * 16) : velmor.digestFileTo(file, digests, i * 16, true);
    return done.then(() => { counter.done++; }, (err) => {
      counter.done++;
      failures[i] = err;
    });
  };
  try {
    for (let start = 0; start < files.length; start += kSlice) {
      const slice = [];
      for (let i = start; i < Math.min(start + kSlice, files.length); i++) slice.push(digestOne(files[i], i));
      await Promise.all(slice);
    }
  } finally {
    stop();
  }
  return { digests, failures };
}

/** Writes text and byte names (Buffers) to stdout in large pieces. */
function writer() {
  let parts = [];
  let size = 0;
  return {
    line(...pieces) {
      for (const p of pieces) {
        parts.push(p);
        size += p.length;
      }
      if (size > 65536) this.flush();
    },
    flush() {
      if (parts.length) writeParts(process.stdout, parts);
      parts = [];
      size = 0;
    },
  };
}

/**
 * -r: each DIR scanned with its digests taken in the same pass, a line per
 * file named DIR/path, as the name bytes are (not UTF-8 text).
 */
async function printTrees(dirs) {
  const { scan } = require('../../lib/scan');
  const gap = Buffer.from('  ');
  const end = Buffer.from('\n');
  let code = 0;
  for (const arg of dirs) {
    // A DIR given as bytes (not UTF-8) is named with them; the scan takes text.
    const dir = typeof arg === 'string' ? arg : arg.toString();
    const bytes = typeof arg === 'string' ? Buffer.from(arg) : arg;
    let result;
    try {
      result = await scan(dir, { hash: true, encoding: 'buffer' });
    } catch (err) {
      process.stderr.write(Buffer.concat([Buffer.from('velmor hash: '), bytes, Buffer.from(`: ${err.message.replace(/^scan: /, '')}\n`)]));
      code = 1;
      continue;
    }
    // Failed files keep a zero slot; they are named on stderr instead.
    const failed = new Map(result.failures.map((f) => [f.path, f]));
    const prefix = bytes[bytes.length - 1] === 0x2f ? bytes : Buffer.concat([bytes, Buffer.from('/')]);
    const parts = [];
    result.files.forEach((name, i) => {
      if (failed.size > 0 && failed.has(name.toString())) return;
      parts.push(Buffer.from(result.digests.toString('hex', i * 16, i * 16 + 16)), gap, prefix, name, end);
    });
    process.stdout.write(Buffer.concat(parts));
    for (const f of result.failures) {
      const entry = util.getSystemErrorMap().get(f.errno);
      process.stderr.write(`velmor hash: ${path.join(dir, f.path)}: ${entry ? entry[1] : f.code}\n`);
      code = 1;
    }
  }
  return code;
}

async function printDigests(files) {
  if (files.includes('-') && refuseTerminal()) return 1;
  const { digests, failures } = await digestAll(files);
  const out = writer();
  let code = 0;
  for (let i = 0; i < files.length; i++) {
    if (failures[i]) {
      code = 1;
      const reason = files[i] === '-' ? failures[i].message : failureReason(files[i], failures[i].message);
      writeParts(process.stderr, ['velmor hash: ', files[i], `: ${reason}\n`]);
      continue;
    }
    const name = files[i] === '-' ? 'stdin' : files[i];
    out.line(`${digests.toString('hex', i * 16, i * 16 + 16)}  `, name, '\n');
  }
  out.flush();
  return code;
}

// A digest line: 32 hex digits, two spaces and the name; or the tagged form
// "XXH128 (name) = digits".
const kPlainLine = /^([0-9a-fA-F]{32}) {2}(.*)$/s;
const kTaggedLine = /^XXH128 \((.*)\) = ([0-9a-fA-F]{32})$/s;

/**
 * A listed name: a string where its bytes are UTF-8, else a Buffer of them,
 * so that a file whose name is not UTF-8 is found again.
 */
function listedName(latin1) {
  const bytes = Buffer.from(latin1, 'latin1');
  return isUtf8(bytes) ? bytes.toString('utf8') : bytes;
}

/**
 * The lines of a digest list (its bytes): [{lineNo, digest, file}] and the
 * count of improper lines. The lines are matched as latin1 text, one
 * character per byte, so that names keep their bytes.
 */
function parseList(bytes) {
  const entries = [];
  let improper = 0;
  const lines = bytes.toString('latin1').split('\n');
  if (lines[lines.length - 1] === '') lines.pop();
  lines.forEach((line, i) => {
    let m = kPlainLine.exec(line);
    if (m) return entries.push({ lineNo: i + 1, digest: m[1].toLowerCase(), file: listedName(m[2]) });
    m = kTaggedLine.exec(line);
    if (m) return entries.push({ lineNo: i + 1, digest: m[2].toLowerCase(), file: listedName(m[1]) });
    improper++;
    return undefined;
  });
  return { entries, improper };
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

/** Checks one digest list; returns its exit code. */
async function checkList(listFile, options) {
  let text;
  try {
    text = listFile === '-' ? await readStdin() : fs.readFileSync(listFile);
  } catch (err) {
    writeParts(process.stderr, ['velmor hash: ', listFile, `: ${failureReason(listFile, err.message)}\n`]);
    return 1;
  }
  const shownName = listFile === '-' ? 'stdin' : listFile;
  const { entries, improper } = parseList(text);
  if (entries.length === 0) {
    writeParts(process.stderr, [shownName, ': no properly formatted xxHash checksum lines found\n']);
    return 1;
  }
  const { digests, failures } = await digestAll(entries.map((e) => e.file));
  const out = writer();
  const say = (...pieces) => { if (!options.status) out.line(...pieces); };
  let mismatched = 0;
  let unreadable = 0;
  entries.forEach((entry, i) => {
    if (failures[i]) {
      unreadable++;
      const reason = capitalized(failureReason(entry.file, failures[i].message));
      say(shownName, `:${entry.lineNo}: Could not open or read '`, entry.file, `': ${reason}.\n`);
    } else if (digests.toString('hex', i * 16, i * 16 + 16) === entry.digest) {
      if (!options.quiet) say(entry.file, ': OK\n');
    } else {
      mismatched++;
      say(entry.file, ': FAILED\n');
    }
  });
  if (improper > 0) say(`${plural(improper, 'line is', 'lines are')} improperly formatted\n`);
  if (unreadable > 0) say(`${plural(unreadable, 'listed file', 'listed files')} could not be read\n`);
  if (mismatched > 0) say(`${plural(mismatched, 'computed checksum', 'computed checksums')} did NOT match\n`);
  out.flush();
  return mismatched > 0 || unreadable > 0 || (options.strict && improper > 0) ? 1 : 0;
}

async function readStdin() {
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  return Buffer.concat(chunks);
}

const kSpec = {
  flags: {
    '-c': 'check', '--check': 'check', '-q': 'quiet', '--quiet': 'quiet', '--status': 'status', '--strict': 'strict', '-h': 'help', '--help': 'help',
    '-r': 'recursive', '--recursive': 'recursive',
  },
  ignored: ['-H2', '-H128'],
};

/** Options and FILEs of the command line, or { error } for a wrong option. */
function parseArgs(args) {
  try {
    const { options, operands } = parseOptions(args, kSpec);
    if (options.recursive && options.check) throw new UsageError('-r and -c cannot be given together');
    if (options.recursive && (operands.length === 0 || operands.includes('-'))) throw new UsageError('-r needs one or more DIRs');
    return { options, files: operands };
  } catch (err) {
    if (err instanceof UsageError) return { error: err.message };
    throw err;
  }
}

async function main(args) {
  // A reader that goes away (velmor hash ... | head -1) ends the command
  // quietly, as a closed pipe ends other command-line tools.
  process.stdout.on('error', (err) => {
    if (err.code !== 'EPIPE') throw err;
    process.exit(1);
  });
  const { options, files, error } = parseArgs(args);
  if (error) {
    process.stderr.write(`velmor hash: ${error}\n${usage}`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(usage);
    return 0;
  }
  if (options.recursive) return printTrees(files);
  const inputs = files.length > 0 ? files : ['-'];
  if (!options.check) return printDigests(inputs);
  if (inputs.includes('-') && refuseTerminal()) return 1;
  let code = 0;
  for (const listFile of inputs) code = Math.max(code, await checkList(listFile, options));
  return code;
}

module.exports = { summary, usage, main };

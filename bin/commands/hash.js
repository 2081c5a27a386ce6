'use strict';
// velmor hash FILE...: prints "<32 hex digits>  <path>" for each file, in the
// order given, hashing the files on the module's worker pool. A file that
// cannot be read is reported on stderr by name and makes the exit code 1;
// the other files are still printed. "-" (or no argument) reads stdin.
const fs = require('fs');
const util = require('util');
const velmor = require('../../lib/native');

// Digests queued at once: the whole slice goes to the pool in one go, which
// keeps every worker busy without a round trip per file, while the promise
// bookkeeping stays bounded for very long file lists.
const kSlice = 4096;
// From this many files on, the pool is first given its parallel workers.
const kParallelFrom = 8;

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

async function main(args) {
  // A reader that goes away (velmor hash ... | head -1) ends the command
  // quietly, as a closed pipe ends other command-line tools.
  process.stdout.on('error', (err) => {
    if (err.code !== 'EPIPE') throw err;
    process.exit(1);
  });
  const files = args.length > 0 ? args : ['-'];
  const digests = Buffer.alloc(files.length * 16);
  const failures = new Array(files.length).fill(null);

  if (files.length >= kParallelFrom) await startWorkers(files.length);

  const digestOne = (file, i) => {
    const done = file === '-' ? digestStdin(digests, i * 16) : velmor.digestFileTo(file, digests, i * 16, true);
    return done.catch((err) => { failures[i] = err; });
  };
  for (let start = 0; start < files.length; start += kSlice) {
    const slice = [];
    for (let i = start; i < Math.min(start + kSlice, files.length); i++) slice.push(digestOne(files[i], i));
    await Promise.all(slice);
  }

  let text = '';
  let code = 0;
  for (let i = 0; i < files.length; i++) {
    if (failures[i]) {
      code = 1;
      const reason = files[i] === '-' ? failures[i].message : failureReason(files[i], failures[i].message);
      process.stderr.write(`velmor hash: ${files[i]}: ${reason}\n`);
      continue;
    }
    const name = files[i] === '-' ? 'stdin' : files[i];
    text += `${digests.toString('hex', i * 16, i * 16 + 16)}  ${name}\n`;
    if (text.length > 65536) {
      process.stdout.write(text);
      text = '';
    }
  }
  if (text) process.stdout.write(text);
  return code;
}

module.exports = { main };

'use strict';
// velmor hash FILE...: prints "<32 hex digits>  <path>" for each file, in the
// order given, hashing the files on the module's worker pool. A file that
// cannot be read is reported on stderr by name and makes the exit code 1;
// the other files are still printed. "-" (or no argument) reads stdin.
const fs = require('fs');
const util = require('util');
const velmor = require('../..');

// Digests in flight at once: enough to keep every worker busy, few enough
// that the promise bookkeeping stays small for very long file lists.
const kWindow = 512;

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

async function main(args) {
  const files = args.length > 0 ? args : ['-'];
  const digests = Buffer.alloc(files.length * 16);
  const failures = new Array(files.length).fill(null);

  let next = 0;
  async function lane() {
    while (next < files.length) {
      const i = next++;
      try {
        if (files[i] === '-') await digestStdin(digests, i * 16);
        else await velmor.digestFileTo(files[i], digests, i * 16, true);
      } catch (err) {
        failures[i] = err;
      }
    }
  }
  const lanes = [];
  for (let k = 0; k < Math.min(kWindow, files.length); k++) lanes.push(lane());
  await Promise.all(lanes);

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

'use strict';
// One digest of a project's whole input set: the files scan() lists under a
// root, with their contents, in one XXH3-128 value. The bytes hashed are,
// for each file in scan()'s order (sorted bytewise): its path relative to
// the root with '/' separators, as raw bytes; one NUL byte; its 16-byte
// canonical XXH3-128 digest. Nothing else: no count, no header, so the
// value is a pure function of the set of (path, contents) pairs.
const path = require('path');
const { scan } = require('./scan');
const { xxh128 } = require('./hash');
const { invalidArgType, invalidArgValue } = require('./errors');
const { pathOf, optionsOf } = require('./args');

const fn = 'hashTree';

/** The byte layout above, from scan()'s result with encoding 'buffer'. */
function layoutOf(files, digests) {
  let size = 0;
  for (const name of files) size += name.length + 17;
  const out = Buffer.allocUnsafe(size);
  let at = 0;
  for (let i = 0; i < files.length; i++) {
    at += files[i].copy(out, at);
    out[at++] = 0;
    at += digests.copy(out, at, i * 16, i * 16 + 16);
  }
  return out;
}

/** scan()'s error, its message naming this function. */
function renamed(err) {
  if (err && typeof err.message === 'string' && err.message.startsWith('scan: ')) err.message = `${fn}: ${err.message.slice(6)}`;
  return err;
}

/** The error for a scan that could not read everything it lists or walks. */
function unreadError(root, failures) {
  const first = failures[0];
  const full = path.join(root, first.path);
  const more = failures.length > 1 ? ` and ${failures.length - 1} more` : '';
  const err = new Error(`${fn}: cannot read '${full}' (${first.code})${more}`);
  return Object.assign(err, { code: first.code, errno: first.errno, path: full, failures });
}

/** The digest's form, as hashFiles takes it; undefined for a Buffer. */
function encodingOf(value) {
  if (value === undefined || value === 'buffer') return undefined;
  if (value === 'hex' || value === 'base64' || value === 'base64url' || value === 'bigint') return value;
  if (typeof value !== 'string') throw invalidArgType(fn, 'options.encoding', 'of type string', value);
  throw invalidArgValue(fn, 'options.encoding', "must be one of 'hex', 'base64', 'base64url', 'bigint' or 'buffer'", value);
}

/**
 * The digest of the files under `root` as scan() lists them (see the layout
 * above). `options`: scan()'s (ignore, exclude, include, tracked,
 * followSymlinks, signal) and `encoding`, the digest's form as hashFiles
 * takes it ('buffer' default, 'hex', 'base64', 'base64url', 'bigint'; a
 * string alone is the encoding). Rejects when a file or directory cannot be
 * read, rather than digest an input set it could not see whole.
 */
async function hashTree(root, options) {
  const dir = path.resolve(pathOf(fn, 'root', root));
  const o = typeof options === 'string' ? { encoding: options } : optionsOf(fn, options);
  if (o.hash !== undefined) throw invalidArgValue(fn, 'options.hash', 'is not an option of hashTree (every file is hashed)', o.hash);
  const encoding = encodingOf(o.encoding);
  let result;
  try {
    result = await scan(dir, { ...o, encoding: 'buffer', hash: true });
  } catch (err) {
    throw renamed(err);
  }
  if (result.failures.length > 0) throw unreadError(dir, result.failures);
  return xxh128(layoutOf(result.files, result.digests), encoding);
}

module.exports = { hashTree };

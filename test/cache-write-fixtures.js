'use strict';
// Fixtures for the cache write tests: an independent reader of cache files
// (with a small LZ4 block decoder), the payload items of an image, and the
// expected entry of a file on disk.
const fs = require('fs');
const { parseImage, layoutOf, HEADER, INO_MASK } = require('./cache-fixtures');

/** Decodes one raw LZ4 block into exactly `size` bytes; throws when malformed. */
function lz4Decode(src, size) {
  const out = Buffer.alloc(size);
  let ip = 0;
  let op = 0;
  const readLen = (len) => {
    if (len !== 15) return len;
    let b;
    do {
      if (ip >= src.length) throw new Error('lz4: truncated length');
      b = src[ip++];
      len += b;
    } while (b === 255);
    return len;
  };
  while (ip < src.length) {
    const token = src[ip++];
    const lit = readLen(token >> 4);
    if (ip + lit > src.length || op + lit > size) throw new Error('lz4: literals out of range');
    src.copy(out, op, ip, ip + lit);
    ip += lit;
    op += lit;
    if (ip === src.length) break;
    const offset = src[ip] | (src[ip + 1] << 8);
    ip += 2;
    if (offset === 0 || offset > op) throw new Error('lz4: bad offset');
    const len = readLen(token & 15) + 4;
    if (op + len > size) throw new Error('lz4: match out of range');
    for (let i = 0; i < len; i++, op++) out[op] = out[op - offset];
  }
  if (op !== size) throw new Error(`lz4: decoded ${op} bytes, expected ${size}`);
  return out;
}

/**
 * Reads a cache file as the format describes it and returns its image (the
 * file with its body decompressed) plus { stored, encoding, fileSize }.
 * Throws when the sizes do not add up or the body does not decode.
 */
function readCacheFile(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < HEADER || bytes.toString('latin1', 0, 3) !== 'VLM') throw new Error('not a cache file');
  const l = layoutOf(bytes);
  const stored = bytes.subarray(l.O);
  let body;
  if (bytes[3] === 1) {
    if (stored.length !== l.B) throw new Error(`raw body of ${stored.length} bytes, expected ${l.B}`);
    body = stored;
  } else if (bytes[3] === 0) {
    body = l.B === 0 ? Buffer.alloc(0) : lz4Decode(stored, l.B);
    if (l.B === 0 && stored.length !== 0) throw new Error('bytes after an empty body');
  } else {
    throw new Error(`body encoding ${bytes[3]}`);
  }
  const image = Buffer.concat([bytes.subarray(0, l.O), body]);
  return { image, parsed: parseImage(image), encoding: bytes[3], storedLength: stored.length, fileSize: bytes.length };
}

/** The payload items of an image: { compressed: [Buffer], uncompressed: [Buffer] }. */
function payloadOf(image) {
  const l = layoutOf(image);
  const items = (count, endsAt, dataAt) => {
    const out = [];
    let prev = 0;
    for (let i = 0; i < count; i++) {
      const end = image.readUInt32LE(endsAt + 4 * i);
      out.push(Buffer.from(image.subarray(dataAt + prev, dataAt + end)));
      prev = end;
    }
    return out;
  };
  return {
    uncompressed: items(l.uc, HEADER, HEADER + 4 * l.uc),
    compressed: items(l.cc, l.O + 48 * l.n, l.pathText + l.pathBytes),
  };
}

/** What an entry should hold for `file` as it is now, with hash `hash` ({low, high} bigints). */
function expectedEntry(file, hash) {
  const st = fs.statSync(file, { bigint: true });
  return { ino: st.ino & INO_MASK, mtimeNs: st.mtimeNs, ctimeNs: st.ctimeNs, size: st.size, hash };
}

/** The stat fields and hash of a parsed entry, without its flags. */
function entryFields(e) {
  return { ino: e.ino, mtimeNs: e.mtimeNs, ctimeNs: e.ctimeNs, size: e.size, hash: e.hash };
}

module.exports = { lz4Decode, readCacheFile, payloadOf, expectedEntry, entryFields };

/**
 * The body of a child process that repeats open, edit and write on one
 * cache file. The cache keeps a counter (the one uncompressed item, a
 * uint32) and the log of every write (the one compressed item, JSON); each
 * round adds one to both. Prints one JSON line per round, or per write
 * with `endless` (then it never stops on its own); `rewrite` changes one
 * listed file before each round. Run through
 * `node -e "require(<this file>).writerChild(<options>)"`.
 */
async function writerChild(opts) {
  const velmor = require('../lib/native');
  const fx = require('./cache-fixtures');
  const list = Buffer.concat(opts.paths.map((p) => Buffer.from(p + '\0')));
  const root = Buffer.from(opts.root + '\0');
  for (let round = 0; opts.endless || round < opts.rounds; round++) {
    // With `rewrite`, one listed file gets new content of the same size
    // before each open, so that opens have entries to examine.
    if (opts.rewrite) {
      const rel = opts.paths[round % opts.paths.length];
      require('fs').writeFileSync(require('path').join(opts.root, rel), `${opts.id}:${round}`.padEnd(32, '.'));
    }
    const s = fx.makeState({ cachePath: opts.cachePath, lockTimeout: -1, fileCount: opts.paths.length, version: 1 });
    const image = await velmor.cacheOpen(s, list, root);
    const status = fx.state.status(s);
    const line = { id: opts.id, round, status };
    try {
      const { compressed, uncompressed } = payloadOf(image);
      const counter = uncompressed[0].readUInt32LE(0);
      const log = JSON.parse(compressed[0].toString());
      if (log.length !== counter) throw new Error(`log of ${log.length} writes, counter ${counter}`);
      log.push(`${opts.id}:${round}`);
      const items = [Buffer.from(JSON.stringify(log))];
      if (opts.padding) items.push(paddingFor(counter + 1, opts.padding));
      const next = Buffer.alloc(4);
      next.writeUInt32LE(counter + 1);
      line.counter = counter + 1;
      line.write = await velmor.cacheWrite(s, image, list, root, items, [next]);
      line.lockHandle = fx.state.lockHandle(s);
    } catch (err) {
      velmor.cacheClose(s);
      line.error = String(err && err.message);
    }
    process.stdout.write(JSON.stringify(line) + '\n');
  }
}

const kPaddingChunk = 65536;
let paddingBlock = null;

/**
 * Incompressible filler of `size` bytes (a multiple of 64 KiB) that names
 * the write it belongs to: 64 KiB chunks of fixed pseudo-random bytes, each
 * starting with `counter` as a uint32. LZ4 finds nothing to match in it
 * (repeats lie one byte beyond its window).
 */
function paddingFor(counter, size) {
  if (paddingBlock === null) paddingBlock = require('./helpers').pseudoRandom(kPaddingChunk, 7);
  const out = Buffer.allocUnsafe(size);
  for (let at = 0; at < size; at += kPaddingChunk) {
    paddingBlock.copy(out, at);
    out.writeUInt32LE(counter, at);
  }
  return out;
}

module.exports.writerChild = writerChild;
module.exports.paddingFor = paddingFor;

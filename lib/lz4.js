'use strict';
// LZ4 raw blocks: no frame, no header, no checksum and no stored length.
// The caller keeps the uncompressed size and passes it back to decompress.
const native = require('./native');
const { abortError, fileError, velmorError, rangeError, writeErrnoOf } = require('./errors');
const { bytesOf, filePathOf, optionsOf, signalOf, integerOf, abortable } = require('./args');

/** Largest input that compression takes. */
const kMaxInputSize = 0x7e000000;
/** Largest size that decompress(), decompressAsync() and decompressToFile() allocate. */
const kMaxDecompressedSize = 0x10000000;
/** Largest file that compressFile() reads. */
const kMaxFileSize = 0x20000000;

function checkInput(fn, data) {
  const bytes = bytesOf(fn, 'data', data);
  if (bytes.length > kMaxInputSize) throw rangeError(fn, `input of ${bytes.length} bytes exceeds the LZ4 limit of ${kMaxInputSize} bytes`, 'ERR_OUT_OF_RANGE');
  return bytes;
}

const sizeOf = (fn, size) => integerOf(fn, 'size', size, 0, kMaxDecompressedSize);

function corrupt(fn, size) {
  return velmorError(fn, `the block is not a valid LZ4 block of ${size} bytes`, 'ERR_VELMOR_LZ4_CORRUPT');
}

/** Largest compressed size of `n` input bytes. */
function compressBound(n) {
  return native.lz4CompressBound(integerOf('lz4.compressBound', 'n', n, 0, kMaxInputSize));
}

/** The LZ4 block of `data`, as a new Buffer (empty for empty input). */
function compress(data) {
  return native.lz4CompressBlock(checkInput('lz4.compress', data));
}

/** The `size` bytes that `block` holds, as a new Buffer. */
function decompress(block, size) {
  const fn = 'lz4.decompress';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  const out = Buffer.allocUnsafe(size);
  if (size === 0) return out;
  try {
    native.lz4DecompressBlockTo(bytes, size, out, 0);
  } catch {
    throw corrupt(fn, size);
  }
  return out;
}

/** Offset into `out`: an integer from 0 to out's length, default 0. */
function outputOffsetOf(fn, out, offset) {
  return offset === undefined ? 0 : integerOf(fn, 'offset', offset, 0, out.length);
}

/** Compresses `data` into out[offset ..]; returns the block's size in bytes. */
function compressInto(data, out, offset) {
  const fn = 'lz4.compressInto';
  const bytes = checkInput(fn, data);
  const target = bytesOf(fn, 'out', out);
  const at = outputOffsetOf(fn, target, offset);
  if (bytes.length === 0) return 0;
  try {
    return native.lz4CompressBlockTo(bytes, target, at);
  } catch {
    throw rangeError(fn, `${target.length - at} bytes of room are too few for this block (compressBound(${bytes.length}) = ${native.lz4CompressBound(bytes.length)} always suffice)`,
      'ERR_BUFFER_OUT_OF_BOUNDS');
  }
}

/**
 * Decompresses `block` into out[offset .. offset + size); `size` defaults
 * to the room after `offset`, so an `out` of the block's size needs none.
 * Returns `size`.
 */
function decompressInto(block, out, offset, size) {
  const fn = 'lz4.decompressInto';
  const bytes = bytesOf(fn, 'block', block);
  const target = bytesOf(fn, 'out', out);
  const at = outputOffsetOf(fn, target, offset);
  const n = size === undefined ? target.length - at : integerOf(fn, 'size', size, 0, target.length - at);
  if (n === 0) return 0;
  try {
    return native.lz4DecompressBlockTo(bytes, n, target, at);
  } catch {
    throw corrupt(fn, n);
  }
}

/** compress() on the worker pool. The input must stay unchanged until the promise settles. */
async function compressAsync(data, options) {
  const fn = 'lz4.compressAsync';
  const bytes = checkInput(fn, data);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4CompressBlockAsync(bytes).catch((err) => { throw velmorError(fn, err.message.replace(/^[^:]*: /, ''), 'ERR_VELMOR_LZ4'); });
  return abortable(done, signal);
}

/** decompress() on the worker pool. The block must stay unchanged until the promise settles. */
async function decompressAsync(block, size, options) {
  const fn = 'lz4.decompressAsync';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4DecompressBlockAsync(bytes, size).catch(() => { throw corrupt(fn, size); });
  return abortable(done, signal);
}

/** Reads and compresses the file at `path` (at most 512 MiB): resolves to { block, size }. */
async function compressFile(path, options) {
  const fn = 'lz4.compressFile';
  path = filePathOf(fn, 'path', path);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4ReadAndCompress(path).then((r) => ({ block: r.data, size: r.uncompressedSize }), (err) => {
    const reason = err.message.replace(/^[^:]*: /, '');
    if (reason === 'file exceeds 512 MiB limit') throw rangeError(fn, `'${path}' is larger than ${kMaxFileSize} bytes`, 'ERR_FS_FILE_TOO_LARGE', { path });
    if (reason.startsWith('out of memory')) throw velmorError(fn, reason, 'ERR_VELMOR_OUT_OF_MEMORY', { path });
    if (reason === 'compression failed') throw velmorError(fn, reason, 'ERR_VELMOR_LZ4', { path });
    throw fileError(fn, 'cannot read file', path);
  });
  return abortable(done, signal);
}

/**
 * Decompresses `block` (`size` bytes) and writes the bytes to the file at
 * `path`, creating it and its missing parent directories, or replacing its
 * contents. A corrupt block leaves an existing file as it was.
 */
async function decompressToFile(block, size, path, options) {
  const fn = 'lz4.decompressToFile';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  path = filePathOf(fn, 'path', path);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4DecompressAndWrite(bytes, size, path).then(() => undefined, (err) => {
    const reason = err.message.replace(/^[^:]*: /, '');
    if (reason === 'decompression failed' || reason === 'size exceeds INT_MAX') throw corrupt(fn, size);
    if (reason === 'out of memory') throw velmorError(fn, reason, 'ERR_VELMOR_OUT_OF_MEMORY', { path });
    const what = reason === 'write error' ? 'cannot write file' : 'cannot open file for writing';
    const e = fileError(fn, what, path, writeErrnoOf(path));
    e.syscall = reason === 'write error' ? 'write' : 'open';
    throw e;
  });
  return abortable(done, signal);
}

module.exports = {
  compress,
  decompress,
  compressInto,
  decompressInto,
  compressAsync,
  decompressAsync,
  compressFile,
  decompressToFile,
  compressBound,
  kMaxInputSize,
  kMaxDecompressedSize,
};

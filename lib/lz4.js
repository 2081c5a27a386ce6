'use strict';
// LZ4 raw blocks: no frame, no header, no checksum and no stored length.
// The caller keeps the uncompressed size and passes it back to decompress.
const native = require('./native');
const { abortError, velmorError, rangeError } = require('./errors');
const { bytesOf, filePathOf, optionsOf, signalOf, integerOf, abortable } = require('./args');

/** Largest input that compression takes. */
const kMaxInputSize = 0x7e000000;
/** Largest size that decompress(), decompressAsync() and decompressToFile() allocate. */
const kMaxDecompressedSize = 0x10000000;
/** Longest block that decompression reads. */
const kMaxBlockSize = 0x7fffffff;
/** Largest file that compressFile() reads. */
const kMaxFileSize = 0x20000000;

function checkInput(fn, data) {
  const bytes = bytesOf(fn, 'data', data);
  if (bytes.length > kMaxInputSize) throw rangeError(fn, `input of ${bytes.length} bytes exceeds the LZ4 limit of ${kMaxInputSize} bytes`, 'ERR_OUT_OF_RANGE');
  return bytes;
}

const sizeOf = (fn, size) => integerOf(fn, 'size', size, 0, kMaxDecompressedSize);

/** The block written for empty input: the one zero token. */
const emptyBlock = () => Buffer.from([0]);

function corrupt(fn, size) {
  return velmorError(fn, `the block is not a valid LZ4 block of ${size} bytes`, 'ERR_VELMOR_LZ4_CORRUPT');
}

// What each of the native layer's stable codes means at the public edge.
// `what` says what was being done to the file, for errors of a system call.
function publicError(fn, err, { size, path, what } = {}) {
  const code = err && err.code;
  const where = path === undefined ? {} : { path };
  switch (code) {
    case 'ERR_VELMOR_LZ4_CORRUPT':
      return corrupt(fn, size);
    case 'ERR_VELMOR_OUT_OF_MEMORY':
      return velmorError(fn, 'out of memory', code, where);
    case 'ERR_VELMOR_LZ4_COMPRESSION_FAILED':
    case 'ERR_VELMOR_LZ4_INPUT_TOO_LARGE':
      return velmorError(fn, 'the LZ4 library could not compress the input', 'ERR_VELMOR_LZ4', where);
    case 'ERR_VELMOR_LZ4_FILE_TOO_LARGE':
      return rangeError(fn, `'${path}' is larger than ${kMaxFileSize} bytes`, 'ERR_FS_FILE_TOO_LARGE', where);
    case 'ERR_VELMOR_NOT_REGULAR_FILE':
      return velmorError(fn, `'${path}' is not a regular file (a FIFO, socket or device)`, code, where);
    default:
      break;
  }
  if (typeof err.errno === 'number' && typeof code === 'string') {
    const syscall = err.syscall || 'open';
    const doing = typeof what === 'function' ? what(syscall) : what;
    return velmorError(fn, `${doing} '${path}' (${code})`, code, { errno: err.errno, path, syscall });
  }
  // Nothing the layer knows (an engine error): as it came.
  return err;
}

const writeWhat = (syscall) => (syscall === 'write' || syscall === 'close' ? 'cannot write file'
  : syscall === 'rename' ? 'cannot replace file' : 'cannot open file for writing');

/** Largest compressed size of `n` input bytes. */
function compressBound(n) {
  return native.lz4CompressBound(integerOf('lz4.compressBound', 'n', n, 0, kMaxInputSize));
}

/** The LZ4 block of `data`, as a new Buffer (the one byte 00 for empty input). */
function compress(data) {
  const bytes = checkInput('lz4.compress', data);
  if (bytes.length === 0) return emptyBlock();
  try {
    return native.lz4CompressBlock(bytes);
  } catch (err) {
    throw publicError('lz4.compress', err);
  }
}

/** The `size` bytes that `block` holds, as a new Buffer. */
function decompress(block, size) {
  const fn = 'lz4.decompress';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  // The library reads blocks of at most 2 GiB; a longer one is no block.
  if (bytes.length > kMaxBlockSize) throw corrupt(fn, size);
  const out = Buffer.allocUnsafe(size);
  try {
    native.lz4DecompressBlockTo(bytes, size, out, 0);
  } catch (err) {
    throw publicError(fn, err, { size });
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
  const room = target.length - at;
  const tooSmall = () => rangeError(fn, `${room} bytes of room are too few for this block (compressBound(${bytes.length}) = ${native.lz4CompressBound(bytes.length)} always suffice)`,
    'ERR_BUFFER_OUT_OF_BOUNDS');
  if (bytes.length === 0) {
    if (room === 0) throw tooSmall();
    target[at] = 0;
    return 1;
  }
  try {
    return native.lz4CompressBlockTo(bytes, target, at);
  } catch (err) {
    throw err.code === 'ERR_VELMOR_LZ4_OUTPUT_TOO_SMALL' ? tooSmall() : publicError(fn, err);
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
  if (bytes.length > kMaxBlockSize) throw corrupt(fn, n);
  try {
    return native.lz4DecompressBlockTo(bytes, n, target, at);
  } catch (err) {
    throw publicError(fn, err, { size: n });
  }
}

/** compress() on the worker pool. The input must stay unchanged until the promise settles. */
async function compressAsync(data, options) {
  const fn = 'lz4.compressAsync';
  const bytes = checkInput(fn, data);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  if (bytes.length === 0) return emptyBlock();
  const done = native.lz4CompressBlockAsync(bytes).catch((err) => { throw publicError(fn, err); });
  return abortable(done, signal);
}

/** decompress() on the worker pool. The block must stay unchanged until the promise settles. */
async function decompressAsync(block, size, options) {
  const fn = 'lz4.decompressAsync';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4DecompressBlockAsync(bytes, size).catch((err) => { throw publicError(fn, err, { size }); });
  return abortable(done, signal);
}

/**
 * Reads the file at `path` to its end (at most 512 MiB) and compresses it:
 * resolves to { block, size }. Only regular files are read; a FIFO, socket
 * or device is refused with ERR_VELMOR_NOT_REGULAR_FILE.
 */
async function compressFile(path, options) {
  const fn = 'lz4.compressFile';
  path = filePathOf(fn, 'path', path);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4ReadAndCompress(path).then(
    (r) => ({ block: r.uncompressedSize === 0 ? emptyBlock() : r.data, size: r.uncompressedSize }),
    (err) => { throw publicError(fn, err, { path, what: 'cannot read file' }); });
  return abortable(done, signal);
}

/**
 * Decompresses `block` (`size` bytes) and writes the bytes to the file at
 * `path`, creating it and its missing parent directories, or replacing it
 * whole: the bytes go to a temporary file beside it, renamed over it once
 * complete, so any failure (a corrupt block, a full disk) leaves an
 * existing file as it was.
 */
async function decompressToFile(block, size, path, options) {
  const fn = 'lz4.decompressToFile';
  const bytes = bytesOf(fn, 'block', block);
  sizeOf(fn, size);
  path = filePathOf(fn, 'path', path);
  const signal = signalOf(fn, 'options.signal', optionsOf(fn, options).signal);
  if (signal !== undefined && signal.aborted) throw abortError(signal);
  const done = native.lz4DecompressAndWrite(bytes, size, path).then(() => undefined,
    (err) => { throw publicError(fn, err, { size, path, what: writeWhat }); });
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

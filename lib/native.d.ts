/// <reference types="node" />
// The raw native exports of `velmor/native`: the building blocks under the
// package's public functions. They check little: wrong arguments throw
// plain errors or read as defaults, and failures on the worker pool reject
// with plain Errors. Prefer the functions of 'velmor' unless a caller needs
// these exact primitives.

/** A typed array whose bytes are read or written (its element count is taken as its byte count). */
type Bytes = Uint8Array;
/** A file path: a string (its UTF-8), or the bytes of a name that is not UTF-8. */
type NativePath = string | Uint8Array;
/** An opaque streaming hash state from streamAllocState(). */
declare const streamStateTag: unique symbol;
type StreamState = { readonly [streamStateTag]: true };
/** A cache state buffer: at least cacheAbiStateHeaderSize (96) bytes, then the cache file's path and a NUL. */
type CacheState = Uint8Array;

/** The processor's vector extensions that the digests use, as detected at load. */
export function getCpuFeatures(): { avx2: boolean; avx512: boolean };

/** Writes the digest (16 bytes) of all of `input` at output[outOffset]; returns `output`. */
export function digestBufferTo<T extends Bytes>(input: Bytes, output: T, outOffset?: number): T;
/** Writes the digest of input[offset, offset + length) at output[outOffset]; returns `output`. */
export function digestBufferRangeTo<T extends Bytes>(input: Bytes, offset: number, length: number, output: T, outOffset?: number): T;
/** Writes the digest of the string's UTF-8 bytes at output[outOffset]; returns `output`. */
export function digestStringTo<T extends Bytes>(text: string, output: T, outOffset?: number): T;

/**
 * The digest of the files' 16-byte digests in list order, hashed in
 * parallel; `encodedPaths` holds each path followed by a NUL.
 * requestedThreads 0 or less chooses. Resolves with `output`.
 */
export function encodedPathsDigestFilesParallelTo<T extends Bytes>(encodedPaths: Bytes, requestedThreads: number, output: T, outputOffset?: number, throwOnError?: boolean): Promise<T>;
/** The digest of the files' contents one after another. Resolves with `output`. */
export function encodedPathsDigestFilesSequentialTo<T extends Bytes>(encodedPaths: Bytes, output: T, outputOffset?: number, throwOnError?: boolean): Promise<T>;
/** Writes the digest of the file at output[outputOffset]. */
export function digestFileTo<T extends Bytes>(path: NativePath, output: T, outputOffset?: number, throwOnError?: boolean): Promise<T>;

/** A new streaming hash state for the 64-bit seed (seedHigh << 32) | seedLow. */
export function streamAllocState(seedLow?: number, seedHigh?: number): StreamState;
/** Discards the input added so far and sets the seed. */
export function streamReset(state: StreamState, seedLow?: number, seedHigh?: number): void;
/** Adds data[offset, offset + length) (default: all of it). */
export function streamAddBuffer(state: StreamState, data: Bytes, offset?: number, length?: number): void;
/** Adds the string's UTF-8 bytes. */
export function streamAddString(state: StreamState, text: string): void;
/** Writes the digest of the input so far at output[offset]; the state goes on. */
export function streamDigestTo<T extends Bytes>(state: StreamState, output: T, offset?: number): T;
/** Adds the file's contents, read on the worker pool; the state is busy until it settles. */
export function streamAddFile(state: StreamState, path: NativePath, throwOnError?: boolean): Promise<unknown>;
/** Adds the 16-byte digests of the files, hashed in parallel, in list order. */
export function streamAddFilesParallel(state: StreamState, encodedPaths: Bytes, requestedThreads?: number, throwOnError?: boolean): Promise<unknown>;
/** Adds the files' contents one after another. */
export function streamAddFilesSequential(state: StreamState, encodedPaths: Bytes, throwOnError?: boolean): Promise<unknown>;
/** Whether a file read into the state is under way. */
export function streamIsBusy(state: StreamState): boolean;
/** Makes `target` a copy of `source` (both idle). */
export function streamClone(target: StreamState, source: StreamState): void;

/** Takes the cache file's lock and reads it; resolves with the cache image. The outcome is in the state header. */
export function cacheOpen(state: CacheState, fileList: Bytes, rootPath: Bytes, changedPaths?: Bytes, changedCount?: number): Promise<Buffer>;
/** Takes the cache file's lock only; the outcome is in the state header. */
export function cacheOpenLockOnly(state: CacheState): Promise<void>;
/** Writes the cache image with its payload items; resolves with 0 on success. */
export function cacheWrite(state: CacheState, dataBuf: Bytes, fileList: Bytes | null, rootPath: Bytes, compressed: readonly Bytes[], uncompressed: readonly Bytes[]): Promise<number>;
/** Writes a new cache for the file list; resolves with 0 on success. */
export function cacheWriteNew(state: CacheState, fileList: Bytes, rootPath: Bytes, compressed: readonly Bytes[], uncompressed: readonly Bytes[], useHeldLock?: boolean): Promise<number>;
/** The cache format's version (1). */
export const cacheAbiVersion: number;
/** The size of a cache state header in bytes (96). */
export const cacheAbiStateHeaderSize: number;
/** The size of a cache file's header in bytes (80). */
export const cacheAbiHeaderSize: number;
/** Gives the state's lock back; true when it held one. */
export function cacheClose(state: CacheState): boolean;
/** Whether some process holds the lock of the cache file at `path`. */
export function cacheIsLocked(path: NativePath): boolean;
/** Resolves with true once nobody holds the cache file's lock, false when `timeoutMs` passed first. */
export function cacheWaitUnlocked(state: CacheState, timeoutMs?: number): Promise<boolean>;
/** Cancels the state's pending lock wait. */
export function cacheFireCancel(state: CacheState): void;
/** Whether the cache file's stat identity differs from the one in the state. */
export function cacheStatHash(state: CacheState): boolean;
/** Stores the cache file's stat identity in the state. */
export function cacheFileStatGet(state: CacheState): void;

/** Whether the two paths are regular files with the same bytes. */
export function filesEqual(pathA: NativePath, pathB: NativePath): Promise<boolean>;

/** The project search's answer: absolute paths, null for what is absent. */
export interface NativeProjectRoot {
  gitRoot: string | null;
  gitSuperRoot: string | null;
  nearestPackageJson: string | null;
  rootPackageJson: string | null;
  nearestTsconfigJson: string | null;
  rootTsconfigJson: string | null;
  nearestNodeModules: string | null;
  rootNodeModules: string | null;
  rootLockfile: string | null;
}
/** The nearest-files search's answer. */
export interface NativeNearestFiles {
  packageJson: string | null;
  tsconfigJson: string | null;
  nodeModules: string | null;
}
export function findProjectRoot(startPath: string, stopPath?: string, secondStopPath?: string): Promise<NativeProjectRoot>;
export function findProjectRootSync(startPath: string, stopPath?: string, secondStopPath?: string): NativeProjectRoot;
export function findNearestProjectFiles(startPath: string, stopPath?: string, secondStopPath?: string): Promise<NativeNearestFiles>;
export function findNearestProjectFilesSync(startPath: string, stopPath?: string, secondStopPath?: string): NativeNearestFiles;

/** Ends the worker pool's idle threads now. */
export function poolTrim(): void;

/** Compresses input[offset, offset + length) (default: all) into a new LZ4 block. */
export function lz4CompressBlock(input: Bytes, offset?: number, length?: number): Buffer;
/** Compresses into output at outputOffset; returns the block's length. */
export function lz4CompressBlockTo(input: Bytes, output: Bytes, outputOffset?: number, inputOffset?: number, inputLength?: number): number;
export function lz4CompressBlockAsync(input: Bytes, offset?: number, length?: number): Promise<Buffer>;
/** Decompresses a block of `uncompressedSize` bytes. */
export function lz4DecompressBlock(input: Bytes, uncompressedSize: number, offset?: number, length?: number): Buffer;
/** Decompresses into output at outputOffset; returns the bytes written. */
export function lz4DecompressBlockTo(input: Bytes, uncompressedSize: number, output: Bytes, outputOffset?: number, inputOffset?: number, inputLength?: number): number;
export function lz4DecompressBlockAsync(input: Bytes, uncompressedSize: number, offset?: number, length?: number): Promise<Buffer>;
/** The largest block `inputSize` bytes can give; 0 for a size too large. */
export function lz4CompressBound(inputSize: number): number;
/** Reads the file (at most 512 MiB) and compresses it. */
export function lz4ReadAndCompress(path: NativePath): Promise<{ data: Buffer; uncompressedSize: number }>;
/** Decompresses the block and writes the bytes to the file at `path`. */
export function lz4DecompressAndWrite(compressed: Bytes, uncompressedSize: number, path: NativePath): Promise<true>;

/// <reference types="node" />
// Types of the package's public API.

/** Bytes the functions take: a Buffer, any TypedArray, a DataView or an ArrayBuffer. */
export type BinaryLike = ArrayBufferView | ArrayBuffer | SharedArrayBuffer;
/** Data to hash: bytes, or a string hashed as its UTF-8 bytes. */
export type HashInput = string | BinaryLike;
/** A file path: a string or a file: URL. */
export type PathLike = string | URL;

/**
 * The path of a file to read or write, as fs takes it: a string, a file:
 * URL, or the bytes of a name that is not UTF-8 (a Buffer or Uint8Array).
 */
export type FilePath = string | Uint8Array | URL;
/** How a digest is returned: 'buffer' (the default) is the 16-byte canonical form. */
export type DigestEncoding = 'buffer' | 'hex' | 'base64' | 'base64url' | 'bigint';
type StringEncoding = 'hex' | 'base64' | 'base64url';

/** The digest type for an encoding. */
export type Digest<E extends DigestEncoding | undefined> = E extends StringEncoding ? string : E extends 'bigint' ? bigint : Buffer;

export interface DigestOptions<E extends DigestEncoding | undefined = undefined> {
  /** Output form (default 'buffer'). */
  encoding?: E;
  /** Rejects the call with an AbortError when aborted. */
  signal?: AbortSignal;
}

/** xxHash3-128 of `data`: the 16-byte canonical digest, or it in `encoding`. */
export function xxh128(data: HashInput): Buffer;
export function xxh128<E extends DigestEncoding>(data: HashInput, encoding: E): Digest<E>;

/**
 * A streaming xxHash3-128 hasher. Unlike crypto.Hash, digest() does not end
 * the hash. While updateFile() or updateFiles() runs, every other call
 * throws an Error with code 'ERR_VELMOR_BUSY'.
 */
export class XxHash128Stream {
  constructor();
  /** Adds `data` (a string in `inputEncoding`, default UTF-8); returns this. */
  update(data: HashInput, inputEncoding?: BufferEncoding): this;
  /** The digest of everything added so far. */
  digest(): Buffer;
  digest<E extends DigestEncoding>(encoding: E): Digest<E>;
  /** A new hasher in the same state. */
  copy(): XxHash128Stream;
  /** Forgets all input; returns this. */
  reset(): this;
  /** Adds a file's contents, read on the worker pool. */
  updateFile(path: FilePath, options?: { signal?: AbortSignal }): Promise<this>;
  /**
   * Adds a list of files: their contents one after another, or with
   * `parallel` their 16-byte digests in list order.
   */
  updateFiles(paths: readonly FilePath[], options?: { parallel?: boolean; signal?: AbortSignal }): Promise<this>;
}

/** A new XxHash128Stream. */
export function createXxHash128(): XxHash128Stream;

/** Digest of everything a readable stream (or any async iterable of bytes or strings) yields. */
export function hashStream(readable: AsyncIterable<HashInput>, options?: DigestOptions): Promise<Buffer>;
export function hashStream<E extends DigestEncoding>(readable: AsyncIterable<HashInput>, options: DigestOptions<E> | E): Promise<Digest<E>>;

/** Digest of a file's contents, read on the worker pool. */
export function hashFile(path: FilePath, options?: DigestOptions): Promise<Buffer>;
export function hashFile<E extends DigestEncoding>(path: FilePath, options: DigestOptions<E> | E): Promise<Digest<E>>;

/** Digest of a file's contents, read on the calling thread. */
export function hashFileSync(path: FilePath, options?: { encoding?: undefined }): Buffer;
export function hashFileSync<E extends DigestEncoding>(path: FilePath, options: { encoding?: E } | E): Digest<E>;

export interface HashFilesOptions<E extends DigestEncoding | undefined = undefined> extends DigestOptions<E> {
  /** Reject when a file cannot be read (default true); with false its digest is null. */
  throwOnError?: boolean;
}

/** Per-file digests of `paths`, in order. */
export function hashFiles(paths: readonly FilePath[], options?: HashFilesOptions & { throwOnError?: true }): Promise<Buffer[]>;
export function hashFiles(paths: readonly FilePath[], options: HashFilesOptions & { throwOnError: false }): Promise<(Buffer | null)[]>;
export function hashFiles<E extends DigestEncoding>(paths: readonly FilePath[], options: (HashFilesOptions<E> & { throwOnError?: true }) | E): Promise<Digest<E>[]>;
export function hashFiles<E extends DigestEncoding>(paths: readonly FilePath[], options: HashFilesOptions<E> & { throwOnError: false }): Promise<(Digest<E> | null)[]>;

export interface HashFileListOptions<E extends DigestEncoding | undefined = undefined> extends DigestOptions<E> {
  /** Hash all contents one after another instead of the list of per-file digests (default false). */
  sequential?: boolean;
}

/** One digest of a list of files. */
export function hashFileList(paths: readonly FilePath[], options?: HashFileListOptions): Promise<Buffer>;
export function hashFileList<E extends DigestEncoding>(paths: readonly FilePath[], options: HashFileListOptions<E> | E): Promise<Digest<E>>;

/** Whether two files hold the same bytes; false when either cannot be read. */
export function filesEqual(a: FilePath, b: FilePath): Promise<boolean>;

/** LZ4 raw blocks. The caller keeps the uncompressed size. */
export namespace lz4 {
  /** Largest input that compression takes (0x7E000000). */
  const kMaxInputSize: number;
  /** Largest size that decompress, decompressAsync and decompressToFile allocate (256 MiB). */
  const kMaxDecompressedSize: number;
  function compress(data: BinaryLike): Buffer;
  function decompress(block: BinaryLike, size: number): Buffer;
  /** Compresses into out[offset ..]; returns the block's size. */
  function compressInto(data: BinaryLike, out: BinaryLike, offset?: number): number;
  /** Decompresses into out[offset .. offset + size); size defaults to the room after offset. Returns size. */
  function decompressInto(block: BinaryLike, out: BinaryLike, offset?: number, size?: number): number;
  function compressAsync(data: BinaryLike, options?: { signal?: AbortSignal }): Promise<Buffer>;
  function decompressAsync(block: BinaryLike, size: number, options?: { signal?: AbortSignal }): Promise<Buffer>;
  /** Reads a regular file to its end (at most 512 MiB) and compresses it. */
  function compressFile(path: FilePath, options?: { signal?: AbortSignal }): Promise<{ block: Buffer; size: number }>;
  /** Decompresses and replaces a file whole (through a temporary file beside it), creating missing parent directories. */
  function decompressToFile(block: BinaryLike, size: number, path: FilePath, options?: { signal?: AbortSignal }): Promise<void>;
  /** Largest block size for `n` input bytes. */
  function compressBound(n: number): number;
}

export interface SearchOptions {
  /** The last directory searched: the search includes it and ends above it. */
  stopAt?: PathLike;
}

export interface ProjectRoot {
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

export interface NearestFiles {
  packageJson: string | null;
  tsconfigJson: string | null;
  nodeModules: string | null;
}

export function findProjectRoot(path?: PathLike, options?: SearchOptions): Promise<ProjectRoot>;
export function findProjectRootSync(path?: PathLike, options?: SearchOptions): ProjectRoot;
export function findNearest(path?: PathLike, options?: SearchOptions): Promise<NearestFiles>;
export function findNearestSync(path?: PathLike, options?: SearchOptions): NearestFiles;

/** The processor's vector extensions. */
export function cpuFeatures(): { avx2: boolean; avx512: boolean };
/** Ends the pool's idle workers now. */
export function poolTrim(): void;

export { scan, scanSync } from './lib/scan';
export type { ScanOptions, ScanResult, ScanFailure } from './lib/scan';
import type { ScanOptions } from './lib/scan';

/** Options of hashTree: scan()'s, with `encoding` the digest's form; every file is hashed. */
export interface HashTreeOptions<E extends DigestEncoding | undefined = undefined> extends Omit<ScanOptions, 'hash' | 'encoding'> {
  /** Output form (default 'buffer'). */
  encoding?: E;
}

/**
 * One XXH3-128 digest of the files scan() lists under `root`: over, for each
 * file in scan()'s order, its relative path's bytes, a NUL and its 16-byte
 * digest. Rejects when a file or directory cannot be read.
 */
export function hashTree(root: PathLike, options?: HashTreeOptions): Promise<Buffer>;
export function hashTree<E extends DigestEncoding>(root: PathLike, options: HashTreeOptions<E> | E): Promise<Digest<E>>;

/** What FileHashCache.open's `scan` option takes: scan()'s options without `hash` and `encoding`. */
export type FileHashCacheScanOptions = Omit<ScanOptions, 'hash' | 'encoding'>;
declare module './lib/cache' {
  interface FileHashCacheOptions {
    /** Take the file list from scan() under `root` (true, or scan()'s options) instead of `files`. */
    scan?: boolean | FileHashCacheScanOptions;
  }
}

export { FileHashCache } from './lib/cache';
export type { FileHashCacheStatus, FileHashCacheOptions, FileHashCacheChanges, FileHashCacheHashEncoding, FileHashCachePath } from './lib/cache';

/// <reference types="node" />

/** How an open found the cache. */
export type FileHashCacheStatus =
  /** The recorded state matches: same key, same file list, no file changed. */
  | 'ok'
  /** The file list differs, or a file was added, modified or removed. */
  | 'stale'
  /** The version matches but the fingerprint does not: nothing old is trusted. */
  | 'fingerprintMismatch'
  /** No usable cache: missing, damaged, truncated or foreign. Every file counts as added. */
  | 'invalid'
  /** No content changed, but some files' stat data did (a touch, a chmod). */
  | 'statRefreshed'
  /** The version differs: nothing old is trusted. */
  | 'versionMismatch';

/**
 * A listed path: a string, or the bytes of a name that is not UTF-8 (a
 * Buffer or Uint8Array; a Buffer whose bytes are UTF-8 reads as the string).
 */
export type FileHashCachePath = string | Uint8Array;

export interface FileHashCacheOptions {
  /** The cache file's path (relative paths are taken from `root`). Give this or `name`. */
  file?: string;
  /** Places the cache at node_modules/.cache/velmor/<name> of the project around `root`. */
  name?: string;
  /** The directory the paths are relative to. Default: process.cwd(). */
  root?: string;
  /**
   * The files to track: relative to `root`, or absolute under it. Any POSIX
   * name is a name (backslashes and colons included); an empty path, a NUL
   * byte and a path outside `root` are refused. Default: none.
   */
  files?: readonly FileHashCachePath[];
  /** The cache version, a uint32 (tool version, cache layout). Default: 0. */
  version?: number;
  /** The environment key: 16 bytes taken as they are, or any other string or bytes reduced to 16 by xxh128. */
  fingerprint?: string | Uint8Array;
  /**
   * Milliseconds to wait for the cache lock (held by another process, or by
   * another FileHashCache of this process, whose turn comes first); 0 tries
   * once, Infinity waits without limit. Default: 30000.
   */
  lockTimeout?: number;
  /** Aborts the wait for the lock. */
  signal?: AbortSignal;
  /** Files known to have changed (from a file watcher): only these are examined; all others are trusted. */
  changedPaths?: readonly FileHashCachePath[];
}

/**
 * Paths relative to the root, in byte order. A name that is not UTF-8 is a
 * Buffer of its bytes (P includes Buffer once such names can be listed).
 */
export interface FileHashCacheChanges<P extends string | Buffer = string> {
  added: P[];
  modified: P[];
  removed: P[];
}

export type FileHashCacheHashEncoding = 'hex' | 'base64' | 'base64url';

/** The persistent file hash cache. Holds the cache file's lock from open() until write() or close(). */
export declare class FileHashCache<P extends string | Buffer = string> implements Disposable, AsyncDisposable {
  /**
   * Opens the cache and takes its lock. Rejects with code
   * 'ERR_VELMOR_LOCK_TIMEOUT' when the lock is not taken in time, the errno
   * name ('EISDIR', 'EACCES', ...; with errno, syscall and path) at once when
   * the cache file cannot be opened or created, 'ABORT_ERR' when `signal`
   * aborts, and Node's argument codes for bad options.
   */
  static open(options: FileHashCacheOptions & { files?: readonly string[]; changedPaths?: readonly string[] }): Promise<FileHashCache<string>>;
  /** With paths given as bytes, names that are not UTF-8 come back as Buffers. */
  static open(options: FileHashCacheOptions): Promise<FileHashCache<string | Buffer>>;
  private constructor();

  /** The cache file's absolute path. */
  readonly file: string;
  /** The root directory, absolute. */
  readonly root: string;
  /** How the open found the cache. */
  readonly status: FileHashCacheStatus;
  /** The tracked files, relative, in byte order. */
  readonly files: P[];
  /** True until write() or close(). */
  readonly locked: boolean;
  /** Cache-wide metadata bytes (kept in the cache's "uncompressed" payload), or null. */
  get meta(): Buffer | null;
  /** Sets the metadata (copied); null removes it. */
  set meta(bytes: Uint8Array | null);

  /** What changed since the last successful write. */
  changes(): Promise<FileHashCacheChanges<P>>;
  /** The file's xxh128 digest as of the open, canonical form; null when missing or unreadable. */
  hash(path: FileHashCachePath, encoding?: FileHashCacheHashEncoding): string | null;
  hash(path: FileHashCachePath, encoding: 'buffer'): Buffer | null;
  /** The data stored for the file, or null when none is stored or its content changed. The view must not be modified. */
  getData(path: FileHashCachePath): Buffer | null;
  /** Stores data for the file (copied); null removes it. */
  setData(path: FileHashCachePath, bytes: Uint8Array | null): void;
  /**
   * Records the state seen at the open with the data set, replacing the
   * cache file whole, then gives the lock back. A failed system call rejects
   * with its errno name as code ('ENOSPC', ...) and leaves the old file as
   * it was; other failures reject with 'ERR_VELMOR_CACHE_WRITE'.
   */
  write(): Promise<void>;
  /** Gives the lock back without writing. Does nothing once written or closed. */
  close(): void;
  [Symbol.dispose](): void;
  [Symbol.asyncDispose](): Promise<void>;
}

/** The folder node_modules/.cache/velmor of the project around `root`. */
export declare function cacheDirFor(root: string): string;

/** The default lock timeout in milliseconds (30000). */
export declare const kDefaultLockTimeout: number;

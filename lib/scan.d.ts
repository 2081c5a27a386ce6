/// <reference types="node" />

export interface ScanOptions {
  /** 'git' (default): git's ignore rules; 'none': every file. */
  ignore?: 'git' | 'none';
  /** Patterns in gitignore syntax over paths relative to root; matching files and directories are left out (tracked files too). */
  exclude?: readonly string[];
  /** Patterns in gitignore syntax; only files they match (or that lie in a directory they match) are listed. Never brings an ignored file back. */
  include?: readonly string[];
  /** List files that git tracks even where an ignore rule matches them (default true). */
  tracked?: boolean;
  /** Follow symbolic links (default false: a link is an entry, hashed as its link text). */
  followSymlinks?: boolean;
  /** Hash every listed file with XXH3-128 in the same pass (default false). */
  hash?: boolean;
  /** 'utf8' (default): paths as strings; 'buffer': paths as Buffers, for names that are not UTF-8. */
  encoding?: 'utf8' | 'buffer';
  signal?: AbortSignal;
}

export interface ScanFailure {
  /** Relative to root. */
  path: string;
  /** The errno name, e.g. 'EACCES'. */
  code: string;
  /** Negative, as node:fs gives it. */
  errno: number;
}

export interface ScanResult<P = string> {
  /** Relative to root, '/' separators, sorted bytewise, each once. */
  files: P[];
  /** With hash: true, 16 bytes per file in the order of files; otherwise null. */
  digests: Buffer | null;
  /** Files that could not be hashed (zero digest slot) and directories that could not be read. */
  failures: ScanFailure[];
  /** Nested repositories and submodules, relative to root; not entered. */
  nested: P[];
}

export function scan(root: string | URL, options?: ScanOptions & { encoding?: 'utf8' }): Promise<ScanResult<string>>;
export function scan(root: string | URL, options: ScanOptions & { encoding: 'buffer' }): Promise<ScanResult<Buffer>>;
export function scanSync(root: string | URL, options?: ScanOptions & { encoding?: 'utf8' }): ScanResult<string>;
export function scanSync(root: string | URL, options: ScanOptions & { encoding: 'buffer' }): ScanResult<Buffer>;

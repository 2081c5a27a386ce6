// Uses every public function through the package's own name, as a user
// would; lines marked @ts-expect-error must not compile.
import {
  xxh128, XxHash128Stream, createXxHash128, hashStream, hashFile, hashFileSync, hashFiles, hashFileList, filesEqual,
  lz4, findProjectRoot, findProjectRootSync, findNearest, findNearestSync, cpuFeatures, poolTrim,
} from 'velmor';
import type { ProjectRoot, NearestFiles, DigestEncoding } from 'velmor';
import { Readable } from 'node:stream';

async function main(): Promise<void> {
  const raw: Buffer = xxh128('text');
  const hex: string = xxh128(new Uint16Array(4), 'hex');
  const big: bigint = xxh128(new ArrayBuffer(8), 'bigint');
  const b64: string = xxh128(new DataView(new ArrayBuffer(2)), 'base64url');
  // @ts-expect-error a number is not data
  xxh128(42);
  // @ts-expect-error an unknown encoding
  xxh128('x', 'latin1');
  // @ts-expect-error a hex digest is a string, not a Buffer
  const wrong: Buffer = xxh128('x', 'hex');

  const stream: XxHash128Stream = createXxHash128().update('a').update(Buffer.from('b'), 'utf8');
  const again: XxHash128Stream = await new XxHash128Stream().updateFile('f', { signal: AbortSignal.timeout(1000) });
  await again.updateFiles(['a', new URL('file:///b')], { parallel: true });
  const d1: Buffer = stream.copy().reset().digest();
  const d2: string = stream.digest('hex');
  // @ts-expect-error updateFile resolves to the stream, not a digest
  const d3: string = await stream.updateFile('f');

  const s1: Buffer = await hashStream(Readable.from([Buffer.from('x')]));
  const s2: string = await hashStream(Readable.from(['x']), { encoding: 'hex' });
  const f1: Buffer = await hashFile('f');
  const f2: string = await hashFile(new URL('file:///f'), 'base64');
  const f3: bigint = await hashFile('f', { encoding: 'bigint', signal: new AbortController().signal });
  const f4: Buffer = hashFileSync('f');
  const f5: string = hashFileSync('f', { encoding: 'hex' });
  // @ts-expect-error a path is a string or URL
  await hashFile(3);

  const many: Buffer[] = await hashFiles(['a', 'b']);
  const manyHex: string[] = await hashFiles(['a'], { encoding: 'hex' });
  const some: (string | null)[] = await hashFiles(['a'], { encoding: 'hex', throwOnError: false });
  // @ts-expect-error with throwOnError false a digest may be null
  const none: Buffer[] = await hashFiles(['a'], { throwOnError: false });
  const list: Buffer = await hashFileList(['a', 'b']);
  const listHex: string = await hashFileList(['a'], { sequential: true, encoding: 'hex' });
  // @ts-expect-error paths are a list
  await hashFileList('a');
  const same: boolean = await filesEqual('a', 'b');

  const block: Buffer = lz4.compress(Buffer.from('abc'));
  const back: Buffer = lz4.decompress(block, 3);
  const written: number = lz4.compressInto(back, Buffer.alloc(lz4.compressBound(3)), 0);
  const read: number = lz4.decompressInto(block, new Uint8Array(3));
  const asyncBlock: Buffer = await lz4.compressAsync(new Uint8Array(3), { signal: AbortSignal.abort() });
  const asyncBack: Buffer = await lz4.decompressAsync(asyncBlock, 3);
  const file: { block: Buffer; size: number } = await lz4.compressFile('f');
  await lz4.decompressToFile(file.block, file.size, 'out');
  // @ts-expect-error compression takes bytes, not a string
  lz4.compress('abc');
  // @ts-expect-error decompression needs the size
  lz4.decompress(block);

  const root: ProjectRoot = await findProjectRoot();
  const rootSync: ProjectRoot = findProjectRootSync('.', { stopAt: '/' });
  const near: NearestFiles = await findNearest(new URL('file:///tmp'));
  const nearSync: NearestFiles = findNearestSync(undefined, { stopAt: new URL('file:///') });
  const git: string | null = root.gitRoot;
  // @ts-expect-error a search result's keys may be null
  const pkg: string = near.packageJson;
  const cpu: boolean = cpuFeatures().avx2 && cpuFeatures().avx512;
  poolTrim();
  const enc: DigestEncoding = 'bigint';

  void [raw, hex, big, b64, wrong, d1, d2, d3, s1, s2, f1, f2, f3, f4, f5, many, manyHex, some, none, list, listHex, same, written, read, asyncBack, rootSync, nearSync, git, pkg, cpu, enc];
}
void main;

// FileHashCache through the package entry.
import { FileHashCache as EntryCache } from 'velmor';
async function entryCache(): Promise<string[]> {
  const cache = await EntryCache.open({ file: '/tmp/c', files: ['a.js'] });
  const { added } = await cache.changes();
  await cache.write();
  return added;
}
void entryCache;

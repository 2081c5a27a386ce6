// Type test of FileHashCache's declarations: compiles with `tsc --noEmit`;
// the lines marked @ts-expect-error must fail to compile.
import { FileHashCache, FileHashCacheChanges, FileHashCacheStatus, cacheDirFor } from '../../lib/cache';

async function lint(files: string[]): Promise<number> {
  const controller = new AbortController();
  await using cache = await FileHashCache.open({
    name: 'lint',
    root: process.cwd(),
    files,
    version: 3,
    fingerprint: 'config hash',
    lockTimeout: 5000,
    signal: controller.signal,
  });
  const status: FileHashCacheStatus = cache.status;
  const changes: FileHashCacheChanges = await cache.changes();
  const hex: string | null = cache.hash(files[0]);
  const raw: Buffer | null = cache.hash(files[0], 'buffer');
  const data: Buffer | null = cache.getData(files[0]);
  cache.setData(files[0], Buffer.from('result'));
  cache.setData(files[0], null);
  cache.meta = new Uint8Array([1]);
  const meta: Buffer | null = cache.meta;
  await cache.write();
  void status, void hex, void raw, void data, void meta;
  return changes.added.length + changes.modified.length + changes.removed.length;
}

function sync(): void {
  void FileHashCache.open({ file: '/tmp/c', fingerprint: new Uint8Array(16), changedPaths: ['a.js'] }).then((cache) => {
    using held = cache;
    held.close();
  });
  const dir: string = cacheDirFor('.');
  void dir;
}

// @ts-expect-error the status names are fixed
const badStatus: FileHashCacheStatus = 'lockFailed';
// @ts-expect-error fingerprint is a string or bytes
void FileHashCache.open({ file: 'x', fingerprint: 5 });
// @ts-expect-error hash encodings are those of Buffer's text forms and 'buffer'
void (null as unknown as FileHashCache).hash('a', 'latin1');
// @ts-expect-error data is bytes
(null as unknown as FileHashCache).setData('a', 'text');
// @ts-expect-error metadata is bytes
(null as unknown as FileHashCache).meta = 'text';
// @ts-expect-error the constructor is private
void new FileHashCache();

void lint, void sync, void badStatus;

// Paths given as bytes: names that are not UTF-8 come back as Buffers.
async function bytes(): Promise<void> {
  const strings = await FileHashCache.open({ file: 'c', files: ['a\\b.js', 'c:foo'] });
  const plain: string[] = (await strings.changes()).added;
  const cache = await FileHashCache.open({ file: 'c', files: [Buffer.from([0xff]), 'b'] });
  const mixed: (string | Buffer)[] = (await cache.changes()).added;
  const hash: string | null = cache.hash(Buffer.from([0xff]));
  // @ts-expect-error with byte paths listed, a path may be a Buffer
  const only: string[] = cache.files;
  void plain, void mixed, void hash, void only;
}
void bytes;

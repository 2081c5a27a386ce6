// The scan, hashTree and the cache's scan option, through the package's own
// name; lines marked @ts-expect-error must not compile.
import { scan, scanSync, hashTree, FileHashCache } from 'velmor';
import type { ScanResult, HashTreeOptions } from 'velmor';

async function main(): Promise<void> {
  const listed: ScanResult<string> = await scan('.', { exclude: ['*.log'], include: ['src/'], signal: AbortSignal.timeout(1000) });
  const names: string[] = listed.files;
  const bytes: Buffer[] = scanSync(new URL('file:///tmp'), { encoding: 'buffer', ignore: 'none' }).files;
  const digests: Buffer | null = (await scan('.', { hash: true })).digests;
  // @ts-expect-error ignore is 'git' or 'none'
  await scan('.', { ignore: 'gitignore' });
  // @ts-expect-error Buffer paths are not strings
  const wrongNames: string[] = scanSync('.', { encoding: 'buffer' }).files;

  const tree: Buffer = await hashTree('.');
  const hex: string = await hashTree('.', { encoding: 'hex', exclude: ['dist/'] });
  const big: bigint = await hashTree('.', 'bigint');
  const options: HashTreeOptions<'base64'> = { encoding: 'base64', tracked: false };
  const b64: string = await hashTree('.', options);
  // @ts-expect-error hashTree hashes every file; it takes no hash option
  await hashTree('.', { hash: false });
  // @ts-expect-error a hex digest is a string
  const wrongTree: Buffer = await hashTree('.', 'hex');

  const cache = await FileHashCache.open({ name: 'lint', root: '.', scan: true });
  const scanned = await FileHashCache.open({ file: '/tmp/c', scan: { exclude: ['*.md'], followSymlinks: true } });
  // @ts-expect-error the cache's scan takes no encoding
  await FileHashCache.open({ file: '/tmp/c', scan: { encoding: 'buffer' } });
  cache.close();
  scanned.close();
  void [names, bytes, digests, wrongNames, tree, hex, big, b64, wrongTree];
}
void main;

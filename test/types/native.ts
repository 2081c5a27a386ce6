// Type test of the raw exports of `velmor/native`, through the package's
// own name as a user imports it; lines marked @ts-expect-error must not
// compile.
import * as native from 'velmor/native';
import { getCpuFeatures, digestBufferTo, streamAllocState, lz4CompressBlock } from 'velmor/native';

async function main(): Promise<void> {
  const features: { avx2: boolean; avx512: boolean } = getCpuFeatures();
  const out: Buffer = digestBufferTo(Buffer.from('x'), Buffer.alloc(16));
  const ranged: Uint8Array = native.digestBufferRangeTo(new Uint8Array(8), 0, 4, new Uint8Array(16), 0);
  native.digestStringTo('text', out, 0);
  await native.digestFileTo('package.json', out, 0, true);
  await native.digestFileTo(Buffer.from([0xff, 0xfe]), out);
  await native.encodedPathsDigestFilesParallelTo(Buffer.from('a\0b\0'), 0, out, 0, false);
  await native.encodedPathsDigestFilesSequentialTo(Buffer.from('a\0'), out);

  const state = streamAllocState();
  native.streamAddBuffer(state, out, 0, 4);
  native.streamAddString(state, 'more');
  await native.streamAddFile(state, 'package.json');
  const busy: boolean = native.streamIsBusy(state);
  native.streamClone(streamAllocState(1, 2), state);
  native.streamReset(state);
  native.streamDigestTo(state, out);

  const block: Buffer = lz4CompressBlock(out);
  const written: number = native.lz4DecompressBlockTo(block, 16, Buffer.alloc(16), 0);
  const bound: number = native.lz4CompressBound(100);
  const read: { data: Buffer; uncompressedSize: number } = await native.lz4ReadAndCompress('package.json');
  const done: true = await native.lz4DecompressAndWrite(read.data, read.uncompressedSize, '/tmp/x');
  const again: Buffer = await native.lz4DecompressBlockAsync(await native.lz4CompressBlockAsync(out), 16);

  const root: string | null = native.findProjectRootSync('.').gitRoot;
  const nearest: string | null = (await native.findNearestProjectFiles('.', '/')).packageJson;
  const same: boolean = await native.filesEqual('a', Buffer.from('b'));
  const locked: boolean = native.cacheIsLocked('/tmp/cache');
  const sizes: number = native.cacheAbiVersion + native.cacheAbiStateHeaderSize + native.cacheAbiHeaderSize;
  const cacheState = new Uint8Array(native.cacheAbiStateHeaderSize + 16);
  const image: Buffer = await native.cacheOpen(cacheState, new Uint8Array(0), Buffer.from('/tmp\0'));
  const result: number = await native.cacheWrite(cacheState, image, null, Buffer.from('/tmp\0'), [], []);
  const closed: boolean = native.cacheClose(cacheState);
  native.poolTrim();
  void features, void ranged, void busy, void written, void bound, void done, void again, void root, void nearest;
  void same, void locked, void sizes, void result, void closed;

  // @ts-expect-error a stream state comes from streamAllocState, not any object
  native.streamAddString({}, 'x');
  // @ts-expect-error paths are strings or bytes
  void native.digestFileTo(42, out);
  // @ts-expect-error the module has no such export
  native.digestEverything();
  // @ts-expect-error the three numbers are read-only constants
  native.cacheAbiVersion = 2;
}

void main;

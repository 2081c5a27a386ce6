'use strict';
// LZ4 raw blocks: the caller keeps the uncompressed size.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { lz4 } = require('velmor');

async function main() {
  const input = Buffer.from('the same words, the same words, the same words');
  const block = lz4.compress(input);
  console.log('sizes    ', input.length, '->', block.length);
  console.log('back     ', lz4.decompress(block, input.length).toString());

  // Into memory you already have: byte counts in, byte counts out.
  const out = Buffer.alloc(lz4.compressBound(input.length));
  const written = lz4.compressInto(input, out);
  const restored = Buffer.alloc(input.length);
  lz4.decompressInto(out.subarray(0, written), restored);
  console.log('into     ', restored.equals(input));

  // Files: compress one, keep { block, size }, write it back elsewhere.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-'));
  fs.writeFileSync(path.join(dir, 'in.txt'), input);
  const { block: fileBlock, size } = await lz4.compressFile(path.join(dir, 'in.txt'));
  await lz4.decompressToFile(fileBlock, size, path.join(dir, 'restored', 'out.txt'));
  console.log('file     ', fs.readFileSync(path.join(dir, 'restored', 'out.txt')).equals(input));
  fs.rmSync(dir, { recursive: true });
}

main();

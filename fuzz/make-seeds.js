'use strict';
// Writes a small seed corpus of valid cache files (raw and LZ4 bodies, with
// and without payload items) into the folder named on the command line.
const fs = require('fs');
const path = require('path');
const { buildImage, fileFromImage } = require('../test/cache-fixtures.js');

const out = process.argv[2] || path.join(__dirname, 'build', 'seeds');
fs.mkdirSync(out, { recursive: true });

const entry = (i) => ({ ino: 1000 + i, mtimeNs: 1700000000000000000n + BigInt(i), ctimeNs: 1700000000000000000n, size: 10 * i, hash: { low: BigInt(i) * 0x9e3779b97f4a7c15n & ((1n << 64n) - 1n), high: BigInt(i) } });
const seeds = {
  empty: buildImage({}),
  one: buildImage({ paths: ['a.txt'], entries: [entry(1)], version: 3 }),
  several: buildImage({ paths: ['a', 'b/c.js', 'b/d.js', 'e/f/g.ts'], entries: [0, 1, 2, 3].map(entry), fingerprint: Buffer.alloc(16, 7) }),
  payload: buildImage({ paths: ['x', 'y'], entries: [entry(4), entry(5)], compressed: [Buffer.from('one'), Buffer.alloc(0), Buffer.from('three')], uncompressed: [Buffer.from('u1'), Buffer.alloc(40, 1)] }),
  onlyPayload: buildImage({ uncompressed: [Buffer.alloc(0), Buffer.alloc(0), Buffer.alloc(0)] }),
  many: buildImage({ paths: Array.from({ length: 64 }, (_, i) => `src/module-${i}/index.js`), entries: Array.from({ length: 64 }, (_, i) => entry(i)) }),
};
let count = 0;
for (const [name, image] of Object.entries(seeds)) {
  for (const encoding of ['raw', 'lz4', 'auto']) {
    fs.writeFileSync(path.join(out, `${name}-${encoding}.vlm`), fileFromImage(image, encoding));
    count++;
  }
}
// File lists, for the builder.
fs.writeFileSync(path.join(out, 'list-plain'), Buffer.from('a\0b/c\0d/e/f\0'));
fs.writeFileSync(path.join(out, 'list-odd'), Buffer.from('a\0..\0b\\..\\c\0c:x\0'));
// A list whose image body compresses to a block that cannot be decoded in
// place behind LZ4's margin.
fs.writeFileSync(path.join(out, 'list-margin'), Buffer.from(
  'VkxNAAAAAAAEAAAAAAAAAAcHBwcHBwcHBwcHBwcHBwcAAOvr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+vp6+vr6+vr6+vr6+vr6+vr6+vr6+vr6+v' +
    'r6+vr6+vr6+vrAAAAAAAAAAAAAAAAngUQABPqMAAfAjAAExQgAJMq+JT+cvNuPAIQABPrMAAbAzAAEx4gAIM/dN99LG2m2icAEABoAPASBwAAAA0AAAAVAAAAYWIvYy5qc2IvZC5qc2UvZi9nLnRz',
  'base64'));
console.log(`${count + 3} seeds in ${out}`);

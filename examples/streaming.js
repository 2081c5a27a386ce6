'use strict';
// A digest built from pieces, and the digest of a readable stream.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { createXxHash128, hashStream, xxh128 } = require('velmor');

const hash = createXxHash128();
hash.update('hello ').update(Buffer.from('world'));
// digest() does not end the hash: more input may follow.
console.log('so far   ', hash.digest('hex'));
console.log('same     ', hash.digest('hex') === xxh128('hello world', 'hex'));
hash.update('!');
console.log('more     ', hash.digest('hex'));

const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-')), 'data.txt');
fs.writeFileSync(file, 'hello world');
hashStream(fs.createReadStream(file), { encoding: 'hex' }).then(async (hex) => {
  console.log('stream   ', hex);
  // A file straight into the hash, read on the worker pool.
  const fromFile = await createXxHash128().update('>').updateFile(file);
  console.log('file     ', fromFile.digest('hex') === xxh128('>hello world', 'hex'));
  fs.rmSync(path.dirname(file), { recursive: true });
});

'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { velmor, tempDir, writeTree, pseudoRandom } = require('./helpers');
const { failingReadLibrary, runWithFailingReads } = require('./hash-fixtures');

test('filesEqual compares contents', async () => {
  const dir = tempDir();
  const block = pseudoRandom(65536, 1);
  const longer = pseudoRandom(65537, 2);
  const lastDiffers = Buffer.from(longer);
  lastDiffers[65536] ^= 1;
  const firstDiffers = Buffer.from(longer);
  firstDiffers[0] ^= 1;
  const big = pseudoRandom(3 * 65536 + 100, 3);
  const bigMiddle = Buffer.from(big);
  bigMiddle[2 * 65536 + 7] ^= 0x80;
  writeTree(dir, {
    empty1: '', empty2: '', block1: block, block2: block, long1: longer, long2: longer,
    lastDiffers, firstDiffers, big1: big, big2: big, bigMiddle, short: longer.subarray(0, 65536),
  });
  fs.mkdirSync(path.join(dir, 'folder'));
  const p = (name) => path.join(dir, name);
  const rows = [
    ['empty1', 'empty2', true],
    ['block1', 'block1', true],
    ['block1', 'block2', true],
    ['long1', 'long2', true],
    ['big1', 'big2', true],
    ['long1', 'lastDiffers', false],
    ['long1', 'firstDiffers', false],
    ['big1', 'bigMiddle', false],
    ['long1', 'short', false],
    ['empty1', 'block1', false],
    ['block1', 'missing', false],
    ['missing', 'block1', false],
    ['missing', 'missing', false],
    ['folder', 'folder', false],
  ];
  rows.push(['block1\0.tmp', 'block1', false], ['block1', 'block1\0', false]);
  const results = await Promise.all(rows.map(([a, b]) => velmor.filesEqual(p(a), p(b))));
  rows.forEach(([a, b, want], i) => assert.equal(results[i], want, `${a} vs ${b}`));

  // A directory and a file of the directory's size.
  const folderSize = fs.statSync(p('folder')).size;
  fs.writeFileSync(p('sized'), Buffer.alloc(folderSize));
  assert.equal(await velmor.filesEqual(p('folder'), p('sized')), false);
  assert.equal(await velmor.filesEqual(p('sized'), p('folder')), false);
});

test('filesEqual takes path strings, or path bytes in a Uint8Array, only', async () => {
  for (const args of [[42, 'x'], ['x', undefined], [], [new Uint16Array(1), 'x'], ['x', new DataView(new ArrayBuffer(1))]]) {
    assert.throws(() => velmor.filesEqual(...args), { name: 'TypeError', message: 'A string was expected' });
  }
  const dir = tempDir();
  const name = Buffer.from(`${dir}/\xff`, 'latin1');
  require('fs').writeFileSync(name, 'same');
  writeTree(dir, { twin: 'same' });
  assert.equal(await velmor.filesEqual(name, `${dir}/twin`), true);
  assert.equal(await velmor.filesEqual(`${dir}/twin`, new Uint8Array(name)), true);
});

test('files of different sizes are never read; read failures give false', async (t) => {
  if (!failingReadLibrary()) return t.skip('no C compiler for the failing-read library');
  const dir = tempDir();
  const bytes = pseudoRandom(200000, 5);
  writeTree(dir, { 'a.failing': bytes, 'b.failing': bytes, 'c.failing': bytes.subarray(1), plain: bytes });
  const log = path.join(dir, 'reads.log');
  const seen = runWithFailingReads(`
    const dir = ${JSON.stringify(dir)};
    print(await velmor.filesEqual(dir + '/a.failing', dir + '/c.failing'));
    print(require('fs').existsSync(${JSON.stringify(log)}));
    print(await velmor.filesEqual(dir + '/a.failing', dir + '/b.failing'));
    print(await velmor.filesEqual(dir + '/plain', dir + '/a.failing'));
    print(await velmor.filesEqual(dir + '/a.failing', dir + '/plain'));`, 70000, { VELMOR_TEST_READ_LOG: log });
  // Different sizes: false with no read at all. Equal sizes whose reads fail
  // part-way: false, and the promise still resolves.
  assert.deepEqual(seen, [false, false, false, false, false]);
  assert.ok(fs.readFileSync(log, 'utf8').length > 0, 'the equal-size comparisons did read');
});

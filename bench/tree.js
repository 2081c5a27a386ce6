'use strict';
// The file tree the cache benchmarks run on: 100 folders of count / 100
// files each, 256 bytes to 16 KiB of pseudo-random bytes, made once.
const fs = require('fs');
const path = require('path');
const { pseudoRandom } = require('../test/helpers');

/** The tree's relative paths, sorted: dNN/fNNN.<ext>. */
function treePaths(count, ext) {
  const paths = [];
  for (let d = 0; d < 100; d++) for (let f = 0; f < count / 100; f++) paths.push(`d${String(d).padStart(2, '0')}/f${String(f).padStart(3, '0')}.${ext}`);
  return paths.sort();
}

/** Makes the tree under `dir` unless a complete one is there; returns its paths. */
function makeTree(dir, count, ext) {
  const marker = path.join(dir, '.complete');
  const paths = treePaths(count, ext);
  if (!fs.existsSync(marker)) {
    fs.rmSync(dir, { recursive: true, force: true });
    paths.forEach((rel, i) => {
      const full = path.join(dir, rel);
      fs.mkdirSync(path.dirname(full), { recursive: true });
      fs.writeFileSync(full, pseudoRandom(256 + ((i * 7919) % 16128), i + 1));
    });
    fs.writeFileSync(marker, '');
  }
  return paths;
}

module.exports = { treePaths, makeTree };

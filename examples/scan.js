'use strict';
// A project's inputs as git sees them: the list, with digests in the same
// pass, one digest of the whole set, and a cache that takes its list from
// the scan. Scans DIR when one is given, else a small project of its own.
//
//   node examples/scan.js [DIR]
const fs = require('fs');
const os = require('os');
const path = require('path');
const { scan, scanSync, hashTree, FileHashCache } = require('velmor');

function demoProject() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-'));
  const files = {
    '.gitignore': 'dist/\n*.log\n!keep.log\n',
    'package.json': '{ "name": "demo" }\n',
    'src/index.js': 'export const answer = 42;\n',
    'src/.gitignore': '/generated.js\n',
    'src/generated.js': '// ignored by the anchored rule in src/.gitignore\n',
    'dist/index.js': '// ignored\n',
    'debug.log': 'ignored\n',
    'keep.log': 'brought back by the negation\n',
  };
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), text);
  }
  return dir;
}

async function main() {
  const given = process.argv[2];
  const root = given ? path.resolve(given) : demoProject();

  // Outside a git repository, the .gitignore files under root apply as if
  // root were the top of a new one.
  const { files, digests } = await scan(root, { hash: true });
  console.log('files    ', files.join(','));
  files.forEach((file, i) => console.log('digest   ', digests.toString('hex', 16 * i, 16 * i + 16), file));

  // exclude and include take gitignore patterns over paths relative to root.
  console.log('sources  ', scanSync(root, { include: ['src/'], exclude: ['*.json'] }).files.join(','));

  // One digest of the whole input set: "hash this package".
  console.log('tree     ', await hashTree(root, 'hex'));

  // A cache of the scanned files: the first run sees them all as added.
  const cacheFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-cache-')), 'cache');
  const cache = await FileHashCache.open({ file: cacheFile, root, scan: true });
  const { added, modified, removed } = await cache.changes();
  await cache.write();
  console.log('changes  ', `added=${added.length} modified=${modified.length} removed=${removed.length}`);

  fs.rmSync(path.dirname(cacheFile), { recursive: true });
  if (!given) fs.rmSync(root, { recursive: true });
}

main();

'use strict';
// A linter's --cache with FileHashCache: the first run checks every file,
// the next ones only the files that changed, and reuse the stored results
// of all the others.
//
//   node examples/file-hash-cache.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { FileHashCache } = require('velmor');

/** The "linter": reports lines longer than 20 characters. */
function lint(text) {
  return text.split('\n').flatMap((line, i) => (line.length > 20 ? [{ line: i + 1, message: 'line too long' }] : []));
}

async function run(root, files) {
  const cache = await FileHashCache.open({
    file: path.join(root, '.cache', 'lint'),
    root,
    files,
    version: 1, // bump when the cache's meaning changes
    fingerprint: JSON.stringify({ maxLength: 20 }), // the config: another config, another cache
  });
  try {
    const { added, modified, removed } = await cache.changes();
    console.log(`status ${cache.status}: ${added.length} added, ${modified.length} modified, ${removed.length} removed`);
    const results = {};
    for (const file of cache.files) {
      const stored = cache.getData(file); // null when the file is new or changed
      if (stored) {
        results[file] = JSON.parse(stored);
      } else {
        results[file] = lint(fs.readFileSync(path.join(root, file), 'utf8'));
        cache.setData(file, Buffer.from(JSON.stringify(results[file])));
        console.log(`  linted ${file}`);
      }
    }
    await cache.write(); // records this run's state and gives the lock back
    return results;
  } finally {
    cache.close(); // gives the lock back if write() was not reached
  }
}

async function main() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-'));
  try {
    fs.writeFileSync(path.join(root, 'a.js'), 'const a = 1;\n');
    fs.writeFileSync(path.join(root, 'b.js'), 'const b = "a string that is far too long";\n');
    const files = ['a.js', 'b.js'];

    await run(root, files); // both files are linted
    await run(root, files); // nothing is linted: both results come from the cache
    fs.writeFileSync(path.join(root, 'a.js'), 'const a = "now this line is too long";\n');
    const results = await run(root, files); // only a.js is linted again
    console.log(JSON.stringify(results));
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});

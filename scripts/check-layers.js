// Checks that includes between the source folders follow the layering:
// src/runtime at the bottom; src/hash, src/lz4 and src/project on it; src/cache
// and src/scan on src/hash and src/runtime; src/addon, the binary's entry
// point, on top of them all. Prints each include that breaks the rule and
// exits with status 1 when there is one.
'use strict';
const fs = require('fs');
const path = require('path');

/** The folders each folder may include from (besides itself). */
const kAllowed = {
  runtime: [],
  hash: ['runtime'],
  lz4: ['runtime'],
  project: ['runtime'],
  cache: ['runtime', 'hash'],
  scan: ['runtime', 'hash'],
  addon: ['runtime', 'hash', 'lz4', 'project', 'cache', 'scan'],
};

/** Every quoted include under `srcDir` that leaves its folder for one it may not use. */
function layerViolations(srcDir) {
  const found = [];
  for (const layer of fs.readdirSync(srcDir).sort()) {
    const dir = path.join(srcDir, layer);
    if (!fs.statSync(dir).isDirectory()) continue;
    const allowed = kAllowed[layer];
    for (const name of fs.readdirSync(dir).sort()) {
      if (!/\.(h|cc)$/.test(name)) continue;
      const lines = fs.readFileSync(path.join(dir, name), 'utf8').split('\n');
      lines.forEach((line, i) => {
        const m = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
        if (!m) return;
        const target = path.relative(srcDir, path.resolve(dir, m[1])).split(path.sep);
        const into = target.length > 1 ? target[0] : layer;
        if (into === layer) return;
        if (!allowed || !allowed.includes(into)) found.push(`src/${layer}/${name}:${i + 1}: includes "${m[1]}"`);
      });
    }
  }
  return found;
}

module.exports = { layerViolations, kAllowed };

if (require.main === module) {
  const found = layerViolations(path.join(__dirname, '..', 'src'));
  for (const line of found) console.error(line);
  process.exitCode = found.length ? 1 : 0;
}

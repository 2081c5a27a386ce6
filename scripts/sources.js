// Prints the module's C++ sources, for the gyp files. Paths are relative to
// the project root.
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const out = [];
(function walk(dir) {
  for (const entry of fs.readdirSync(path.join(root, dir), { withFileTypes: true }).sort((a, b) => a.name < b.name ? -1 : 1)) {
    const rel = path.posix.join(dir, entry.name);
    if (entry.isDirectory()) walk(rel);
    else if (entry.name.endsWith('.cc')) out.push(rel);
  }
})('src');
const prefix = process.argv[2] || '';
process.stdout.write(out.map((p) => prefix + p).join('\n') + '\n');

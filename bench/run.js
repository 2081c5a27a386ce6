'use strict';
// Runs every benchmark file (*.bench.js) in this folder, or those named on
// the command line, one after another.
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const wanted = process.argv.slice(2);
const files = fs.readdirSync(__dirname).filter((f) => f.endsWith('.bench.js')).sort()
  .filter((f) => wanted.length === 0 || wanted.some((w) => f.includes(w)));
for (const file of files) {
  console.log(`\n== ${file}`);
  execFileSync(process.execPath, [path.join(__dirname, file)], { stdio: 'inherit' });
}

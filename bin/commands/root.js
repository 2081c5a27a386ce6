'use strict';
// velmor root: not built yet.
async function main() {
  process.stderr.write('velmor root: not implemented\n');
  return 1;
}

module.exports = { main };

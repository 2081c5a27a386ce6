'use strict';
// velmor hash: not built yet.
async function main() {
  process.stderr.write('velmor hash: not implemented\n');
  return 1;
}

module.exports = { main };

'use strict';
// Runs the native unit tests of the plain C++ parts (built with ASan+UBSan):
// the pool's settings and planning, the path rules of the project searches.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');

test('native unit tests', () => {
  const env = { ...process.env };
  // The native binaries carry their own sanitizer runtime.
  delete env.LD_PRELOAD;
  const r = spawnSync('bash', [path.join(__dirname, 'native', 'run.sh')], { encoding: 'utf8', env });
  assert.strictEqual(r.status, 0, r.stdout + r.stderr);
});

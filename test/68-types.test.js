'use strict';
// The TypeScript declarations: test/types uses every public function through
// the package's name, and its @ts-expect-error lines must fail to compile
// (tsc reports an expectation that compiles as an error of its own).
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawnSync } = require('child_process');

test('the declarations type-check the public API and refuse misuse', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const run = spawnSync(process.execPath, [tsc, '--noEmit', '-p', path.join(__dirname, 'types', 'tsconfig.json')], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stdout + run.stderr);
});

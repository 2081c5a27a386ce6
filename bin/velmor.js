#!/usr/bin/env node
'use strict';
// The velmor command: `velmor hash FILE...` and `velmor root [PATH]`.
const commands = {
  hash: () => require('./commands/hash'),
  root: () => require('./commands/root'),
};

const [name, ...args] = process.argv.slice(2);
if (!name || !Object.hasOwn(commands, name)) {
  process.stderr.write('usage: velmor hash FILE...\n       velmor root [PATH]\n');
  process.exitCode = 2;
} else {
  commands[name]().main(args).then((code) => { process.exitCode = code; }, (err) => {
    process.stderr.write(`velmor: ${err && err.message ? err.message : err}\n`);
    process.exitCode = 1;
  });
}

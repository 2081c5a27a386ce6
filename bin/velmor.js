#!/usr/bin/env node
'use strict';
// The velmor command: dispatches `velmor NAME ARGS...` to the module of the
// command table. Each module exports { summary, usage, main(args) → exit code }.
const path = require('path');
const { commandLineArgs } = require('./lib/options');

const commands = {
  hash: './commands/hash',
  root: './commands/root',
  nearest: './commands/nearest',
  changed: './commands/changed',
  ls: './commands/ls',
};

const load = (name) => require(commands[name]);

// A missing or unloadable native module is a message to act on (how to build
// it), not a stack trace. Other failures of a command's code keep theirs.
const isNativeLoadError = (err) => Boolean(err) && ['ERR_VELMOR_NATIVE_MISSING', 'ERR_VELMOR_NATIVE_LOAD'].includes(err.code);

function failNative(err) {
  process.stderr.write(`${err.message.startsWith('velmor:') ? '' : 'velmor: '}${err.message}\n`);
  process.exitCode = 1;
}

function usage() {
  const width = Math.max(...Object.keys(commands).map((n) => n.length));
  const lines = Object.keys(commands).map((name) => `  ${name.padEnd(width)}  ${load(name).summary}`);
  return `usage: velmor COMMAND [ARGS]...\n\nCommands:\n${lines.join('\n')}\n\n`
    + 'velmor help COMMAND (or velmor COMMAND --help) describes a command; velmor --version prints the version.\n';
}

function version() {
  return require(path.join(__dirname, '..', 'package.json')).version;
}

const [name, ...args] = commandLineArgs();
if (name === '--help' || name === '-h' || (name === 'help' && args.length === 0)) {
  process.stdout.write(usage());
} else if (name === '--version' || name === '-V' || name === 'version') {
  process.stdout.write(`velmor ${version()}\n`);
} else if (name === 'help' && Object.hasOwn(commands, args[0])) {
  process.stdout.write(load(args[0]).usage);
} else if (!name || !Object.hasOwn(commands, name)) {
  if (name) process.stderr.write(`velmor: unknown command '${name === 'help' ? args[0] : name}'\n`);
  process.stderr.write(usage());
  process.exitCode = 2;
} else {
  let command = null;
  try {
    command = load(name);
  } catch (err) {
    if (!isNativeLoadError(err)) throw err;
    failNative(err);
  }
  if (command) {
    command.main(args).then((code) => { process.exitCode = code; }, (err) => {
      if (isNativeLoadError(err)) return failNative(err);
      process.stderr.write(`velmor: ${err && err.message ? err.message : err}\n`);
      process.exitCode = 1;
      return undefined;
    });
  }
}

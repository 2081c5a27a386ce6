'use strict';
// velmor root [PATH]: prints the project root search for PATH (default: the
// working directory) as JSON, every key present, null for what is absent.
const velmor = require('../../lib/native');
const { searchCommand } = require('../lib/search-command');

const summary = 'print the git root, package.json, tsconfig.json, node_modules and lock file around PATH';
const usage = `usage: velmor root [PATH]
Print, as JSON, the project around PATH (default: the working directory):
git root and super-root, the nearest and outermost package.json,
tsconfig.json and node_modules within the repository, and the newest lock
file beside the outermost package.json. Absent entries are null.
`;

module.exports = searchCommand('root', summary, usage, (path) => velmor.findProjectRoot(path));

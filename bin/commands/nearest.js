'use strict';
// velmor nearest [PATH]: prints the nearest package.json, tsconfig.json and
// node_modules above PATH (default: the working directory) as JSON.
const velmor = require('../../lib/native');
const { searchCommand } = require('../lib/search-command');

const summary = 'print the nearest package.json, tsconfig.json and node_modules above PATH';
const usage = `usage: velmor nearest [PATH]
Print, as JSON, the nearest package.json, tsconfig.json and node_modules
directory on the way up from PATH (default: the working directory), git
repository or not. Absent entries are null.
`;

module.exports = searchCommand('nearest', summary, usage, (path) => velmor.findNearestProjectFiles(path));

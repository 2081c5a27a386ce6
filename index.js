'use strict';
// The package's entry point.
module.exports = require('./lib/native');

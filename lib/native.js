'use strict';
// The native module: the 45 raw exports. Every other file of the package
// reaches them through here. VELMOR_ADDON_PATH selects another build of the
// module (the sanitizer build, for example).
const path = require('path');

module.exports = require(process.env.VELMOR_ADDON_PATH || path.join(__dirname, '..', 'build', 'Release', 'velmor_avx2.node'));

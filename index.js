'use strict';
// Loads the native module. VELMOR_ADDON_PATH selects another build of it
// (the sanitizer build, for example).
const path = require('path');

module.exports = require(process.env.VELMOR_ADDON_PATH || path.join(__dirname, 'build', 'Release', 'velmor_avx2.node'));

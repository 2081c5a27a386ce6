'use strict';
// The package's public API: it gathers and re-exports the JavaScript layer.
// The raw native exports are `require('velmor/native')`.
const native = require('./lib/native');
const hash = require('./lib/hash');
const project = require('./lib/project');

module.exports = {
  ...hash,
  ...project,
  ...require('./lib/scan'),
  hashTree: require('./lib/hash-tree').hashTree,
  lz4: require('./lib/lz4'),
  FileHashCache: require('./lib/cache').FileHashCache,
  /** The processor's vector extensions: { avx2, avx512 }. */
  cpuFeatures: () => native.getCpuFeatures(),
  /** Ends the idle workers of the module's pool now rather than after their idle timeout. */
  poolTrim: () => { native.poolTrim(); },
};

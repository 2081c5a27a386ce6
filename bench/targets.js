'use strict';
// The benchmark targets, by case id (see report.js). A target is the ratio
// Velmor must reach against the peer or the floor named in `against`: a
// speed ratio, so 2.5 means "2.5 times as fast".
module.exports = {
  // hashing
  // LZ4
  // project discovery
  // cache
  // FileHashCache
  'cache.fhc.secondRun.fileEntryCache': { ratio: 30, against: 'file-entry-cache' },
  'cache.fhc.secondRun.fileEntryCacheChecksum': { ratio: 80, against: 'file-entry-cache (checksum)' },
  'cache.fhc.secondRun.handJson': { ratio: 5, against: 'hand-written JSON cache' },
  // The layer may add at most 30% over the raw calls: a ratio of 1 / 1.3.
  'cache.fhc.secondRun.rawNative': { ratio: 1 / 1.3, against: 'raw native calls' },
  'cache.fhc.edited100.fileEntryCache': { ratio: 20, against: 'file-entry-cache' },
};

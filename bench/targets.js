'use strict';
// The benchmark targets, by case id (see report.js). A target is the ratio
// Velmor must reach against the peer, the floor or the row's own reference
// figure (`ref`, see report.js) named in `against`: a
// speed ratio, so 2.5 means "2.5 times as fast" and 0.9 "90% of its speed".
// `byCores` gives ratios by the number of usable processors instead: the
// entry of the largest count not above the machine's applies, and below the
// smallest the case has no target.
module.exports = {
  // hashing
  'hash.buffer16': { against: 'peer', ratio: 2.5 },
  'hash.buffer100k': { against: 'floor', ratio: 0.9 },
  'hash.buffer1m': { against: 'floor', ratio: 0.9 },
  'hash.files.parallel': { against: 'peer', byCores: { 2: 1.5, 8: 5 } },
  'hash.files.digestFileTo64': { against: 'peer', byCores: { 8: 5 } },
  // per-file digests, a bounded window in flight, within 1.5x of the list
  // digest of the same files
  'hash.files.digestFileTo1024': { against: 'ref', byCores: { 2: 1 / 1.5 } },
  // LZ4
  // project discovery
  // cache
  'cache.open': { against: 'peer', ratio: 6 },
  'cache.open.fileEntryCache': { against: 'peer', ratio: 40 },
  'cache.writeNew': { against: 'peer', ratio: 5 },
  'cache.rewrite': { against: 'peer', ratio: 3 },
  'cache.rewrite.fileEntryCache': { against: 'peer', ratio: 30 },
};

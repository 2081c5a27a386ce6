'use strict';
// The benchmark targets, by case id (see report.js). A target is the ratio
// Velmor must reach against the peer or the floor named in `against`: a
// speed ratio, so 2.5 means "2.5 times as fast".
module.exports = {
  // hashing
  // LZ4: the ...To forms call the same library as the peers, so they must
  // add no overhead of their own (0.95x the npm lz4 package's native build);
  // the forms that return new Buffers at least 1.2x lz4-napi's; ...To on
  // 16 MiB of text at least 95% of `lz4 -b1`.
  ...(() => {
    const targets = {};
    for (const kind of ['text', 'random']) {
      for (const size of ['4k', '64k', '1m', '16m']) {
        for (const form of ['compressTo', 'decompressTo']) targets[`lz4.${form}.${kind}.${size}`] = { against: 'peer', ratio: 0.95 };
        for (const form of ['compress', 'decompress', 'compressAsync', 'decompressAsync'])
          targets[`lz4.${form}.${kind}.${size}`] = { against: 'peer', ratio: 1.2 };
      }
    }
    targets['lz4.cli.compress.text'] = { against: 'floor', ratio: 0.95 };
    targets['lz4.cli.decompress.text'] = { against: 'floor', ratio: 0.95 };
    return targets;
  })(),
  // project discovery
  // From 12 levels below the repository root: at least 1.5x the best
  // hand-written statSync walk and 2.5x find-up once per name, both sync.
  'project.nearestVsWalk': { target: 1.5, against: 'peer' },
  'project.nearestVsFindUp': { target: 2.5, against: 'peer' },
  'project.rootVsWalk': { target: 1.5, against: 'peer' },
  'project.rootVsFindUp': { target: 2.5, against: 'peer' },
  // The promise forms within 1.2x of the synchronous ones (peer: the sync
  // form), awaited one by one and 8 in flight.
  'project.nearestPromiseOneByOne': { target: 1 / 1.2, against: 'peer' },
  'project.nearestPromiseInFlight': { target: 1 / 1.2, against: 'peer' },
  'project.rootPromiseOneByOne': { target: 1 / 1.2, against: 'peer' },
  'project.rootPromiseInFlight': { target: 1 / 1.2, against: 'peer' },
  // cache
  // JavaScript API
  // xxh128() on 16 bytes within 1.5x of the time of digestBufferTo into a reused buffer.
  'api.xxh128.raw16': { against: 'floor', ratio: 1 / 1.5 },
  'api.xxh128.buffer16': { against: 'peer', ratio: 2.5 },
  'api.xxh128.hex16': { against: 'peer', ratio: 2 },
  'api.stream.update16': { against: 'peer', ratio: 2 },
  // Per-file digests near the speed of the one list digest over the same files.
  'api.hashFiles': { against: 'floor', ratio: 0.8 },
  // FileHashCache
  'cache.fhc.secondRun.fileEntryCache': { ratio: 30, against: 'file-entry-cache' },
  'cache.fhc.secondRun.fileEntryCacheChecksum': { ratio: 80, against: 'file-entry-cache (checksum)' },
  'cache.fhc.secondRun.handJson': { ratio: 5, against: 'hand-written JSON cache' },
  // The layer may add at most 30% over the raw calls: a ratio of 1 / 1.3.
  'cache.fhc.secondRun.rawNative': { ratio: 1 / 1.3, against: 'raw native calls' },
  'cache.fhc.edited100.fileEntryCache': { ratio: 20, against: 'file-entry-cache' },
};

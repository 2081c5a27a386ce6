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
  // digestBufferTo from 16 KiB to 1 GiB: at least 95% of xxhsum -b at the
  // same size, on written memory and on memory never written (as xxhsum's
  // own), and of a C program built for this processor on written memory.
  ...Object.fromEntries(['16k', '256k', '1m', '4m', '16m', '64m', '256m', '1024m'].flatMap((size) => [
    [`hash.long.${size}`, { against: 'floor', ratio: 0.95 }],
    [`hash.long.${size}.unwritten`, { against: 'floor', ratio: 0.95 }],
    [`hash.long.${size}.c`, { against: 'floor', ratio: 0.95 }],
  ])),
  'hash.files.parallel': { against: 'peer', byCores: { 2: 1.5, 8: 5 } },
  'hash.files.digestFileTo64': { against: 'peer', byCores: { 8: 5 } },
  // per-file digests, a bounded window in flight, within 1.5x of the list
  // digest of the same files
  'hash.files.digestFileTo1024': { against: 'ref', byCores: { 2: 1 / 1.5 } },
  // LZ4: the ...To forms call the same library as the peers, so they must
  // add no overhead of their own (0.95x the npm lz4 package's native build);
  // the forms that return new Buffers at least 1.2x lz4-napi's; ...To on
  // 16 MiB of text at least 95% of `lz4 -b1`.
  ...(() => {
    const targets = {};
    for (const kind of ['text', 'random']) {
      for (const size of ['4k', '64k', '1m', '16m']) {
        for (const form of ['compressTo', 'decompressTo']) {
          targets[`lz4.${form}.${kind}.${size}`] = { against: 'peer', ratio: 0.95 };
          // and 0.95x a C program's one-block call of the same library
          targets[`lz4.${form}.${kind}.${size}.c`] = { against: 'floor', ratio: 0.95 };
        }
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
  'project.nearestVsWalk': { against: 'peer', ratio: 1.5 },
  'project.nearestVsFindUp': { against: 'peer', ratio: 2.5 },
  'project.rootVsWalk': { against: 'peer', ratio: 1.5 },
  'project.rootVsFindUp': { against: 'peer', ratio: 2.5 },
  // The promise forms within 1.2x of the synchronous ones (peer: the sync
  // form), awaited one by one and 8 in flight.
  'project.nearestPromiseOneByOne': { against: 'peer', ratio: 1 / 1.2 },
  'project.nearestPromiseInFlight': { against: 'peer', ratio: 1 / 1.2 },
  'project.rootPromiseOneByOne': { against: 'peer', ratio: 1 / 1.2 },
  'project.rootPromiseInFlight': { against: 'peer', ratio: 1 / 1.2 },
  // cache
  'cache.open': { against: 'peer', ratio: 6 },
  'cache.open.fileEntryCache': { against: 'peer', ratio: 40 },
  'cache.writeNew': { against: 'peer', ratio: 5 },
  'cache.rewrite': { against: 'peer', ratio: 3 },
  'cache.rewrite.fileEntryCache': { against: 'peer', ratio: 30 },
  // JavaScript API
  // xxh128() on 16 bytes within 1.5x of the time of digestBufferTo into a reused buffer.
  'api.xxh128.raw16': { against: 'floor', ratio: 1 / 1.5 },
  'api.xxh128.buffer16': { against: 'peer', ratio: 2.5 },
  'api.xxh128.hex16': { against: 'peer', ratio: 2 },
  'api.stream.update16': { against: 'peer', ratio: 2 },
  // Per-file digests within 1.5x of the time of the one list digest over the
  // same files, on 2 cores and more.
  'api.hashFiles': { against: 'floor', byCores: { 2: 1 / 1.5 } },
  // FileHashCache
  'cache.fhc.secondRun.fileEntryCache': { against: 'peer', ratio: 30 },
  'cache.fhc.secondRun.fileEntryCacheChecksum': { against: 'peer', ratio: 80 },
  'cache.fhc.secondRun.handJson': { against: 'peer', ratio: 5 },
  // The layer may add at most 30% over the raw calls: a ratio of 1 / 1.3.
  'cache.fhc.secondRun.rawNative': { against: 'peer', ratio: 1 / 1.3 },
  'cache.fhc.edited100.fileEntryCache': { against: 'peer', ratio: 20 },
  // Scanning the generated monorepo (scan.bench.js); the same ids with
  // '.cores2' are the runs on 2 cores against the floors on 2 cores.
  ...(() => {
    const targets = {
      // scan(): 3.5x git ls-files -co --exclude-standard, 15x globby, within 1.3x of the C walk.
      'scan.list.gitLsFiles': { against: 'peer', ratio: 3.5 },
      'scan.list.globby': { against: 'peer', ratio: 15 },
      'scan.list.floor': { against: 'floor', ratio: 1 / 1.3 },
      // scan({ hash: true }): within 1.3x of the walk + read + XXH3 floor, 2x Nx cold.
      'scan.hash.floor': { against: 'floor', ratio: 1 / 1.3 },
      'scan.hash.nx': { against: 'peer', ratio: 2 },
      // FileHashCache.open({ scan }) + changes(), nothing changed: within
      // 1.5x of the walk + lstat floor, 3x git ls-files + FileHashCache.
      'scan.cache.floor': { against: 'floor', ratio: 1 / 1.5 },
      'scan.cache.gitCache': { against: 'peer', ratio: 3 },
    };
    for (const id of Object.keys(targets)) targets[`${id}.cores2`] = targets[id];
    return targets;
  })(),
};

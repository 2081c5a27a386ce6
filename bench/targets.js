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
  // cache
};

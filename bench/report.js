'use strict';
// Rows of the summary table that `npm run bench` prints at the end. A
// benchmark file calls record() once per case; run.js collects the rows of
// every file (through the file named by VELMOR_BENCH_REPORT) and prints the
// table against the targets in targets.js.
const fs = require('fs');

/**
 * Records one case.
 * row.id:      the case's key in targets.js (e.g. 'hash.buffer16')
 * row.label:   what the case is, as the table shows it
 * row.velmor:  Velmor's figure; row.unit: its unit (e.g. 'ns', 'MB/s')
 * row.peer, row.peerName: the best peer's figure and name (optional)
 * row.floor, row.floorName: a native floor (xxhsum -b, lz4 -b1, a C loop), optional
 * row.higherIsBetter: true for speeds, false for times
 */
function record(row) {
  const file = process.env.VELMOR_BENCH_REPORT;
  if (file) fs.appendFileSync(file, JSON.stringify(row) + '\n');
}

module.exports = { record };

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
 * Optional: row.note, a few words the table prints after the case;
 * row.ref, row.refName: a figure of the module's own to compare with (e.g.
 * the list digest for per-file digests of the same files).
 */
function record(row) {
  const file = process.env.VELMOR_BENCH_REPORT;
  if (file) fs.appendFileSync(file, JSON.stringify(row) + '\n');
}

/**
 * Quick mode, for a sanity run during development (the whole of `npm run
 * bench -- --quick` in about a minute): set by run.js through
 * VELMOR_BENCH_QUICK=1, or by --quick on a bench file's own command line.
 */
const quick = process.env.VELMOR_BENCH_QUICK === '1' || process.argv.includes('--quick');

/** `full` normally, `short` in quick mode: rounds, passes, sizes. */
function pick(full, short) {
  return quick ? short : full;
}

/**
 * Speed ratio of Velmor's figure to `other` (above 1: Velmor is faster),
 * or null when either figure is missing.
 */
function speedRatio(row, other) {
  if (!(row.velmor > 0) || !(other > 0)) return null;
  return row.higherIsBetter ? row.velmor / other : other / row.velmor;
}

/**
 * The target of `row` on a machine with `cores` usable processors, from
 * targets.js: { against: 'peer' | 'floor' | 'ref', ratio } or, with `byCores`, the
 * ratio of the largest core count not above `cores`. Null when the case has
 * no target there.
 */
function targetFor(row, cores, targets = require('./targets')) {
  const t = targets[row.id];
  if (!t) return null;
  let ratio = t.ratio;
  if (t.byCores) {
    const keys = Object.keys(t.byCores).map(Number).filter((k) => k <= cores).sort((a, b) => b - a);
    ratio = keys.length ? t.byCores[keys[0]] : undefined;
  }
  if (typeof ratio !== 'number') return null;
  return { against: t.against || 'peer', ratio };
}

module.exports = { record, quick, pick, speedRatio, targetFor };

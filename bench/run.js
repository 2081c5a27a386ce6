'use strict';
// Runs every benchmark file (*.bench.js) in this folder, or those named on
// the command line, one after another, then prints one summary table of the
// rows they recorded (report.js) against the targets in targets.js.
//
//   node run.js [--quick] [name ...]
// --quick (or VELMOR_BENCH_QUICK=1): fewer rounds and passes, about a minute.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { speedRatio, targetFor } = require('./report');

const args = process.argv.slice(2);
const quick = args.includes('--quick') || process.env.VELMOR_BENCH_QUICK === '1';
const wanted = args.filter((a) => !a.startsWith('--'));
const files = fs.readdirSync(__dirname).filter((f) => f.endsWith('.bench.js')).sort()
  .filter((f) => wanted.length === 0 || wanted.some((w) => f.includes(w)));
const cores = os.availableParallelism ? os.availableParallelism() : os.cpus().length;

const reportDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-bench-'));
const reportFile = path.join(reportDir, 'rows.jsonl');
fs.writeFileSync(reportFile, '');
const env = { ...process.env, VELMOR_BENCH_REPORT: reportFile };
if (quick) env.VELMOR_BENCH_QUICK = '1';

const failed = [];
const started = Date.now();
for (const file of files) {
  console.log(`\n== ${file}`);
  const r = spawnSync(process.execPath, [path.join(__dirname, file)], { stdio: 'inherit', env });
  if (r.status !== 0) failed.push(`${file} (${r.error ? r.error.message : r.signal || `exit ${r.status}`})`);
}

const rows = fs.readFileSync(reportFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
fs.rmSync(reportDir, { recursive: true, force: true });

/** Three significant digits, and the unit. */
function fmt(value, unit) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  const digits = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
  return `${value.toFixed(digits)} ${unit || ''}`.trim();
}
const fmtRatio = (r) => (r === null ? '' : `${r.toFixed(2)}x`);

const head = ['case', 'velmor', 'best peer', 'ratio', 'native floor', 'vs floor', 'target', 'met'];
const table = rows.map((row) => {
  const vsPeer = speedRatio(row, row.peer);
  const vsFloor = speedRatio(row, row.floor);
  const vsRef = speedRatio(row, row.ref);
  const target = targetFor(row, cores);
  let met = '';
  let against = '';
  if (target) {
    const got = { peer: vsPeer, floor: vsFloor, ref: vsRef }[target.against];
    met = got === null || got === undefined ? 'n/a' : got >= target.ratio ? 'yes' : 'NO';
    against = target.against === 'ref' ? `of ${row.refName || 'ref'}${vsRef === null ? '' : `, at ${fmtRatio(vsRef)}`}` : target.against;
  }
  return [
    row.label + (row.note ? ` (${row.note})` : ''),
    fmt(row.velmor, row.unit),
    row.peer > 0 ? `${fmt(row.peer, row.unit)} ${row.peerName || ''}`.trim() : '',
    fmtRatio(vsPeer),
    row.floor > 0 ? `${fmt(row.floor, row.unit)} ${row.floorName || ''}`.trim() : '',
    fmtRatio(vsFloor),
    target ? `${target.ratio.toFixed(2)}x ${against}` : '',
    met,
  ];
});

console.log(`\n== summary: ${rows.length} cases, ${cores} usable cores${quick ? ', quick mode' : ''}, ${((Date.now() - started) / 1000).toFixed(0)} s`);
console.log('ratios are speed ratios (above 1: velmor is faster); a target is met when the ratio it names reaches it');
if (table.length) {
  const widths = head.map((h, i) => Math.max(h.length, ...table.map((r) => r[i].length)));
  const line = (cells) => cells.map((c, i) => (i === 0 ? c.padEnd(widths[i]) : c.padStart(widths[i]))).join('  ');
  console.log(line(head));
  console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  for (const r of table) console.log(line(r));
}
const missed = table.filter((r) => r[7] === 'NO').length;
const targeted = table.filter((r) => r[7] === 'yes' || r[7] === 'NO').length;
console.log(`targets met: ${targeted - missed} of ${targeted}`);
if (failed.length) {
  console.log(`benchmark files that failed: ${failed.join(', ')}`);
  process.exitCode = 1;
}

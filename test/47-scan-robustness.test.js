'use strict';
// The scan where the file system is hostile: folders and files that cannot
// be read (as the user nobody, since permissions do not bind root), paths
// longer than PATH_MAX, a limit of 64 descriptors, an aborted signal, a
// worker thread terminated mid-scan, files appearing and vanishing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, spawn } = require('child_process');
const { tempDir } = require('./helpers');
const { haveGit, buildRepo, forms, makeDeepDir, gitAnswer } = require('./scan-fixtures');
const { scan, scanSync } = require('../lib/scan');
const { xxh128 } = require('../lib/hash');

const noGit = !haveGit && 'git is not installed';
const scanModule = require.resolve('../lib/scan');

/** A tree of `dirs` folders of `files` files each, two levels deep. */
function wideTree(dirs, files) {
  const tree = {};
  for (let d = 0; d < dirs; d++) for (let f = 0; f < files; f++) tree[`d${d % 10}/e${d}/f${f}.txt`] = `${d}:${f}\n`;
  return tree;
}

test('folders and files that cannot be read are failures; the rest is listed as git lists it', { skip: noGit }, async (t) => {
  const asRoot = process.getuid() === 0;
  const runAs = asRoot ? { uid: 65534, gid: 65534 } : {};
  if (asRoot) {
    const reach = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(scanModule)})`], { ...runAs, cwd: '/' });
    if (reach.status !== 0) return t.skip('the user nobody cannot read this checkout');
  }
  const base = tempDir('velmor-scan-modes-');
  fs.chmodSync(base, 0o755);
  const work = path.join(base, 'w');
  fs.mkdirSync(work);
  const tree = { 'a.txt': 'a', 'closed/x.txt': '', 'open/b.txt': 'b', 'open/secret.txt': 's', 'noexec/y.txt': '', 'rules/.gitignore': 'z\n', 'rules/z': '' };
  for (const [rel, text] of Object.entries(tree)) {
    fs.mkdirSync(path.dirname(path.join(work, rel)), { recursive: true });
    fs.writeFileSync(path.join(work, rel), text);
  }
  spawnSync('git', ['init', '-q'], { cwd: work });
  spawnSync('chmod', ['-R', 'a+rX', work]);
  if (asRoot) spawnSync('chown', ['-R', '65534:65534', work]);
  fs.chmodSync(path.join(work, 'closed'), 0o000);
  fs.chmodSync(path.join(work, 'noexec'), 0o644);
  fs.chmodSync(path.join(work, 'open/secret.txt'), 0o000);
  // git warns about a rule file it cannot read and lists the folder without it.
  fs.chmodSync(path.join(work, 'rules/.gitignore'), 0o000);
  // The child lists with both forms, hashes, and asks git on the same tree.
  const child = `
    const { scan, scanSync } = require(${JSON.stringify(scanModule)});
    const { spawnSync } = require('child_process');
    (async () => {
      const git = spawnSync('git', ['ls-files', '-z', '-co', '--exclude-standard'], { cwd: ${JSON.stringify(work)} });
      const out = { git: git.stdout.toString().split('\\0').filter(Boolean).sort(), status: git.status };
      out.async = await scan(${JSON.stringify(work)}, { hash: true });
      out.sync = scanSync(${JSON.stringify(work)}, { hash: true });
      for (const k of ['async', 'sync']) out[k].digests = out[k].digests.toString('hex');
      process.stdout.write(JSON.stringify(out));
    })();`;
  const r = spawnSync(process.execPath, ['-e', child], { ...runAs, cwd: '/', env: { ...process.env, HOME: '/nonexistent' } });
  assert.equal(r.status, 0, r.stderr.toString());
  const out = JSON.parse(r.stdout);
  for (const form of ['async', 'sync']) {
    const result = out[form];
    assert.deepEqual(result.files, out.git, form);
    // A folder that can be listed but not searched still gives its names.
    assert.deepEqual(result.files, ['a.txt', 'noexec/y.txt', 'open/b.txt', 'open/secret.txt', 'rules/.gitignore', 'rules/z']);
    assert.deepEqual(result.failures, [
      { path: 'closed', code: 'EACCES', errno: -13 },
      { path: 'noexec/y.txt', code: 'EACCES', errno: -13 },
      { path: 'open/secret.txt', code: 'EACCES', errno: -13 },
      { path: 'rules/.gitignore', code: 'EACCES', errno: -13 },
    ], form);
    const digest = (i) => result.digests.slice(32 * i, 32 * i + 32);
    assert.equal(digest(0), xxh128('a').toString('hex'));
    assert.equal(digest(2), xxh128('b').toString('hex'));
    assert.equal(digest(1), '0'.repeat(32), 'an unreadable file has a zero slot');
    assert.equal(digest(3), '0'.repeat(32));
  }
  fs.chmodSync(path.join(work, 'closed'), 0o755);
  fs.chmodSync(path.join(work, 'noexec'), 0o755);
});

test('paths longer than PATH_MAX below the root are listed, ruled and hashed', async () => {
  const work = buildRepo({ tree: { 'top.txt': '' } });
  const components = Array.from({ length: 24 }, (_, i) => `${String(i).padStart(2, '0')}${'n'.repeat(198)}`);
  const deep = makeDeepDir(work, components);
  assert.ok(deep.length > 4096);
  // A rule file deep down, ruling a file beside the deep one.
  const saved = process.cwd();
  process.chdir(work);
  try {
    for (const c of components) process.chdir(c);
    fs.writeFileSync('.gitignore', 'skip.me\n');
    fs.writeFileSync('skip.me', '');
  } finally {
    process.chdir(saved);
  }
  try {
    for (const [name, run] of forms) {
      const result = await run(work, { hash: true });
      assert.deepEqual(result.files, [`${deep}/.gitignore`, `${deep}/deep.txt`, 'top.txt'], name);
      assert.deepEqual(result.failures, []);
      assert.equal(result.digests.subarray(16, 32).toString('hex'), xxh128('deep\n').toString('hex'), name);
    }
  } finally {
    // rm removes folders deeper than PATH_MAX; fs.rmSync does not.
    spawnSync('rm', ['-rf', path.join(work, components[0])]);
  }
});

test('a limit of 64 descriptors still scans and hashes the whole tree, also with only 3 to spare', { skip: noGit }, async () => {
  const work = buildRepo({ tree: { ...wideTree(300, 3), '.gitignore': '*.skip\n', 'd1/.gitignore': '!x.skip\n', 'd1/x.skip': '' } });
  const expected = await scan(work, { hash: true });
  assert.equal(expected.files.length, 903);
  // With `spare` set, the child first takes every descriptor but that many,
  // so that the walk's threads run out and must share what is left.
  const child = (spare) => `
    const fs = require('fs');
    const { scan, scanSync } = require(${JSON.stringify(scanModule)});
    const held = [];
    if (${spare} > 0) {
      try { for (;;) held.push(fs.openSync('/dev/null', 'r')); } catch (err) { if (err.code !== 'EMFILE') throw err; }
      for (let i = 0; i < ${spare}; i++) fs.closeSync(held.pop());
    }
    scan(${JSON.stringify(work)}, { hash: true }).then((a) => {
      const s = scanSync(${JSON.stringify(work)}, { hash: true });
      process.stdout.write(JSON.stringify([a, s].map((r) => [r.files.length, r.digests.toString('hex'), r.failures])));
    });`;
  for (const spare of [0, 3]) {
    const r = spawnSync('bash', ['-c', 'ulimit -n 64 && exec "$0" -e "$1"', process.execPath, child(spare)], { timeout: 120000 });
    assert.equal(r.status, 0, r.stderr.toString());
    for (const [count, digests, failures] of JSON.parse(r.stdout)) {
      assert.deepEqual(failures, [], `${spare} spare`);
      assert.equal(count, 903);
      assert.equal(digests, expected.digests.toString('hex'));
    }
  }
});

test('an aborted signal rejects with AbortError and its reason', { skip: noGit }, async () => {
  const work = buildRepo({ tree: wideTree(400, 2) });
  const before = new AbortController();
  before.abort(new Error('stop'));
  for (const [name, run] of forms) {
    await assert.rejects(() => run(work, { signal: before.signal }), (err) => {
      assert.equal(err.name, 'AbortError', name);
      assert.equal(err.code, 'ABORT_ERR');
      assert.equal(err.cause.message, 'stop');
      return true;
    });
  }
  // Aborted while the walk runs: the walk stops at its next folder.
  for (const hash of [false, true]) {
    const during = new AbortController();
    const pending = scan(work, { signal: during.signal, hash });
    during.abort();
    await assert.rejects(pending, { name: 'AbortError', code: 'ABORT_ERR' });
  }
  // The same tree scans in full afterwards.
  assert.equal((await scan(work)).files.length, 800);
});

test('a worker thread terminated mid-scan ends cleanly', { skip: noGit }, () => {
  const work = buildRepo({ tree: wideTree(500, 4) });
  const child = `
    const { Worker } = require('worker_threads');
    const code = \`
      const { scan } = require(${JSON.stringify(scanModule)});
      const { parentPort } = require('worker_threads');
      (async () => { for (;;) { const p = scan(${JSON.stringify(work)}, { hash: true }); parentPort.postMessage(1); await p; } })();
    \`;
    let rounds = 0;
    const start = () => {
      const w = new Worker(code, { eval: true });
      w.once('message', () => setTimeout(() => w.terminate().then(() => (++rounds < 8 ? start() : console.log('done'))), rounds));
    };
    start();`;
  const r = spawnSync(process.execPath, ['-e', child], { timeout: 120000 });
  assert.equal(r.signal, null, r.stderr.toString());
  assert.equal(r.status, 0, r.stderr.toString());
  assert.equal(r.stdout.toString().trim(), 'done');
});

test('files appearing and vanishing during the scan: the stable ones are listed, vanished ones are no failure', { skip: noGit }, async () => {
  const work = buildRepo({ tree: wideTree(200, 3) });
  const churnDir = path.join(work, 'churn');
  fs.mkdirSync(churnDir);
  const stable = gitAnswer(work).files.map((b) => b.toString());
  const churn = spawn(process.execPath, ['-e', `
    const fs = require('fs');
    const dir = ${JSON.stringify(churnDir)};
    for (let i = 0; ; i++) {
      const p = dir + '/c' + (i % 50);
      const d = dir + '/d' + (i % 7);
      try { fs.writeFileSync(p, 'x'); fs.rmSync(p); fs.mkdirSync(d + '/e', { recursive: true }); fs.writeFileSync(d + '/e/f', ''); fs.rmSync(d, { recursive: true }); } catch {}
    }`], { stdio: 'ignore' });
  try {
    for (let round = 0; round < 20; round++) {
      for (const [name, run] of forms) {
        const result = await run(work, { hash: round % 2 === 0 });
        const listed = new Set(result.files);
        for (const f of stable) assert.ok(listed.has(f), `${name} lost ${f}`);
        for (const f of result.files) assert.ok(stable.includes(f) || f.startsWith('churn/'), `${name} listed ${f}`);
        assert.deepEqual(result.failures.filter((x) => !x.path.startsWith('churn')), [], name);
        assert.deepEqual(result.failures.filter((x) => x.code === 'ENOENT'), [], name);
      }
    }
  } finally {
    churn.kill();
  }
});

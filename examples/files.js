'use strict';
// Digests of files: one, a manifest of many, one for a whole list, and a comparison.
const fs = require('fs');
const os = require('os');
const path = require('path');
const { hashFile, hashFileSync, hashFiles, hashFileList, filesEqual } = require('velmor');

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmor-example-'));
  const files = ['a.txt', 'b.txt', 'c.txt'].map((name) => path.join(dir, name));
  files.forEach((file, i) => fs.writeFileSync(file, `file ${i}\n`));

  console.log('one      ', await hashFile(files[0], 'hex'));
  console.log('sync     ', hashFileSync(files[0], 'hex'));

  // A manifest of inputs: one digest per file, in order.
  const digests = await hashFiles(files, { encoding: 'hex' });
  files.forEach((file, i) => console.log(`${digests[i]}  ${path.basename(file)}`));

  // One digest for the list: of the per-file digests (default) or of all contents.
  console.log('list     ', await hashFileList(files, 'hex'));
  console.log('contents ', await hashFileList(files, { sequential: true, encoding: 'hex' }));

  // A file that cannot be read is named in the error...
  try {
    await hashFiles([files[0], path.join(dir, 'missing.txt')]);
  } catch (err) {
    console.log('error    ', err.code, path.basename(err.path));
  }
  // ...or gives null with throwOnError: false.
  console.log('lenient  ', (await hashFiles([path.join(dir, 'missing.txt')], { throwOnError: false }))[0]);

  console.log('equal    ', await filesEqual(files[0], files[0]), await filesEqual(files[0], files[1]));
  fs.rmSync(dir, { recursive: true });
}

main();

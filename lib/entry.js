'use strict';
// The binary's other native entries. The native file that lib/native.js
// chose is loaded once more, with an exports object that names the entry
// wanted: the binary attaches that entry's functions to it instead of the
// module's 45 exports. Node.js calls the binary's entry point on every load
// of the file; the file itself is mapped once.
const native = require('./native');
const loadedFile = require('./native-file');

const entries = new Map();

/** The exports object of the named entry ('scan'), loaded on first use. */
function loadEntry(name) {
  let exports = entries.get(name);
  if (exports) return exports;
  const file = loadedFile.get();
  const m = { exports: { velmorEntry: name } };
  process.dlopen(m, file);
  exports = m.exports;
  entries.set(name, exports);
  return exports;
}

// Keeps lib/native.js loaded first, so that the file is known.
void native;

module.exports = { loadEntry };

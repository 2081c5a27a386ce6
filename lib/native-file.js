'use strict';
// The path of the native file that lib/native.js loaded, so that the other
// native entries of the same binary (lib/entry.js) load that very file.
let file = null;
module.exports = {
  get: () => file,
  set: (loaded) => {
    file = loaded;
  },
};

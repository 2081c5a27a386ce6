'use strict';
// The benchmark targets, by case id (see report.js). A target is the ratio
// Velmor must reach against the peer or the floor named in `against`: a
// speed ratio, so 2.5 means "2.5 times as fast".
module.exports = {
  // hashing
  // LZ4
  // project discovery
  // cache
};

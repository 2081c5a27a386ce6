'use strict';
// The benchmark targets, by case id (see report.js). A target is the ratio
// Velmor must reach against the peer or the floor named in `against`: a
// speed ratio, so 2.5 means "2.5 times as fast".
module.exports = {
  // hashing
  // LZ4
  // project discovery
  // From 12 levels below the repository root: at least 1.5x the best
  // hand-written statSync walk and 2.5x find-up once per name, both sync.
  'project.nearestVsWalk': { target: 1.5, against: 'peer' },
  'project.nearestVsFindUp': { target: 2.5, against: 'peer' },
  'project.rootVsWalk': { target: 1.5, against: 'peer' },
  'project.rootVsFindUp': { target: 2.5, against: 'peer' },
  // The promise forms within 1.2x of the synchronous ones (peer: the sync
  // form), awaited one by one and 8 in flight.
  'project.nearestPromiseOneByOne': { target: 1 / 1.2, against: 'peer' },
  'project.nearestPromiseInFlight': { target: 1 / 1.2, against: 'peer' },
  'project.rootPromiseOneByOne': { target: 1 / 1.2, against: 'peer' },
  'project.rootPromiseInFlight': { target: 1 / 1.2, against: 'peer' },
  // cache
};

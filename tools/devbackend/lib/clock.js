'use strict';

// Wall clock with an offset that the test controls can move forward, so expiry can be
// tested without waiting.
class Clock {
  constructor() {
    this.offsetMs = 0;
  }

  now() {
    return Date.now() + this.offsetMs;
  }

  advance(ms) {
    this.offsetMs += ms;
    return this.now();
  }

  reset() {
    this.offsetMs = 0;
  }
}

module.exports = { Clock };

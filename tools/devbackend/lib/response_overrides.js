'use strict';

const MAX_TIMES = 10000;
const MAX_DELAY_MS = 120000;

// Canned answers that the test controls put in front of real routes: "answer the next N
// requests to this path with this status and body", to exercise clients' error handling.
class ResponseOverrides {
  constructor() {
    this.entries = [];
    this.nextId = 1;
  }

  // Validates a control request body; returns {override} or {error}.
  add(spec) {
    if (spec === null || typeof spec !== 'object' || Array.isArray(spec)) return { error: 'expected a JSON object' };
    const { path, method } = spec;
    if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('/__test/')) {
      return { error: 'path must be an absolute request path outside /__test/' };
    }
    // CORS preflights are always answered by the server itself.
    if (method !== undefined && (typeof method !== 'string' || !/^[A-Z]+$/.test(method) || method === 'OPTIONS')) {
      return { error: 'method must be an upper-case HTTP method other than OPTIONS' };
    }
    const status = spec.status === undefined ? 200 : spec.status;
    if (!Number.isInteger(status) || status < 100 || status > 599) return { error: 'status must be 100..599' };
    const times = spec.times === undefined ? 1 : spec.times;
    if (!Number.isInteger(times) || times < 1 || times > MAX_TIMES) return { error: `times must be 1..${MAX_TIMES}` };
    const delayMs = spec.delayMs === undefined ? 0 : spec.delayMs;
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > MAX_DELAY_MS) {
      return { error: `delayMs must be 0..${MAX_DELAY_MS}` };
    }
    if (spec.body !== undefined && typeof spec.body !== 'string') return { error: 'body must be a string' };
    if (spec.body !== undefined && spec.json !== undefined) return { error: 'give json or body, not both' };
    if (spec.contentType !== undefined && typeof spec.contentType !== 'string') return { error: 'contentType must be a string' };
    const hasJson = Object.prototype.hasOwnProperty.call(spec, 'json');
    const override = {
      id: this.nextId,
      method: method || null,
      path,
      status,
      body: hasJson ? JSON.stringify(spec.json) : (spec.body || ''),
      contentType: spec.contentType || (hasJson ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8'),
      delayMs,
      close: spec.close === true,
      remaining: times,
    };
    this.nextId += 1;
    this.entries.push(override);
    return { override };
  }

  // The first override for this request, with one use consumed; null when none applies.
  take(method, path) {
    const index = this.entries.findIndex((o) => o.path === path && (o.method === null || o.method === method));
    if (index < 0) return null;
    const override = this.entries[index];
    override.remaining -= 1;
    if (override.remaining <= 0) this.entries.splice(index, 1);
    return override;
  }

  list() {
    return this.entries.map((o) => ({ ...o }));
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { ResponseOverrides };

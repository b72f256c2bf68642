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
  add(rule) {
    if (rule === null || typeof rule !== 'object' || Array.isArray(rule)) return { error: 'expected a JSON object' };
    const { path, method } = rule;
    if (typeof path !== 'string' || !path.startsWith('/') || path.startsWith('/__test/')) {
      return { error: 'path must be an absolute request path outside /__test/' };
    }
    // CORS preflights are always answered by the server itself.
    if (method !== undefined && (typeof method !== 'string' || !/^[A-Z]+$/.test(method) || method === 'OPTIONS')) {
      return { error: 'method must be an upper-case HTTP method other than OPTIONS' };
    }
    const status = rule.status === undefined ? 200 : rule.status;
    if (!Number.isInteger(status) || status < 100 || status > 599) return { error: 'status must be 100..599' };
    const times = rule.times === undefined ? 1 : rule.times;
    if (!Number.isInteger(times) || times < 1 || times > MAX_TIMES) return { error: `times must be 1..${MAX_TIMES}` };
    const delayMs = rule.delayMs === undefined ? 0 : rule.delayMs;
    if (!Number.isInteger(delayMs) || delayMs < 0 || delayMs > MAX_DELAY_MS) {
      return { error: `delayMs must be 0..${MAX_DELAY_MS}` };
    }
    if (rule.body !== undefined && typeof rule.body !== 'string') return { error: 'body must be a string' };
    if (rule.body !== undefined && rule.json !== undefined) return { error: 'give json or body, not both' };
    if (rule.contentType !== undefined && typeof rule.contentType !== 'string') return { error: 'contentType must be a string' };
    const hasJson = Object.prototype.hasOwnProperty.call(rule, 'json');
    const override = {
      id: this.nextId,
      method: method || null,
      path,
      status,
      body: hasJson ? JSON.stringify(rule.json) : (rule.body || ''),
      contentType: rule.contentType || (hasJson ? 'application/json; charset=utf-8' : 'text/plain; charset=utf-8'),
      delayMs,
      close: rule.close === true,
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

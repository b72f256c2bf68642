'use strict';

const LOG_LIMIT = 1000;

// What clients sent, for tests to inspect. Authorization values are never kept: only
// whether a bearer token was present.
class RequestLog {
  constructor() {
    this.entries = [];
    this.nextId = 1;
  }

  record(req, url, body, at) {
    const headers = {};
    for (const [name, value] of Object.entries(req.headers)) {
      if (name === 'authorization' || name === 'cookie') continue;
      headers[name] = value;
    }
    const entry = {
      id: this.nextId,
      at,
      method: req.method,
      path: url.pathname,
      query: url.search,
      headers,
      bearer: /^Bearer\s+\S/i.test(String(req.headers.authorization || '')),
      body: body === undefined ? null : body,
    };
    this.nextId += 1;
    this.entries.push(entry);
    if (this.entries.length > LOG_LIMIT) this.entries.splice(0, this.entries.length - LOG_LIMIT);
    return entry;
  }

  list({ method, path, since } = {}) {
    return this.entries.filter((entry) => (method === undefined || entry.method === method)
      && (path === undefined || entry.path === path)
      && (since === undefined || entry.id > since));
  }

  clear() {
    this.entries = [];
  }
}

module.exports = { RequestLog };

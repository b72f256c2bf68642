'use strict';

const crypto = require('node:crypto');
const { cleanEmail, cleanName, publicUser, publicWorkspace, TOKEN_TTL_MS } = require('../accounts');
const { sendJson, sendError } = require('../http_io');

const MAX_TTL_MS = 10 * 365 * 24 * 60 * 60 * 1000;

// Optional token lifetime; a negative value issues a token that has already expired.
function ttlFrom(body) {
  const ttl = body && body.ttlMs !== undefined ? body.ttlMs : TOKEN_TTL_MS;
  return Number.isInteger(ttl) && Math.abs(ttl) <= MAX_TTL_MS ? ttl : null;
}

function objectBody(body) {
  return body !== null && typeof body === 'object' && !Array.isArray(body) ? body : {};
}

// Controls for automated tests, mounted under /__test/ only when the server was started
// with them enabled. Each group (accounts, responses, requests, clock, and later the
// device link) adds its own routes here.
function registerTestControls(router, ctx) {
  router.add('POST', '/__test/users', (req, res, { body }) => {
    const input = objectBody(body);
    const email = input.email === undefined ? `user-${crypto.randomUUID()}@example.test` : cleanEmail(input.email);
    if (email === null) {
      sendError(res, 400, 'invalid_email', 'email is invalid');
      return;
    }
    if (input.name !== undefined && cleanName(input.name) === null) {
      sendError(res, 400, 'invalid_name', 'name must be 1 to 120 characters');
      return;
    }
    const ttlMs = ttlFrom(input);
    if (ttlMs === null) {
      sendError(res, 400, 'invalid_ttl', 'ttlMs must be an integer number of milliseconds');
      return;
    }
    const { user, created } = ctx.accounts.ensureUser(email, input.name);
    const issued = ctx.accounts.issueToken(user.id, ttlMs);
    sendJson(res, created ? 201 : 200, {
      user: publicUser(user),
      accessToken: issued.accessToken,
      expiresAt: issued.expiresAt,
      workspaces: ctx.accounts.listWorkspaces(user.id).map((w) => publicWorkspace(w, user.id)),
    });
  });

  router.add('POST', '/__test/tokens', (req, res, { body }) => {
    const input = objectBody(body);
    const user = typeof input.userId === 'string' ? ctx.accounts.findUser(input.userId) : null;
    if (!user) {
      sendError(res, 404, 'not_found', 'user not found');
      return;
    }
    const ttlMs = ttlFrom(input);
    if (ttlMs === null) {
      sendError(res, 400, 'invalid_ttl', 'ttlMs must be an integer number of milliseconds');
      return;
    }
    const issued = ctx.accounts.issueToken(user.id, ttlMs);
    sendJson(res, 201, { accessToken: issued.accessToken, expiresAt: issued.expiresAt });
  });

  for (const action of ['expire', 'revoke']) {
    router.add('POST', `/__test/tokens/${action}`, (req, res, { body }) => {
      const token = objectBody(body).accessToken;
      const done = typeof token === 'string'
        && (action === 'expire' ? ctx.accounts.expireToken(token) : ctx.accounts.revokeToken(token));
      if (!done) {
        sendError(res, 404, 'not_found', 'token not found');
        return;
      }
      sendJson(res, 200, { ok: true });
    });
  }

  router.add('GET', '/__test/email-codes', (req, res, { url }) => {
    const email = cleanEmail(url.searchParams.get('email') || '');
    const code = email === null ? undefined : ctx.lastCodes.get(email);
    if (code === undefined) {
      sendError(res, 404, 'not_found', 'no code was sent to that address');
      return;
    }
    sendJson(res, 200, { email, code });
  });

  router.add('POST', '/__test/responses', (req, res, { body }) => {
    const outcome = ctx.overrides.add(body);
    if (outcome.error) {
      sendError(res, 400, 'invalid_override', outcome.error);
      return;
    }
    sendJson(res, 201, { override: outcome.override });
  });
  router.add('GET', '/__test/responses', (req, res) => sendJson(res, 200, { overrides: ctx.overrides.list() }));
  router.add('DELETE', '/__test/responses', (req, res) => {
    ctx.overrides.clear();
    sendJson(res, 200, { ok: true });
  });

  router.add('GET', '/__test/requests', (req, res, { url }) => {
    const since = url.searchParams.get('since');
    sendJson(res, 200, {
      requests: ctx.requestLog.list({
        method: url.searchParams.get('method') || undefined,
        path: url.searchParams.get('path') || undefined,
        since: since === null ? undefined : Number(since),
      }),
    });
  });
  router.add('DELETE', '/__test/requests', (req, res) => {
    ctx.requestLog.clear();
    sendJson(res, 200, { ok: true });
  });

  router.add('GET', '/__test/clock', (req, res) => sendJson(res, 200, { now: ctx.clock.now(), offsetMs: ctx.clock.offsetMs }));
  router.add('POST', '/__test/clock', (req, res, { body }) => {
    const advanceMs = objectBody(body).advanceMs;
    if (!Number.isInteger(advanceMs) || advanceMs < 0 || advanceMs > MAX_TTL_MS) {
      sendError(res, 400, 'invalid_advance', 'advanceMs must be a non-negative integer');
      return;
    }
    ctx.clock.advance(advanceMs);
    sendJson(res, 200, { now: ctx.clock.now(), offsetMs: ctx.clock.offsetMs });
  });

  router.add('POST', '/__test/reset', (req, res) => {
    ctx.reset();
    sendJson(res, 200, { ok: true });
  });
}

module.exports = { registerTestControls };

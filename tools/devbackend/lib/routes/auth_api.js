'use strict';

const { cleanEmail, publicUser } = require('../accounts');
const { sendJson, sendError, bearerToken } = require('../http_io');

// Reply of every successful sign-in: the bearer token, when it stops working and who it is.
function tokenReply(user, issued) {
  return {
    accessToken: issued.accessToken,
    tokenType: 'Bearer',
    expiresAt: issued.expiresAt,
    user: publicUser(user),
  };
}

function sessionOf(user, token) {
  return { userId: user.id, email: user.email, name: user.name, expiresAt: token.expiresAt };
}

function rejectToken(res) {
  res.setHeader('WWW-Authenticate', 'Bearer error="invalid_token"');
  sendError(res, 401, 'invalid_token', 'the access token is not valid; sign in again');
}

// The signed-in user of a request, or null after answering 401.
function requireUser(ctx, req, res) {
  const resolved = ctx.accounts.resolveToken(bearerToken(req));
  if (resolved.state === 'valid') return resolved.user;
  rejectToken(res);
  return null;
}

const EMAIL_CODE_ERRORS = {
  no_code: [400, 'No code is waiting for this address; request a new one'],
  expired_code: [400, 'That code has expired; request a new one'],
  invalid_code: [400, 'That code is not correct'],
  too_many_attempts: [429, 'Too many wrong codes; request a new one'],
};

function emailCodeError(res, outcome) {
  const [status, message] = EMAIL_CODE_ERRORS[outcome.error];
  const extra = outcome.attemptsLeft === undefined ? {} : { attemptsLeft: outcome.attemptsLeft };
  sendError(res, status, outcome.error, message, extra);
}

function field(body, ...names) {
  if (body === null || typeof body !== 'object') return undefined;
  for (const name of names) {
    if (body[name] !== undefined) return body[name];
  }
  return undefined;
}

function registerAuthApi(router, ctx) {
  // No bearer: signed out. Expired: signed out. Unknown, revoked or malformed: rejected (401).
  router.add('GET', '/api/auth/session', (req, res) => {
    if (req.headers.authorization === undefined) {
      sendJson(res, 200, { session: null });
      return;
    }
    const resolved = ctx.accounts.resolveToken(bearerToken(req));
    if (resolved.state === 'valid') {
      sendJson(res, 200, { session: sessionOf(resolved.user, resolved.token) });
    } else if (resolved.state === 'expired') {
      sendJson(res, 200, { session: null });
    } else {
      rejectToken(res);
    }
  });

  router.add('POST', '/api/auth/email/start', (req, res, { body }) => {
    const email = cleanEmail(field(body, 'email'));
    if (email === null) {
      sendError(res, 400, 'invalid_email', 'Enter a valid email address');
      return;
    }
    const outcome = ctx.emailCodes.start(email);
    if (outcome.error) {
      res.setHeader('Retry-After', String(outcome.retryAfterSeconds));
      sendError(res, 429, outcome.error, `Wait ${outcome.retryAfterSeconds} seconds before requesting another code`,
        { retryAfterSeconds: outcome.retryAfterSeconds });
      return;
    }
    sendJson(res, 200, { sent: true, email, expiresAt: outcome.expiresAt, retryAfterSeconds: outcome.retryAfterSeconds });
  });

  router.add('POST', '/api/auth/email/verify', (req, res, { body }) => {
    const email = cleanEmail(field(body, 'email'));
    if (email === null) {
      sendError(res, 400, 'invalid_email', 'Enter a valid email address');
      return;
    }
    const code = field(body, 'code');
    const outcome = ctx.emailCodes.verify(email, typeof code === 'string' ? code.trim() : code);
    if (outcome.error) {
      emailCodeError(res, outcome);
      return;
    }
    const { user } = ctx.accounts.ensureUser(email, field(body, 'name'));
    sendJson(res, 200, tokenReply(user, ctx.accounts.issueToken(user.id)));
  });

  // Exchange of the browser sign-in page's authorization code; JSON or form body.
  router.add('POST', '/api/auth/token', (req, res, { body }) => {
    const grantType = field(body, 'grant_type', 'grantType');
    if (grantType !== undefined && grantType !== 'authorization_code') {
      sendError(res, 400, 'unsupported_grant_type', 'only authorization_code is supported');
      return;
    }
    const outcome = ctx.authCodes.redeem({
      code: field(body, 'code'),
      redirectUri: field(body, 'redirect_uri', 'redirectUri'),
      codeVerifier: field(body, 'code_verifier', 'codeVerifier'),
    });
    if (outcome.error) {
      sendError(res, 400, outcome.error, outcome.message);
      return;
    }
    const user = ctx.accounts.findUser(outcome.userId);
    if (!user) {
      sendError(res, 400, 'invalid_grant', 'the account no longer exists');
      return;
    }
    sendJson(res, 200, tokenReply(user, ctx.accounts.issueToken(user.id)));
  });

  router.add('POST', '/api/auth/sign-out', (req, res) => {
    const token = bearerToken(req);
    if (token !== null) ctx.accounts.revokeToken(token);
    sendJson(res, 200, { ok: true });
  });
}

module.exports = { registerAuthApi, requireUser, tokenReply };

'use strict';

const { hashSecret, sixDigitCode, constantTimeEqual, newSecret, pkceS256 } = require('./secrets');

const CODE_TTL_MS = 10 * 60 * 1000;
const RESEND_WAIT_MS = 30 * 1000;
const MAX_ATTEMPTS = 5;

// Six-digit email codes, kept in memory as hashes: one live code per address, single
// use, 10 minutes, at most 5 wrong guesses before it is burned.
class EmailCodes {
  constructor(clock, announce) {
    this.clock = clock;
    this.announce = announce;
    this.byEmail = new Map();
  }

  start(email) {
    const now = this.clock.now();
    const current = this.byEmail.get(email);
    if (current && now - current.sentAt < RESEND_WAIT_MS) {
      return { error: 'resend_too_soon', retryAfterSeconds: Math.ceil((current.sentAt + RESEND_WAIT_MS - now) / 1000) };
    }
    const code = sixDigitCode();
    const entry = { hash: hashSecret(code), sentAt: now, expiresAt: now + CODE_TTL_MS, attempts: 0 };
    this.byEmail.set(email, entry);
    this.announce(email, code);
    return { ok: true, expiresAt: entry.expiresAt, retryAfterSeconds: RESEND_WAIT_MS / 1000 };
  }

  verify(email, code) {
    const entry = this.byEmail.get(email);
    if (!entry) return { error: 'no_code' };
    if (this.clock.now() >= entry.expiresAt) {
      this.byEmail.delete(email);
      return { error: 'expired_code' };
    }
    if (typeof code === 'string' && /^\d{6}$/.test(code) && constantTimeEqual(hashSecret(code), entry.hash)) {
      this.byEmail.delete(email);
      return { ok: true };
    }
    entry.attempts += 1;
    if (entry.attempts >= MAX_ATTEMPTS) {
      this.byEmail.delete(email);
      return { error: 'too_many_attempts' };
    }
    return { error: 'invalid_code', attemptsLeft: MAX_ATTEMPTS - entry.attempts };
  }

  clear() {
    this.byEmail.clear();
  }
}

// Authorization codes that the browser sign-in page hands to a loopback redirect URI.
// Single use (the first exchange consumes the code whatever its outcome), 10 minutes,
// bound to the redirect URI and, when the start URL carried one, to a PKCE challenge.
class AuthorizationCodes {
  constructor(clock) {
    this.clock = clock;
    this.byHash = new Map();
  }

  issue({ userId, redirectUri, codeChallenge }) {
    const code = newSecret();
    this.byHash.set(hashSecret(code), {
      userId, redirectUri, codeChallenge: codeChallenge || null, expiresAt: this.clock.now() + CODE_TTL_MS,
    });
    return code;
  }

  // {userId} or {error, message}.
  redeem({ code, redirectUri, codeVerifier }) {
    if (typeof code !== 'string' || code.length === 0) {
      return { error: 'invalid_request', message: 'code is required' };
    }
    const key = hashSecret(code);
    const entry = this.byHash.get(key);
    if (!entry) return { error: 'invalid_grant', message: 'the authorization code is unknown or already used' };
    this.byHash.delete(key);
    if (this.clock.now() >= entry.expiresAt) {
      return { error: 'invalid_grant', message: 'the authorization code has expired' };
    }
    if (redirectUri !== entry.redirectUri) {
      return { error: 'invalid_grant', message: 'redirect_uri does not match the sign-in request' };
    }
    if (entry.codeChallenge !== null) {
      if (typeof codeVerifier !== 'string' || !constantTimeEqual(pkceS256(codeVerifier), entry.codeChallenge)) {
        return { error: 'invalid_grant', message: 'code_verifier does not match the sign-in request' };
      }
    }
    return { userId: entry.userId };
  }

  clear() {
    this.byHash.clear();
  }
}

module.exports = { EmailCodes, AuthorizationCodes, CODE_TTL_MS, RESEND_WAIT_MS, MAX_ATTEMPTS };

'use strict';

const crypto = require('node:crypto');

// Opaque bearer secrets: 32 random bytes, URL-safe Base64 without padding.
function newSecret() {
  return crypto.randomBytes(32).toString('base64url');
}

// Only this hash is ever kept; the secret itself leaves the process once, in the reply.
function hashSecret(secret) {
  return crypto.createHash('sha256').update(String(secret), 'utf8').digest('hex');
}

function sixDigitCode() {
  return String(crypto.randomInt(0, 1000000)).padStart(6, '0');
}

function constantTimeEqual(a, b) {
  const left = Buffer.from(String(a), 'utf8');
  const right = Buffer.from(String(b), 'utf8');
  if (left.length !== right.length) {
    crypto.timingSafeEqual(left, left);
    return false;
  }
  return crypto.timingSafeEqual(left, right);
}

function pkceS256(verifier) {
  return crypto.createHash('sha256').update(String(verifier), 'ascii').digest('base64url');
}

module.exports = { newSecret, hashSecret, sixDigitCode, constantTimeEqual, pkceS256 };

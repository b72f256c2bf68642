'use strict';

const LOOPBACK_HOSTNAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);

// The desktop's own link schemes; a sign-in may return there as a deep link.
const APP_CALLBACKS = new Set(['corvanta-desktop://auth/callback', 'corvanta-desktop-beta://auth/callback']);

function parseUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// An Origin header naming an http page on this machine (any port).
function isLoopbackOrigin(origin) {
  if (typeof origin !== 'string') return false;
  const url = parseUrl(origin);
  return url !== null && url.protocol === 'http:' && LOOPBACK_HOSTNAMES.has(url.hostname) && url.origin === origin;
}

// A Host header naming this machine; anything else is a DNS-rebinding attempt.
function isLoopbackHostHeader(host) {
  if (typeof host !== 'string' || host.length === 0) return false;
  const url = parseUrl(`http://${host}/`);
  return url !== null && LOOPBACK_HOSTNAMES.has(url.hostname) && url.host === host.toLowerCase()
    && url.username === '' && url.password === '';
}

// Where the browser sign-in may send its code: the loopback callback on any port, or the
// app's own link scheme. Anything else would make the page an open redirect.
function checkRedirectUri(text) {
  if (typeof text !== 'string' || text.length === 0) return { error: 'redirect_uri is required' };
  if (text.length > 2048) return { error: 'redirect_uri is too long' };
  if (APP_CALLBACKS.has(text)) return { uri: text };
  const url = parseUrl(text);
  if (url === null) return { error: 'redirect_uri is not a URL' };
  // Only the serialised form is accepted, so no dot segments, credentials, query or fragment.
  const plain = url.href === text && url.username === '' && url.password === '' && !/[?#]/.test(text);
  if (url.protocol !== 'http:' || !LOOPBACK_HOSTNAMES.has(url.hostname) || url.pathname !== '/auth/callback' || !plain) {
    return { error: 'redirect_uri must be http://127.0.0.1:<port>/auth/callback (or localhost) or the app link callback' };
  }
  return { uri: text };
}

module.exports = { isLoopbackOrigin, isLoopbackHostHeader, checkRedirectUri, LOOPBACK_HOSTNAMES };

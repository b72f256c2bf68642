'use strict';

const BODY_LIMIT = 64 * 1024;

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// Reads the whole body (at most 64 KiB) and decodes JSON or form bodies by Content-Type.
// Result: {text, value}; value is the parsed object, or undefined for an empty body.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let settled = false;
    const tooLarge = () => new HttpError(413, 'body_too_large', `request bodies are limited to ${BODY_LIMIT} bytes`);
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= BODY_LIMIT) {
        chunks.push(chunk);
        return;
      }
      // A moderately oversized body is drained so the client reads the 413 rather than a
      // reset; a huge one is cut off.
      if (size > 16 * BODY_LIMIT && !settled) {
        settled = true;
        reject(tooLarge());
        req.socket.destroy();
      }
    });
    req.on('error', (err) => {
      if (!settled) {
        settled = true;
        reject(err);
      }
    });
    req.on('end', () => {
      if (settled) return;
      settled = true;
      if (size > BODY_LIMIT) {
        reject(tooLarge());
        return;
      }
      const text = Buffer.concat(chunks).toString('utf8');
      if (text.length === 0) {
        resolve({ text, value: undefined });
        return;
      }
      const type = String(req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
      if (type === 'application/x-www-form-urlencoded') {
        resolve({ text, value: Object.fromEntries(new URLSearchParams(text)) });
        return;
      }
      try {
        resolve({ text, value: JSON.parse(text) });
      } catch {
        if (type === 'application/json') {
          reject(new HttpError(400, 'invalid_json', 'the request body is not valid JSON'));
        } else {
          resolve({ text, value: undefined });
        }
      }
    });
  });
}

function send(res, status, body, headers) {
  const bytes = Buffer.from(body, 'utf8');
  res.writeHead(status, { 'Cache-Control': 'no-store', ...headers, 'Content-Length': bytes.length });
  res.end(bytes);
}

function sendJson(res, status, value, headers = {}) {
  send(res, status, JSON.stringify(value), { 'Content-Type': 'application/json; charset=utf-8', ...headers });
}

function sendError(res, status, code, message, extra = {}) {
  sendJson(res, status, { error: code, message, ...extra });
}

function sendHtml(res, status, html) {
  send(res, status, html, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Security-Policy': "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'",
    'X-Frame-Options': 'DENY',
    // Not "no-referrer": under it a browser sends "Origin: null" with the
    // page's own form posts, which the origin check refuses. Nothing leaves
    // for another origin either way.
    'Referrer-Policy': 'same-origin',
  });
}

function redirect(res, location) {
  res.writeHead(303, { Location: location, 'Cache-Control': 'no-store', 'Content-Length': 0, 'Referrer-Policy': 'no-referrer' });
  res.end();
}

function bearerToken(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return null;
  const match = /^Bearer[ ]+(\S+)\s*$/i.exec(header);
  return match ? match[1] : null;
}

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  }[c]));
}

module.exports = {
  BODY_LIMIT, HttpError, readBody, send, sendJson, sendError, sendHtml, redirect, bearerToken, escapeHtml,
};

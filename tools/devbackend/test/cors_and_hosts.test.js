'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, bearer, createUser } = require('./support');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

function preflight(origin, method = 'GET') {
  return server.request('OPTIONS', '/api/auth/session', {
    headers: { Origin: origin, 'Access-Control-Request-Method': method, 'Access-Control-Request-Headers': 'authorization,content-type' },
  });
}

test('preflights from loopback pages are allowed with Authorization and Content-Type', async () => {
  for (const origin of ['http://127.0.0.1:43123', 'http://localhost:5173', 'http://[::1]:8080', 'http://localhost']) {
    const res = await preflight(origin, 'POST');
    assert.equal(res.status, 204, origin);
    assert.equal(res.headers['access-control-allow-origin'], origin);
    assert.match(res.headers['access-control-allow-headers'], /Authorization/);
    assert.match(res.headers['access-control-allow-headers'], /Content-Type/);
    assert.match(res.headers['access-control-allow-methods'], /POST/);
    assert.match(res.headers.vary, /Origin/);
  }
});

test('other origins are refused, for preflights and plain requests alike', async () => {
  const user = await createUser(server);
  for (const origin of ['https://evil.example', 'http://evil.example', 'https://127.0.0.1:5173', 'null',
    'http://127.0.0.1.evil.example', 'http://localhost:5173/']) {
    const res = await preflight(origin);
    assert.equal(res.status, 403, origin);
    assert.equal(res.headers['access-control-allow-origin'], undefined);
    const plain = await server.request('GET', '/api/workspaces', { headers: { ...bearer(user.accessToken), Origin: origin } });
    assert.equal(plain.status, 403, origin);
    assert.equal(plain.json.error, 'origin_not_allowed');
  }
});

test('plain requests from a loopback page carry the CORS answer', async () => {
  const user = await createUser(server);
  const res = await server.request('GET', '/api/workspaces', { headers: { ...bearer(user.accessToken), Origin: 'http://localhost:5173' } });
  assert.equal(res.status, 200);
  assert.equal(res.headers['access-control-allow-origin'], 'http://localhost:5173');
});

test('requests addressed to a non-loopback host name are refused', async () => {
  for (const host of ['evil.example', 'evil.example:8787', '10.0.0.1']) {
    const res = await server.request('GET', '/api/auth/session', { headers: { Host: host } });
    assert.equal(res.status, 403, host);
    assert.equal(res.json.error, 'host_not_allowed');
  }
  const ok = await server.request('GET', '/api/auth/session', { headers: { Host: `localhost:${server.port}` } });
  assert.equal(ok.status, 200);
});

test('unknown paths, wrong methods and oversized bodies get JSON errors', async () => {
  const missing = await server.request('GET', '/api/nothing');
  assert.equal(missing.status, 404);
  assert.equal(missing.json.error, 'not_found');
  const method = await server.request('DELETE', '/api/auth/session');
  assert.equal(method.status, 405);
  assert.equal(method.headers.allow, 'GET');
  const big = await server.request('POST', '/api/auth/email/start', { json: { email: 'a@example.com', pad: 'x'.repeat(70000) } });
  assert.equal(big.status, 413);
});

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, bearer, createUser } = require('./support');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

test('session verification answers by token state', async (t) => {
  const alice = await createUser(server, { email: 'alice@example.com', name: 'Alice' });
  const expired = await createUser(server, { email: 'alice@example.com' });
  await server.request('POST', '/__test/tokens/expire', { json: { accessToken: expired.accessToken } });
  const revoked = await createUser(server, { email: 'alice@example.com' });
  await server.request('POST', '/__test/tokens/revoke', { json: { accessToken: revoked.accessToken } });

  const cases = [
    { name: 'valid token', headers: bearer(alice.accessToken), status: 200, signedIn: true },
    { name: 'no Authorization header', headers: {}, status: 200, signedIn: false },
    { name: 'expired token', headers: bearer(expired.accessToken), status: 200, signedIn: false },
    { name: 'revoked token', headers: bearer(revoked.accessToken), status: 401 },
    { name: 'unknown token', headers: bearer('bm90LWEtdG9rZW4'), status: 401 },
    { name: 'not a bearer scheme', headers: { Authorization: `Basic ${alice.accessToken}` }, status: 401 },
    { name: 'empty bearer', headers: { Authorization: 'Bearer ' }, status: 401 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await server.request('GET', '/api/auth/session', { headers: c.headers });
      assert.equal(res.status, c.status, res.text);
      if (c.status === 401) {
        assert.equal(res.json.error, 'invalid_token');
        assert.match(res.headers['www-authenticate'], /^Bearer/);
      } else if (c.signedIn) {
        assert.deepEqual(res.json, {
          session: { userId: alice.user.id, email: 'alice@example.com', name: 'Alice', expiresAt: alice.expiresAt },
        });
      } else {
        assert.deepEqual(res.json, { session: null });
      }
    });
  }
});

test('a token stops verifying once its lifetime has passed', async () => {
  const user = await createUser(server, { ttlMs: 60000 });
  let res = await server.request('GET', '/api/auth/session', { headers: bearer(user.accessToken) });
  assert.equal(res.json.session.userId, user.user.id);
  await server.request('POST', '/__test/clock', { json: { advanceMs: 60000 } });
  res = await server.request('GET', '/api/auth/session', { headers: bearer(user.accessToken) });
  assert.deepEqual(res.json, { session: null });
});

test('signing out revokes the token', async () => {
  const user = await createUser(server);
  const out = await server.request('POST', '/api/auth/sign-out', { headers: bearer(user.accessToken) });
  assert.equal(out.status, 200);
  const res = await server.request('GET', '/api/auth/session', { headers: bearer(user.accessToken) });
  assert.equal(res.status, 401);
});

test('canned session answers apply to the next N requests, then the real one returns', async () => {
  const user = await createUser(server);
  const canned = [
    { rule: { status: 500, body: 'boom' }, status: 500, text: 'boom', type: /^text\/plain/ },
    { rule: { status: 200, body: '<html>not json</html>', contentType: 'text/html' }, status: 200, text: '<html>not json</html>', type: /^text\/html/ },
    { rule: { json: { session: null } }, status: 200, text: '{"session":null}', type: /^application\/json/ },
    { rule: { json: { session: { userId: '' } } }, status: 200, text: '{"session":{"userId":""}}', type: /^application\/json/ },
  ];
  for (const c of canned) {
    const added = await server.request('POST', '/__test/responses', {
      json: { path: '/api/auth/session', method: 'GET', times: 2, ...c.rule },
    });
    assert.equal(added.status, 201, added.text);
    for (let i = 0; i < 2; i += 1) {
      const res = await server.request('GET', '/api/auth/session', { headers: bearer(user.accessToken) });
      assert.equal(res.status, c.status);
      assert.equal(res.text, c.text);
      assert.match(res.headers['content-type'], c.type);
    }
    const real = await server.request('GET', '/api/auth/session', { headers: bearer(user.accessToken) });
    assert.equal(real.json.session.userId, user.user.id);
  }
});

test('a canned answer can drop the connection or arrive late', async () => {
  await server.request('POST', '/__test/responses', { json: { path: '/api/auth/session', close: true } });
  await assert.rejects(server.request('GET', '/api/auth/session'));
  await server.request('POST', '/__test/responses', { json: { path: '/api/auth/session', delayMs: 300, json: { session: null } } });
  const started = Date.now();
  const res = await server.request('GET', '/api/auth/session');
  assert.ok(Date.now() - started >= 280);
  assert.deepEqual(res.json, { session: null });
});

test('invalid canned answers are refused', async () => {
  for (const rule of [{ path: 'api/auth/session' }, { path: '/__test/users' }, { path: '/x', status: 99 },
    { path: '/x', times: 0 }, { path: '/x', body: 'a', json: {} }, { path: '/x', method: 'OPTIONS' }]) {
    const res = await server.request('POST', '/__test/responses', { json: rule });
    assert.equal(res.status, 400, JSON.stringify(rule));
  }
});

test('the request log keeps headers and bodies but never authorization values', async () => {
  const user = await createUser(server);
  await server.request('DELETE', '/__test/requests');
  await server.request('GET', '/api/auth/session', {
    headers: { ...bearer(user.accessToken), 'User-Agent': 'Corvanta Desktop terminal principal verifier' },
  });
  await server.request('POST', '/api/workspaces', { headers: bearer(user.accessToken), json: { name: 'Logged' } });
  await server.request('GET', '/api/auth/session');
  const log = await server.request('GET', '/__test/requests?path=/api/auth/session');
  assert.equal(log.json.requests.length, 2);
  const [first, second] = log.json.requests;
  assert.equal(first.method, 'GET');
  assert.equal(first.bearer, true);
  assert.equal(first.headers['user-agent'], 'Corvanta Desktop terminal principal verifier');
  assert.equal(first.headers.authorization, undefined);
  assert.equal(second.bearer, false);
  const all = await server.request('GET', '/__test/requests');
  assert.ok(!all.text.includes(user.accessToken));
  assert.deepEqual(all.json.requests.find((r) => r.path === '/api/workspaces').body, { name: 'Logged' });
  assert.ok(all.json.requests.every((r) => !r.path.startsWith('/__test/')));
});

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, bearer } = require('./support');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

async function requestCode(email) {
  const mark = server.stdout.length;
  const res = await server.request('POST', '/api/auth/email/start', { json: { email } });
  assert.equal(res.status, 200, res.text);
  return { res, code: await server.waitForCode(email.toLowerCase(), mark) };
}

function verify(email, code) {
  return server.request('POST', '/api/auth/email/verify', { json: { email, code } });
}

function otherCode(code) {
  return String((Number(code) + 1) % 1000000).padStart(6, '0');
}

test('the code is printed, not returned, and signs in a new account with a Personal workspace', async () => {
  const { res, code } = await requestCode('Bob@Example.com');
  assert.equal(res.json.sent, true);
  assert.equal(res.json.email, 'bob@example.com');
  assert.ok(!res.text.includes(code));
  assert.ok(res.json.expiresAt > Date.now() + 9 * 60 * 1000);

  const wrong = await verify('bob@example.com', otherCode(code));
  assert.equal(wrong.status, 400);
  assert.equal(wrong.json.error, 'invalid_code');
  assert.equal(wrong.json.attemptsLeft, 4);

  const ok = await verify('bob@example.com', code);
  assert.equal(ok.status, 200, ok.text);
  assert.equal(ok.json.tokenType, 'Bearer');
  assert.match(ok.json.accessToken, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(ok.json.user.email, 'bob@example.com');
  assert.equal(ok.json.user.name, 'bob');

  const session = await server.request('GET', '/api/auth/session', { headers: bearer(ok.json.accessToken) });
  assert.equal(session.json.session.userId, ok.json.user.id);
  assert.equal(session.json.session.expiresAt, ok.json.expiresAt);
  const workspaces = await server.request('GET', '/api/workspaces', { headers: bearer(ok.json.accessToken) });
  assert.deepEqual(workspaces.json.workspaces.map((w) => [w.name, w.role]), [['Personal', 'owner']]);

  const again = await verify('bob@example.com', code);
  assert.equal(again.status, 400);
  assert.equal(again.json.error, 'no_code');
});

test('signing in again reaches the same account with a new token', async () => {
  const first = await verify('carol@example.com', (await requestCode('carol@example.com')).code);
  await server.request('POST', '/__test/clock', { json: { advanceMs: 31000 } });
  const second = await verify('carol@example.com', (await requestCode('carol@example.com')).code);
  assert.equal(second.json.user.id, first.json.user.id);
  assert.notEqual(second.json.accessToken, first.json.accessToken);
  const workspaces = await server.request('GET', '/api/workspaces', { headers: bearer(second.json.accessToken) });
  assert.equal(workspaces.json.workspaces.length, 1);
});

test('a code expires after ten minutes', async () => {
  const { code } = await requestCode('dave@example.com');
  await server.request('POST', '/__test/clock', { json: { advanceMs: 10 * 60 * 1000 } });
  const res = await verify('dave@example.com', code);
  assert.equal(res.status, 400);
  assert.equal(res.json.error, 'expired_code');
});

test('five wrong guesses burn the code', async () => {
  const { code } = await requestCode('erin@example.com');
  for (let i = 0; i < 4; i += 1) {
    assert.equal((await verify('erin@example.com', otherCode(code))).json.error, 'invalid_code');
  }
  const fifth = await verify('erin@example.com', 'abcdef');
  assert.equal(fifth.status, 429);
  assert.equal(fifth.json.error, 'too_many_attempts');
  assert.equal((await verify('erin@example.com', code)).json.error, 'no_code');
});

test('a new code can be requested only after the wait time, and replaces the old one', async () => {
  const { code: firstCode } = await requestCode('frank@example.com');
  const early = await server.request('POST', '/api/auth/email/start', { json: { email: 'frank@example.com' } });
  assert.equal(early.status, 429);
  assert.equal(early.json.error, 'resend_too_soon');
  assert.ok(early.json.retryAfterSeconds > 0 && early.json.retryAfterSeconds <= 30);
  assert.equal(early.headers['retry-after'], String(early.json.retryAfterSeconds));

  await server.request('POST', '/__test/clock', { json: { advanceMs: 30000 } });
  const { code: secondCode } = await requestCode('frank@example.com');
  if (secondCode !== firstCode) {
    assert.equal((await verify('frank@example.com', firstCode)).json.error, 'invalid_code');
  }
  assert.equal((await verify('frank@example.com', secondCode)).status, 200);
});

test('malformed addresses are refused', async () => {
  for (const email of [undefined, '', 'no-at-sign', 'a@b@c', 'a b@example.com', 42]) {
    const res = await server.request('POST', '/api/auth/email/start', { json: { email } });
    assert.equal(res.status, 400, String(email));
    assert.equal(res.json.error, 'invalid_email');
  }
  const badJson = await server.request('POST', '/api/auth/email/start', {
    body: '{"email":', headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(badJson.status, 400);
  assert.equal(badJson.json.error, 'invalid_json');
});

test('the latest code is readable through the test controls', async () => {
  const { code } = await requestCode('gina@example.com');
  const res = await server.request('GET', '/__test/email-codes?email=gina@example.com');
  assert.deepEqual(res.json, { email: 'gina@example.com', code });
});

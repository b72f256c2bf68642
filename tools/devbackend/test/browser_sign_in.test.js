'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startServer, bearer } = require('./support');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

const REDIRECT = 'http://127.0.0.1:45678/auth/callback';

function pageQuery(params) {
  return `/auth/sign-in?${new URLSearchParams(params)}`;
}

// Walks the page's two forms as a browser would; returns the redirect response.
async function signInThroughPage(email, request) {
  const mark = server.stdout.length;
  const emailStep = await server.request('POST', '/auth/sign-in/email', { form: { ...request, email } });
  assert.equal(emailStep.status, 200, emailStep.text);
  assert.match(emailStep.text, /6-digit code/);
  const code = await server.waitForCode(email, mark);
  return server.request('POST', '/auth/sign-in/code', { form: { ...request, email, code } });
}

function exchange(body) {
  return server.request('POST', '/api/auth/token', { json: body });
}

test('the page signs in and redirects to the loopback callback with code and state', async () => {
  const page = await server.request('GET', pageQuery({ redirect_uri: REDIRECT, state: 'st-1' }));
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  // Under "no-referrer" a browser posts the page's forms with "Origin: null",
  // which the server refuses.
  assert.equal(page.headers['referrer-policy'], 'same-origin');
  assert.match(page.text, /<form method="post" action="\/auth\/sign-in\/email">/);
  assert.match(page.text, /name="state" value="st-1"/);

  const done = await signInThroughPage('hana@example.com', { redirect_uri: REDIRECT, state: 'st-1' });
  assert.equal(done.status, 303);
  const location = new URL(done.headers.location);
  assert.equal(`${location.origin}${location.pathname}`, REDIRECT);
  assert.equal(location.searchParams.get('state'), 'st-1');
  const code = location.searchParams.get('code');
  assert.match(code, /^[A-Za-z0-9_-]{43}$/);

  const wrongUri = await exchange({ code, redirect_uri: 'http://127.0.0.1:1/auth/callback' });
  assert.equal(wrongUri.status, 400);
  assert.equal(wrongUri.json.error, 'invalid_grant');
  // The failed attempt consumed the code.
  assert.equal((await exchange({ code, redirect_uri: REDIRECT })).json.error, 'invalid_grant');
});

test('the code is exchanged once for an access token', async () => {
  const done = await signInThroughPage('ivan@example.com', { redirect_uri: REDIRECT, state: 's' });
  const code = new URL(done.headers.location).searchParams.get('code');
  const form = await server.request('POST', '/api/auth/token', {
    form: { grant_type: 'authorization_code', code, redirect_uri: REDIRECT },
  });
  assert.equal(form.status, 200, form.text);
  assert.equal(form.json.tokenType, 'Bearer');
  assert.equal(form.json.user.email, 'ivan@example.com');
  const session = await server.request('GET', '/api/auth/session', { headers: bearer(form.json.accessToken) });
  assert.equal(session.json.session.userId, form.json.user.id);

  const replay = await exchange({ code, redirect_uri: REDIRECT });
  assert.equal(replay.status, 400);
  assert.equal(replay.json.error, 'invalid_grant');
  assert.equal((await exchange({ redirect_uri: REDIRECT })).json.error, 'invalid_request');
  assert.equal((await exchange({ code, redirect_uri: REDIRECT, grant_type: 'password' })).json.error, 'unsupported_grant_type');
});

test('authorization codes expire after ten minutes', async () => {
  const done = await signInThroughPage('jack@example.com', { redirect_uri: REDIRECT });
  const location = new URL(done.headers.location);
  assert.equal(location.searchParams.has('state'), false);
  await server.request('POST', '/__test/clock', { json: { advanceMs: 10 * 60 * 1000 } });
  const res = await exchange({ code: location.searchParams.get('code'), redirect_uri: REDIRECT });
  assert.equal(res.json.error, 'invalid_grant');
  assert.match(res.json.message, /expired/);
});

test('the app link callback receives the code as a deep link', async () => {
  const appCallback = 'corvanta-desktop://auth/callback';
  const done = await signInThroughPage('nora@example.com', { redirect_uri: appCallback, state: 'a b&c' });
  assert.equal(done.status, 303);
  const location = new URL(done.headers.location);
  assert.equal(`${location.protocol}//${location.host}${location.pathname}`, appCallback);
  assert.equal(location.searchParams.get('state'), 'a b&c');
  const res = await exchange({ code: location.searchParams.get('code'), redirect_uri: appCallback });
  assert.equal(res.status, 200, res.text);
});

test('a PKCE challenge binds the exchange to its verifier', async () => {
  const verifier = crypto.randomBytes(32).toString('base64url');
  const challenge = crypto.createHash('sha256').update(verifier).digest('base64url');
  const request = { redirect_uri: REDIRECT, state: 'p', code_challenge: challenge, code_challenge_method: 'S256' };
  const first = await signInThroughPage('kim@example.com', request);
  const wrong = await exchange({ code: new URL(first.headers.location).searchParams.get('code'), redirect_uri: REDIRECT, code_verifier: 'x'.repeat(43) });
  assert.equal(wrong.json.error, 'invalid_grant');
  await server.request('POST', '/__test/clock', { json: { advanceMs: 30000 } });
  const second = await signInThroughPage('kim@example.com', request);
  const ok = await exchange({ code: new URL(second.headers.location).searchParams.get('code'), redirect_uri: REDIRECT, code_verifier: verifier });
  assert.equal(ok.status, 200, ok.text);
});

test('only loopback callbacks and the app link scheme are accepted as redirect URIs', async () => {
  const accepted = ['http://localhost:5173/auth/callback', 'http://[::1]:9/auth/callback', 'http://127.0.0.1/auth/callback',
    'corvanta-desktop://auth/callback', 'corvanta-desktop-beta://auth/callback'];
  for (const uri of accepted) {
    const res = await server.request('GET', pageQuery({ redirect_uri: uri, state: 'a' }));
    assert.equal(res.status, 200, uri);
  }
  const refused = [undefined, '', 'https://127.0.0.1:1/auth/callback', 'http://evil.example/auth/callback',
    'http://127.0.0.1.evil.example/auth/callback', 'http://127.0.0.1:1/other', 'http://127.0.0.1:1/auth/callback/',
    'http://127.0.0.1:1/auth/callback?next=http://evil.example', 'http://127.0.0.1:1/auth/callback#x',
    'http://user@127.0.0.1:1/auth/callback', 'http://127.0.0.1:1/x/../auth/callback', '//evil.example/auth/callback',
    'javascript:alert(1)', 'corvanta-desktop://evil/callback'];
  for (const uri of refused) {
    const params = uri === undefined ? { state: 'a' } : { redirect_uri: uri, state: 'a' };
    const res = await server.request('GET', pageQuery(params));
    assert.equal(res.status, 400, String(uri));
    assert.equal(res.headers.location, undefined);
    assert.match(res.text, /not valid/);
  }
  // The later steps check the hidden fields again.
  const forged = await server.request('POST', '/auth/sign-in/code', {
    form: { redirect_uri: 'http://evil.example/auth/callback', email: 'a@example.com', code: '123456' },
  });
  assert.equal(forged.status, 400);
  assert.equal(forged.headers.location, undefined);
});

test('a wrong code shows the form again; cancelling returns an error to the callback', async () => {
  const mark = server.stdout.length;
  await server.request('POST', '/auth/sign-in/email', { form: { redirect_uri: REDIRECT, state: 'c', email: 'lena@example.com' } });
  const code = await server.waitForCode('lena@example.com', mark);
  const wrong = await server.request('POST', '/auth/sign-in/code', {
    form: { redirect_uri: REDIRECT, state: 'c', email: 'lena@example.com', code: String((Number(code) + 1) % 1000000).padStart(6, '0') },
  });
  assert.equal(wrong.status, 400);
  assert.match(wrong.text, /That code is not correct/);

  const cancel = await server.request('POST', '/auth/sign-in/cancel', { form: { redirect_uri: REDIRECT, state: 'c' } });
  assert.equal(cancel.status, 303);
  const location = new URL(cancel.headers.location);
  assert.equal(location.searchParams.get('error'), 'access_denied');
  assert.equal(location.searchParams.get('state'), 'c');
  assert.equal(location.searchParams.has('code'), false);
});

test('values from the query are escaped in the page', async () => {
  const res = await server.request('GET', pageQuery({ redirect_uri: REDIRECT, state: '"><script>x</script>' }));
  assert.equal(res.status, 200);
  assert.ok(!res.text.includes('<script>x'));
  assert.match(res.text, /value="&quot;&gt;&lt;script&gt;/);
});

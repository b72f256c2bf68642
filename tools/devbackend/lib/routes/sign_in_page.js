'use strict';

const { cleanEmail } = require('../accounts');
const { checkRedirectUri } = require('../loopback');
const { sendHtml, redirect, escapeHtml } = require('../http_io');

const STATE_LIMIT = 1024;

// The request that started the browser sign-in, carried through the forms as hidden fields
// and checked again on every step. {request} or {error}.
function readSignInRequest(source) {
  const checked = checkRedirectUri(source.redirect_uri);
  if (checked.error) return { error: checked.error };
  const state = source.state === undefined ? '' : source.state;
  if (typeof state !== 'string' || state.length > STATE_LIMIT) return { error: 'state is invalid' };
  const challenge = source.code_challenge === undefined ? '' : source.code_challenge;
  const method = source.code_challenge_method === undefined ? '' : source.code_challenge_method;
  if (typeof challenge !== 'string' || typeof method !== 'string') return { error: 'code_challenge is invalid' };
  if (challenge !== '' && !/^[A-Za-z0-9_-]{43,128}$/.test(challenge)) return { error: 'code_challenge is invalid' };
  if (challenge !== '' && method !== '' && method !== 'S256') return { error: 'only the S256 code_challenge_method is supported' };
  if (challenge === '' && method !== '') return { error: 'code_challenge_method needs a code_challenge' };
  return { request: { redirectUri: checked.uri, state, codeChallenge: challenge } };
}

function callbackLocation(request, params) {
  const url = new URL(request.redirectUri);
  for (const [name, value] of Object.entries(params)) url.searchParams.set(name, value);
  if (request.state !== '') url.searchParams.set('state', request.state);
  return url.href;
}

function hiddenFields(request) {
  const fields = { redirect_uri: request.redirectUri, state: request.state };
  if (request.codeChallenge !== '') {
    fields.code_challenge = request.codeChallenge;
    fields.code_challenge_method = 'S256';
  }
  return Object.entries(fields)
    .map(([name, value]) => `<input type="hidden" name="${name}" value="${escapeHtml(value)}">`).join('');
}

function page(title, content) {
  return '<!doctype html><html lang="en"><head><meta charset="utf-8">'
    + `<title>${escapeHtml(title)}</title>`
    + '<style>body{font:15px system-ui,sans-serif;background:#14161D;color:#fff;display:flex;justify-content:center;'
    + 'padding-top:12vh;margin:0}main{width:320px}input{display:block;width:100%;box-sizing:border-box;margin:8px 0;'
    + 'padding:8px;font:inherit}button{padding:8px 14px;font:inherit;margin-right:8px}.error{color:#ff8f8f}'
    + '.note{color:rgba(255,255,255,.6)}</style></head>'
    + `<body><main><h1>${escapeHtml(title)}</h1>${content}</main></body></html>`;
}

function notice(text, isError) {
  return text ? `<p class="${isError ? 'error' : 'note'}">${escapeHtml(text)}</p>` : '';
}

function emailForm(request, message) {
  return page('Sign in to Corvanta', notice(message, true)
    + `<form method="post" action="/auth/sign-in/email">${hiddenFields(request)}`
    + '<label for="email">Email</label><input id="email" name="email" type="email" autocomplete="email" required autofocus>'
    + '<button type="submit">Continue with email</button></form>'
    + `<form method="post" action="/auth/sign-in/cancel">${hiddenFields(request)}<button type="submit">Cancel</button></form>`);
}

function codeForm(request, email, message, isError) {
  return page('Enter your code', notice(message, isError)
    + `<form method="post" action="/auth/sign-in/code">${hiddenFields(request)}`
    + `<input type="hidden" name="email" value="${escapeHtml(email)}">`
    + '<label for="code">Enter the 6-digit code from your email</label>'
    + '<input id="code" name="code" inputmode="numeric" pattern="[0-9]{6}" maxlength="6" autocomplete="one-time-code" required autofocus>'
    + '<button type="submit">Sign in</button></form>'
    + `<form method="post" action="/auth/sign-in/cancel">${hiddenFields(request)}<button type="submit">Cancel</button></form>`);
}

function invalidRequest(res, message) {
  sendHtml(res, 400, page('This sign-in link is not valid', notice(message, true)));
}

function registerSignInPage(router, ctx) {
  router.add('GET', '/auth/sign-in', (req, res, { url }) => {
    const parsed = readSignInRequest(Object.fromEntries(url.searchParams));
    if (parsed.error) {
      invalidRequest(res, parsed.error);
      return;
    }
    sendHtml(res, 200, emailForm(parsed.request, ''));
  });

  router.add('POST', '/auth/sign-in/email', (req, res, { body }) => {
    const form = body || {};
    const parsed = readSignInRequest(form);
    if (parsed.error) {
      invalidRequest(res, parsed.error);
      return;
    }
    const email = cleanEmail(form.email);
    if (email === null) {
      sendHtml(res, 400, emailForm(parsed.request, 'Enter a valid email address'));
      return;
    }
    const outcome = ctx.emailCodes.start(email);
    const message = outcome.error
      ? `A code was sent moments ago; a new one can be requested in ${outcome.retryAfterSeconds} seconds.`
      : `We sent a code to ${email}.`;
    sendHtml(res, 200, codeForm(parsed.request, email, message, false));
  });

  router.add('POST', '/auth/sign-in/code', (req, res, { body }) => {
    const form = body || {};
    const parsed = readSignInRequest(form);
    if (parsed.error) {
      invalidRequest(res, parsed.error);
      return;
    }
    const email = cleanEmail(form.email);
    if (email === null) {
      sendHtml(res, 400, emailForm(parsed.request, 'Enter a valid email address'));
      return;
    }
    const code = typeof form.code === 'string' ? form.code.trim() : '';
    const outcome = ctx.emailCodes.verify(email, code);
    if (outcome.error === 'invalid_code') {
      sendHtml(res, 400, codeForm(parsed.request, email, 'That code is not correct.', true));
      return;
    }
    if (outcome.error) {
      sendHtml(res, 400, emailForm(parsed.request, 'That code can no longer be used; request a new one.'));
      return;
    }
    const { user } = ctx.accounts.ensureUser(email);
    const authorizationCode = ctx.authCodes.issue({
      userId: user.id, redirectUri: parsed.request.redirectUri, codeChallenge: parsed.request.codeChallenge,
    });
    redirect(res, callbackLocation(parsed.request, { code: authorizationCode }));
  });

  router.add('POST', '/auth/sign-in/cancel', (req, res, { body }) => {
    const parsed = readSignInRequest(body || {});
    if (parsed.error) {
      invalidRequest(res, parsed.error);
      return;
    }
    redirect(res, callbackLocation(parsed.request, {
      error: 'access_denied', error_description: 'Sign-in was cancelled',
    }));
  });
}

module.exports = { registerSignInPage, readSignInRequest };

'use strict';

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const { Accounts } = require('./accounts');
const { Devices } = require('./devices');
const { DeviceLinkHub } = require('./device_link');
const { Clock } = require('./clock');
const { EmailCodes, AuthorizationCodes } = require('./sign_in_codes');
const { StateStore } = require('./state_store');
const { RequestLog } = require('./request_log');
const { ResponseOverrides } = require('./response_overrides');
const { Router } = require('./router');
const { isLoopbackOrigin, isLoopbackHostHeader } = require('./loopback');
const { HttpError, readBody, send, sendError } = require('./http_io');
const { registerAuthApi } = require('./routes/auth_api');
const { registerSignInPage } = require('./routes/sign_in_page');
const { registerWorkspacesApi } = require('./routes/workspaces_api');
const { registerDevicesApi } = require('./routes/devices_api');
const { registerTestControls } = require('./routes/test_controls');
const { registerLinkControls } = require('./routes/link_controls');

const CORS_METHODS = 'GET, POST, PATCH, DELETE, OPTIONS';
const CORS_HEADERS = 'Authorization, Content-Type';

function corsHeaders(origin) {
  return {
    'Access-Control-Allow-Origin': origin,
    'Access-Control-Expose-Headers': 'Retry-After, WWW-Authenticate',
    Vary: 'Origin',
  };
}

// The backend as one object: state, routes and the HTTP server. `log` receives the lines
// the server prints (sign-in codes, errors); tests read them from standard output.
// `tls` ({cert, key, host}) serves HTTPS and also answers requests addressed to `host`;
// `eventLogPath` receives every event frame a desktop sends, one JSON line each, before
// it is acknowledged (so a restart keeps the record of what was stored).
function createBackend({
  statePath, testControls = false, log = console, tls = null, eventLogPath = null,
}) {
  const store = new StateStore(statePath);
  store.load();
  const clock = new Clock();
  const lastCodes = new Map();
  const ctx = {
    store,
    clock,
    log,
    testControls,
    lastCodes,
    accounts: new Accounts(store, clock),
    emailCodes: new EmailCodes(clock, (email, code) => {
      log.info(`[devbackend] sign-in code for ${email}: ${code}`);
      // Readable through the test controls only; otherwise codes exist only as hashes.
      if (testControls) lastCodes.set(email, code);
    }),
    authCodes: new AuthorizationCodes(clock),
    requestLog: new RequestLog(),
    overrides: new ResponseOverrides(),
  };
  ctx.devices = new Devices(store, clock);
  ctx.link = new DeviceLinkHub({
    accounts: ctx.accounts, devices: ctx.devices, overrides: ctx.overrides, requestLog: ctx.requestLog, log, eventLogPath,
  });
  const hostAllowed = (hostHeader) => isLoopbackHostHeader(hostHeader) || (tls !== null && tlsHostMatches(hostHeader, tls.host));
  ctx.reset = () => {
    ctx.link.reset();
    store.reset();
    ctx.emailCodes.clear();
    ctx.authCodes.clear();
    ctx.overrides.clear();
    ctx.requestLog.clear();
    lastCodes.clear();
    clock.reset();
  };

  const router = new Router();
  registerAuthApi(router, ctx);
  registerSignInPage(router, ctx);
  registerWorkspacesApi(router, ctx);
  registerDevicesApi(router, ctx);
  if (testControls) {
    registerTestControls(router, ctx);
    registerLinkControls(router, ctx);
  }

  async function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (!hostAllowed(req.headers.host)) {
      sendError(res, 403, 'host_not_allowed', 'this server only answers requests addressed to a loopback host');
      return;
    }
    const origin = req.headers.origin;
    if (origin !== undefined && !isLoopbackOrigin(origin)) {
      sendError(res, 403, 'origin_not_allowed', 'only pages served from this machine over http may call this server');
      return;
    }
    if (origin !== undefined) {
      for (const [name, value] of Object.entries(corsHeaders(origin))) res.setHeader(name, value);
    }
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': CORS_METHODS,
        'Access-Control-Allow-Headers': CORS_HEADERS,
        'Access-Control-Max-Age': '600',
        Allow: CORS_METHODS,
        'Content-Length': 0,
      });
      res.end();
      return;
    }

    let body;
    try {
      body = await readBody(req);
    } catch (err) {
      if (!url.pathname.startsWith('/__test/')) ctx.requestLog.record(req, url, undefined, clock.now());
      throw err;
    }
    if (!url.pathname.startsWith('/__test/')) {
      ctx.requestLog.record(req, url, body.value !== undefined ? body.value : (body.text || undefined), clock.now());
      const override = ctx.overrides.take(req.method, url.pathname);
      if (override) {
        await answerWithOverride(req, res, override);
        return;
      }
    }

    const found = router.match(req.method, url.pathname);
    if (found === null) {
      sendError(res, 404, 'not_found', `no route for ${req.method} ${url.pathname}`);
      return;
    }
    if (found.allowed) {
      res.setHeader('Allow', found.allowed.join(', '));
      sendError(res, 405, 'method_not_allowed', `${req.method} is not allowed on ${url.pathname}`);
      return;
    }
    await found.handler(req, res, { url, params: found.params, body: body.value });
  }

  const onRequest = (req, res) => {
    handle(req, res).catch((err) => {
      if (err instanceof HttpError) {
        if (res.headersSent) {
          res.destroy();
          return;
        }
        sendError(res, err.status, err.code, err.message);
        return;
      }
      log.error(`[devbackend] ${req.method} ${req.url} failed: ${err && err.stack ? err.stack : err}`);
      if (!res.headersSent) sendError(res, 500, 'internal_error', 'the development backend failed; see its output');
      else res.destroy();
    });
  };
  const server = tls === null ? http.createServer(onRequest)
    : https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, onRequest);

  server.on('upgrade', (req, socket, head) => {
    socket.on('error', () => {});
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    if (!hostAllowed(req.headers.host) || (origin !== undefined && !isLoopbackOrigin(origin))) {
      socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (url.pathname !== '/api/devices/ws') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    ctx.link.handleUpgrade(req, socket, head, url, clock.now());
  });

  return {
    ctx,
    server,
    listen(port, host) {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => {
          server.off('error', reject);
          resolve(server.address());
        });
      });
    },
    // Links are closed with the restart code first, so desktops reconnect at once.
    async close() {
      await ctx.link.shutdown();
      await new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      });
    },
  };
}

// "name" or "name:port", compared without letter case.
function tlsHostMatches(hostHeader, name) {
  if (typeof hostHeader !== 'string') return false;
  const host = hostHeader.toLowerCase().replace(/:\d+$/, '');
  return host === name;
}

function answerWithOverride(req, res, override) {
  return new Promise((resolve) => {
    const finish = () => {
      if (override.close) {
        req.socket.destroy();
      } else if (!res.destroyed) {
        send(res, override.status, override.body, { 'Content-Type': override.contentType });
      }
      resolve();
    };
    if (override.delayMs > 0) setTimeout(finish, override.delayMs).unref();
    else finish();
  });
}

module.exports = { createBackend };

'use strict';

const crypto = require('node:crypto');
const { sendJson, sendError } = require('../http_io');
const { publicDevice } = require('../devices');

const MAX_WAIT_MS = 60000;

function objectBody(body) {
  return body !== null && typeof body === 'object' && !Array.isArray(body) ? body : {};
}

const CONFIG_CHECKS = {
  sendWelcome: (v) => typeof v === 'boolean',
  autoAck: (v) => typeof v === 'boolean',
  heartbeatSeconds: (v) => Number.isInteger(v),
  staleAfterSeconds: (v) => Number.isInteger(v) && v >= 0,
  welcomeUserId: (v) => v === null || typeof v === 'string',
  dropRate: (v) => typeof v === 'number' && v >= 0 && v <= 1,
};

// Test controls for the Device Link, under /__test/link/.
function registerLinkControls(router, ctx) {
  const liveSession = (res, deviceId) => {
    const session = typeof deviceId === 'string' ? ctx.link.liveSession(deviceId) : null;
    if (!session) sendError(res, 409, 'not_connected', 'that device has no live link');
    return session;
  };

  router.add('GET', '/__test/link/devices', (req, res) => {
    sendJson(res, 200, {
      devices: Object.values(ctx.devices.all).map((device) => {
        const session = ctx.link.liveSession(device.id);
        return {
          ...publicDevice(device),
          userId: device.userId,
          connected: session !== null,
          welcomed: session !== null && session.welcomed,
          hello: session ? session.hello : null,
        };
      }),
    });
  });

  router.add('GET', '/__test/link/connections', (req, res, { url }) => {
    const deviceId = url.searchParams.get('deviceId');
    sendJson(res, 200, { connections: ctx.link.connections.filter((c) => deviceId === null || c.deviceId === deviceId) });
  });

  router.add('GET', '/__test/link/frames', (req, res, { url }) => {
    const q = url.searchParams;
    sendJson(res, 200, {
      frames: ctx.link.listFrames({
        deviceId: q.get('deviceId') || undefined,
        direction: q.get('direction') || undefined,
        type: q.get('type') || undefined,
        since: q.get('since') === null ? undefined : Number(q.get('since')),
      }),
    });
  });

  router.add('GET', '/__test/link/config', (req, res) => sendJson(res, 200, { config: ctx.link.config }));
  router.add('GET', '/__test/link/drops', (req, res) => sendJson(res, 200, { drops: ctx.link.drops }));
  router.add('POST', '/__test/link/config', (req, res, { body }) => {
    const input = objectBody(body);
    for (const [key, value] of Object.entries(input)) {
      if (!CONFIG_CHECKS[key] || !CONFIG_CHECKS[key](value)) {
        sendError(res, 400, 'invalid_config', `${key} is not a valid setting`);
        return;
      }
    }
    Object.assign(ctx.link.config, input);
    sendJson(res, 200, { config: ctx.link.config });
  });

  // Sends an invoke; with waitMs, answers with the desktop's result (null on time-out).
  router.add('POST', '/__test/link/invoke', async (req, res, { body }) => {
    const input = objectBody(body);
    const session = liveSession(res, input.deviceId);
    if (!session) return;
    if (typeof input.method !== 'string') {
      sendError(res, 400, 'invalid_invoke', 'method must be a string');
      return;
    }
    const waitMs = input.waitMs === undefined ? 0 : input.waitMs;
    if (!Number.isInteger(waitMs) || waitMs < 0 || waitMs > MAX_WAIT_MS) {
      sendError(res, 400, 'invalid_invoke', `waitMs must be 0..${MAX_WAIT_MS}`);
      return;
    }
    const frame = {
      type: 'invoke',
      id: typeof input.id === 'string' ? input.id : crypto.randomUUID(),
      actor: input.actor !== undefined ? input.actor : {
        userId: session.userId, origin: 'web', jamId: 'test-workspace', surfaceLabel: 'Test controls',
      },
      auth: input.auth !== undefined ? input.auth : { v: 1, kind: 'session' },
      method: input.method,
      params: input.params !== undefined ? input.params : {},
      deadlineAt: input.deadlineAt !== undefined ? input.deadlineAt : Date.now() + 60000,
    };
    const repeat = input.repeat === undefined ? 1 : input.repeat;
    if (!Number.isInteger(repeat) || repeat < 1 || repeat > 10) {
      sendError(res, 400, 'invalid_invoke', 'repeat must be 1..10');
      return;
    }
    const waiting = waitMs > 0 ? ctx.link.waitForResult(frame.id, waitMs) : null;
    // A repeated delivery is the same frame, as a backend that retries would send it.
    for (let i = 0; i < repeat; i += 1) ctx.link.send(session, frame);
    sendJson(res, 200, { invoke: frame, result: waiting ? await waiting : null });
  });

  // Sends any frame (a JSON value) or raw text, e.g. a second welcome or an unknown type.
  router.add('POST', '/__test/link/send', (req, res, { body }) => {
    const input = objectBody(body);
    const session = liveSession(res, input.deviceId);
    if (!session) return;
    // `filler`: a text message of that many bytes, larger than a request body may be.
    if (input.filler !== undefined) {
      if (!Number.isInteger(input.filler) || input.filler < 1 || input.filler > 16 * 1024 * 1024) {
        sendError(res, 400, 'invalid_frame', 'filler must be 1..16777216');
        return;
      }
      ctx.link.send(session, 'x'.repeat(input.filler));
      sendJson(res, 200, { ok: true });
      return;
    }
    // `deepInvoke`: an invoke whose params nest that many arrays deep.
    if (input.deepInvoke !== undefined) {
      if (!Number.isInteger(input.deepInvoke) || input.deepInvoke < 1 || input.deepInvoke > 1000000) {
        sendError(res, 400, 'invalid_frame', 'deepInvoke must be 1..1000000');
        return;
      }
      const head = JSON.stringify({
        type: 'invoke', id: crypto.randomUUID(),
        actor: { userId: session.userId, origin: 'web', jamId: 'test-workspace', surfaceLabel: 'Test controls' },
        auth: { v: 1, kind: 'session' }, method: 'ping', deadlineAt: Date.now() + 60000,
      }).slice(0, -1);
      ctx.link.send(session, `${head},"params":${'['.repeat(input.deepInvoke)}${']'.repeat(input.deepInvoke)}}`);
      sendJson(res, 200, { ok: true });
      return;
    }
    if (input.text !== undefined && typeof input.text !== 'string') {
      sendError(res, 400, 'invalid_frame', 'text must be a string');
      return;
    }
    if ((input.text === undefined) === (input.frame === undefined)) {
      sendError(res, 400, 'invalid_frame', 'give frame or text');
      return;
    }
    ctx.link.send(session, input.text !== undefined ? input.text : input.frame);
    sendJson(res, 200, { ok: true });
  });

  // A backend that stops reading: the connection's socket is no longer read
  // (so the desktop's writes stall once the buffers fill) while `count`
  // invokes of an unknown method named by `methodBytes` bytes go out.
  router.add('POST', '/__test/link/flood', (req, res, { body }) => {
    const input = objectBody(body);
    const session = liveSession(res, input.deviceId);
    if (!session) return;
    const { count, methodBytes } = input;
    if (!Number.isInteger(count) || count < 1 || count > 5000
        || !Number.isInteger(methodBytes) || methodBytes < 1 || methodBytes > 1024 * 1024 - 1024) {
      sendError(res, 400, 'invalid_flood', 'count must be 1..5000 and methodBytes 1..1047552');
      return;
    }
    session.ws._socket.pause();
    const method = 'm'.repeat(methodBytes);
    for (let i = 0; i < count && session.ws.readyState === session.ws.OPEN; i += 1) {
      // Not logged: the frame log would hold every copy.
      session.ws.send(JSON.stringify({
        type: 'invoke', id: crypto.randomUUID(),
        actor: { userId: session.userId, origin: 'web', jamId: 'test-workspace', surfaceLabel: 'Test controls' },
        auth: { v: 1, kind: 'session' }, method, params: {}, deadlineAt: Date.now() + 60000,
      }));
    }
    sendJson(res, 200, { ok: true });
  });

  router.add('POST', '/__test/link/welcome', (req, res, { body }) => {
    const session = liveSession(res, objectBody(body).deviceId);
    if (!session) return;
    ctx.link.sendWelcome(session);
    sendJson(res, 200, { ok: true });
  });

  router.add('POST', '/__test/link/close', (req, res, { body }) => {
    const input = objectBody(body);
    const session = liveSession(res, input.deviceId);
    if (!session) return;
    const code = input.code === undefined ? 1000 : input.code;
    const valid = Number.isInteger(code) && (code === 1000 || (code >= 3000 && code <= 4999));
    if (!valid || (input.reason !== undefined && (typeof input.reason !== 'string' || Buffer.byteLength(input.reason) > 123))) {
      sendError(res, 400, 'invalid_close', 'code must be 1000 or 3000..4999 and reason at most 123 bytes');
      return;
    }
    ctx.link.closeSession(session, code, input.reason || '');
    sendJson(res, 200, { ok: true });
  });

  router.add('POST', '/__test/link/revoke', (req, res, { body }) => {
    const input = objectBody(body);
    const device = typeof input.deviceId === 'string' ? ctx.devices.findById(input.deviceId) : null;
    if (!device) {
      sendError(res, 404, 'not_found', 'device not found');
      return;
    }
    if (input.via !== undefined && input.via !== 'frame' && input.via !== 'close') {
      sendError(res, 400, 'invalid_revoke', 'via must be "frame" or "close"');
      return;
    }
    const told = ctx.link.revoke(device, {
      reason: typeof input.reason === 'string' ? input.reason : undefined, via: input.via,
    });
    sendJson(res, 200, { ok: true, wasConnected: told });
  });
}

module.exports = { registerLinkControls };

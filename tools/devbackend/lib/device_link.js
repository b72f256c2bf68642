'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const { WebSocketServer } = require('ws');
const { bearerToken } = require('./http_io');

const FRAME_LOG_LIMIT = 5000;
const CONNECTION_LOG_LIMIT = 500;
const HELLO_TIMEOUT_MS = 20000;

// Close codes the desktop understands.
const CLOSE = {
  superseded: 4001,
  stale: 4002,
  revoked: 4003,
  protocolError: 4004,
  restarting: 4005,
};

// `dropRate` (0..1): the chance that an event frame makes the server drop the
// connection, at a random point: before acknowledging it, right after, or halfway
// through writing the acknowledgement.
function defaultConfig() {
  return {
    sendWelcome: true, heartbeatSeconds: 25, staleAfterSeconds: 75, welcomeUserId: null, autoAck: true, dropRate: 0,
  };
}

const isString = (v) => typeof v === 'string';
const isNonEmptyString = (v) => typeof v === 'string' && v.length > 0;
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isTime = (v) => Number.isInteger(v) && v >= 0;
const has = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

const isBool = (v) => typeof v === 'boolean';
const isNullableString = (v) => v === null || isString(v);

// The members of an object must be exactly `keys`, in that order.
function keysProblem(value, keys, what) {
  if (!isObject(value)) return `${what} must be an object`;
  const actual = Object.keys(value);
  if (actual.length !== keys.length || actual.some((k, i) => k !== keys[i])) {
    return `${what} must have the members ${keys.join(', ')} in that order, not ${actual.join(', ')}`;
  }
  return null;
}

function deviceProblem(device) {
  const keys = keysProblem(device, ['name', 'platform', 'arch', 'appLine', 'appVersion', 'channel'], 'hello.device');
  if (keys) return keys;
  if (!isNonEmptyString(device.name)) return 'hello.device.name must be a string';
  if (!['windows', 'macos', 'linux'].includes(device.platform)) return 'hello.device.platform is invalid';
  if (!isNullableString(device.arch)) return 'hello.device.arch must be a string or null';
  if (!['beta', 'stable'].includes(device.appLine)) return 'hello.device.appLine is invalid';
  if (!isNonEmptyString(device.appVersion)) return 'hello.device.appVersion must be a string';
  return isNullableString(device.channel) ? null : 'hello.device.channel must be a string or null';
}

function capabilitiesProblem(capabilities, what) {
  const keys = keysProblem(capabilities, ['terminals', 'remoteControl', 'providers', 'grants'], what);
  if (keys) return keys;
  if (!isBool(capabilities.terminals) || !isBool(capabilities.remoteControl)) return `${what} flags must be booleans`;
  if (!Array.isArray(capabilities.providers)) return `${what}.providers must be an array`;
  for (const entry of capabilities.providers) {
    const problem = keysProblem(entry, ['provider', 'installed', 'eventBridgeReady', 'transcriptSupported'], `${what}.providers[]`);
    if (problem) return problem;
    if (!isNonEmptyString(entry.provider) || !isBool(entry.installed) || !isBool(entry.eventBridgeReady)
      || !isBool(entry.transcriptSupported)) return `${what}.providers[] has a member of the wrong type`;
  }
  return null;
}

// Why a frame from the desktop is malformed, or null when it is well formed: every member,
// its type and its place.
function frameProblem(frame) {
  if (!isObject(frame)) return 'a frame must be a JSON object';
  if (Object.keys(frame)[0] !== 'type') return 'type must be the first member';
  switch (frame.type) {
    case 'hello':
      return keysProblem(frame, ['type', 'protocol', 'installationId', 'device', 'capabilities', 'publicKey'], 'hello')
        || (frame.protocol !== 1 ? 'hello.protocol must be 1' : null)
        || (!isNonEmptyString(frame.installationId) ? 'hello.installationId must be a string' : null)
        || deviceProblem(frame.device)
        || capabilitiesProblem(frame.capabilities, 'hello.capabilities')
        || (!isNullableString(frame.publicKey) ? 'hello.publicKey must be a string or null' : null);
    case 'event': {
      const keys = keysProblem(frame, ['type', 'id', 'jamId', 'terminalId', 'kind', 'payload', 'at'], 'event');
      if (keys) return keys;
      for (const key of ['id', 'jamId', 'terminalId', 'kind']) {
        if (!isNonEmptyString(frame[key])) return `event.${key} must be a non-empty string`;
      }
      if (!['terminal.upserted', 'terminal.archived', 'provider.event', 'pelloran.message'].includes(frame.kind)) {
        return `event.kind ${JSON.stringify(frame.kind)} is unknown`;
      }
      if (!isObject(frame.payload)) return 'event.payload must be an object';
      return isTime(frame.at) ? null : 'event.at must be a time in milliseconds';
    }
    case 'capabilities':
      return keysProblem(frame, ['type', 'capabilities'], 'capabilities')
        || capabilitiesProblem(frame.capabilities, 'capabilities.capabilities');
    case 'result': {
      if (!isNonEmptyString(frame.id)) return 'result.id must be a string';
      if (frame.ok === true) return keysProblem(frame, ['type', 'id', 'ok', 'result'], 'result');
      if (frame.ok !== false) return 'result.ok must be a boolean';
      const keys = keysProblem(frame, ['type', 'id', 'ok', 'error'], 'result');
      if (keys) return keys;
      return keysProblem(frame.error, ['code', 'message', 'retryable'], 'result.error')
        || (isString(frame.error.code) && isString(frame.error.message) && isBool(frame.error.retryable)
          ? null : 'result.error must be {code, message, retryable}');
    }
    case 'heartbeat':
      return keysProblem(frame, ['type', 'at'], 'heartbeat') || (isTime(frame.at) ? null : 'heartbeat.at must be a time in milliseconds');
    case 'confirm.pending':
      return keysProblem(frame, ['type', 'id', 'requestId'], 'confirm.pending')
        || (isNonEmptyString(frame.id) && isNonEmptyString(frame.requestId) ? null : 'confirm.pending needs id and requestId');
    case 'confirm.resolved':
      return keysProblem(frame, ['type', 'id', 'requestId', 'decision'], 'confirm.resolved')
        || (!isNonEmptyString(frame.id) || !isNonEmptyString(frame.requestId) ? 'confirm.resolved needs id and requestId' : null)
        || (['approved', 'declined', 'timeout'].includes(frame.decision) ? null : 'confirm.resolved.decision is invalid');
    default:
      return `unknown frame type ${JSON.stringify(frame.type)}`;
  }
}

function refuseHandshake(socket, status, body = '') {
  const bytes = Buffer.from(body, 'utf8');
  socket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Status'}\r\n`
    + `Content-Type: text/plain; charset=utf-8\r\nContent-Length: ${bytes.length}\r\nConnection: close\r\n\r\n${body}`);
}

// The Device Link WebSocket: one live connection per device, the hello/welcome exchange,
// heartbeat staleness, event acknowledgement, and what the test controls need to drive a
// desktop (invokes, revocation, closes) and to read what it sent.
class DeviceLinkHub {
  constructor({ accounts, devices, overrides, requestLog, log, eventLogPath = null }) {
    this.eventLogPath = eventLogPath;
    this.drops = { beforeAck: 0, afterAck: 0, midFrame: 0 };
    this.accounts = accounts;
    this.devices = devices;
    this.overrides = overrides;
    this.requestLog = requestLog;
    this.log = log;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 4 * 1024 * 1024 });
    this.live = new Map();
    this.frames = [];
    this.connections = [];
    this.resultWaiters = new Map();
    this.nextSeq = 1;
    this.config = defaultConfig();
  }

  handleUpgrade(req, socket, head, url, now) {
    this.requestLog.record(req, url, undefined, now);
    const override = this.overrides.take('GET', url.pathname);
    if (override) {
      const answer = () => {
        if (override.close) socket.destroy();
        else if (!socket.destroyed) refuseHandshake(socket, override.status, override.body);
      };
      // Until then the upgrade hangs unanswered, as behind a stuck proxy.
      if (override.delayMs > 0) setTimeout(answer, override.delayMs).unref();
      else answer();
      return;
    }
    const resolved = this.accounts.resolveToken(bearerToken(req));
    if (resolved.state !== 'valid') {
      refuseHandshake(socket, 401, 'the access token is not valid');
      return;
    }
    const deviceId = url.searchParams.get('deviceId') || '';
    const device = this.devices.find(resolved.user.id, deviceId);
    if (!device) {
      refuseHandshake(socket, 404, 'unknown device');
      return;
    }
    if (device.revokedAt) {
      refuseHandshake(socket, 403, 'this device was revoked');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.attach(ws, device, resolved.user.id));
  }

  attach(ws, device, userId) {
    const previous = this.live.get(device.id);
    if (previous) this.closeSession(previous, CLOSE.superseded, 'superseded');
    const session = {
      id: crypto.randomUUID(),
      ws,
      deviceId: device.id,
      userId,
      hello: null,
      welcomed: false,
      staleTimer: null,
      record: {
        connectionId: null, deviceId: device.id, openedAt: Date.now(), welcomedAt: null, closedAt: null,
        closeCode: null, closeReason: null, closedBy: null,
      },
    };
    session.record.connectionId = session.id;
    this.connections.push(session.record);
    if (this.connections.length > CONNECTION_LOG_LIMIT) this.connections.shift();
    this.live.set(device.id, session);
    session.helloTimer = setTimeout(() => this.protocolError(session, 'no hello within 20 seconds'), HELLO_TIMEOUT_MS);
    session.helloTimer.unref();

    ws.on('message', (data, isBinary) => this.onMessage(session, data, isBinary));
    ws.on('error', () => {});
    ws.on('close', (code, reason) => {
      clearTimeout(session.helloTimer);
      clearTimeout(session.staleTimer);
      if (session.record.closedAt === null) {
        Object.assign(session.record, {
          closedAt: Date.now(), closeCode: code, closeReason: reason.toString('utf8'), closedBy: 'client',
        });
      }
      if (this.live.get(session.deviceId) === session) this.live.delete(session.deviceId);
    });
  }

  logFrame(session, direction, frame, text) {
    this.frames.push({
      seq: this.nextSeq, at: Date.now(), direction, deviceId: session.deviceId, connectionId: session.id,
      type: frame && typeof frame.type === 'string' ? frame.type : null,
      frame: frame === undefined ? null : frame,
      ...(text === undefined ? {} : { text }),
    });
    this.nextSeq += 1;
    if (this.frames.length > FRAME_LOG_LIMIT) this.frames.splice(0, this.frames.length - FRAME_LOG_LIMIT);
  }

  send(session, frame) {
    const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
    this.logFrame(session, 'out', typeof frame === 'string' ? undefined : frame, typeof frame === 'string' ? frame : undefined);
    session.ws.send(text);
  }

  closeSession(session, code, reason) {
    if (session.record.closedAt === null) {
      Object.assign(session.record, { closedAt: Date.now(), closeCode: code, closeReason: reason, closedBy: 'server' });
    }
    if (this.live.get(session.deviceId) === session) this.live.delete(session.deviceId);
    clearTimeout(session.helloTimer);
    clearTimeout(session.staleTimer);
    session.ws.close(code, reason);
    // A peer that never answers the close loses the socket anyway.
    setTimeout(() => session.ws.terminate(), 2000).unref();
  }

  protocolError(session, why) {
    this.log.info(`[devbackend] device ${session.deviceId}: ${why}; closing with protocol_error`);
    this.closeSession(session, CLOSE.protocolError, 'protocol_error');
  }

  armStaleTimer(session) {
    clearTimeout(session.staleTimer);
    // Timers cannot wait longer than about 24.8 days (a longer one fires at
    // once); a link that may stay silent that long is never stale here.
    if (this.config.staleAfterSeconds === 0 || this.config.staleAfterSeconds * 1000 > 2147483647) return;
    session.staleTimer = setTimeout(() => this.closeSession(session, CLOSE.stale, 'stale'), this.config.staleAfterSeconds * 1000);
    session.staleTimer.unref();
  }

  onMessage(session, data, isBinary) {
    if (session.record.closedAt !== null) return;
    if (isBinary) {
      this.logFrame(session, 'in', undefined, `<${data.length} binary bytes>`);
      this.protocolError(session, 'binary message');
      return;
    }
    const text = data.toString('utf8');
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      this.logFrame(session, 'in', undefined, text);
      this.protocolError(session, 'a message that is not JSON');
      return;
    }
    this.logFrame(session, 'in', frame);
    const problem = frameProblem(frame);
    if (problem) {
      this.protocolError(session, problem);
      return;
    }
    if (session.welcomed) this.armStaleTimer(session);
    if (frame.type === 'hello') {
      this.onHello(session, frame);
      return;
    }
    if (!session.welcomed) {
      this.protocolError(session, `${frame.type} before welcome`);
      return;
    }
    if (frame.type === 'event') {
      this.storeEvent(session, frame);
      if (this.maybeDrop(session, frame)) return;
      if (this.config.autoAck) this.send(session, { type: 'event.ack', id: frame.id });
    }
    if (frame.type === 'result') {
      const waiters = this.resultWaiters.get(frame.id) || [];
      this.resultWaiters.delete(frame.id);
      for (const resolve of waiters) resolve(frame);
    }
  }

  // Stored before it is acknowledged, so an acknowledged event is never lost.
  storeEvent(session, frame) {
    if (this.eventLogPath === null) return;
    fs.appendFileSync(this.eventLogPath, `${JSON.stringify({
      at: Date.now(), deviceId: session.deviceId, connectionId: session.id, frame,
    })}\n`, { mode: 0o600 });
  }

  // Fault injection: true when the connection was dropped instead of acknowledged.
  maybeDrop(session, frame) {
    if (!(this.config.dropRate > 0) || Math.random() >= this.config.dropRate) return false;
    const point = Math.floor(Math.random() * 3);
    const socket = session.ws._socket;
    Object.assign(session.record, { closedAt: Date.now(), closeCode: 1006, closeReason: 'dropped', closedBy: 'server' });
    if (this.live.get(session.deviceId) === session) this.live.delete(session.deviceId);
    if (point === 0) {
      this.drops.beforeAck += 1;
    } else if (point === 1) {
      this.drops.afterAck += 1;
      this.send(session, { type: 'event.ack', id: frame.id });
    } else {
      // Half of a text frame carrying the acknowledgement, then nothing.
      this.drops.midFrame += 1;
      const payload = Buffer.from(JSON.stringify({ type: 'event.ack', id: frame.id }));
      const header = Buffer.from([0x81, payload.length]);
      socket.write(Buffer.concat([header, payload.subarray(0, payload.length >> 1)]));
    }
    setImmediate(() => socket.destroy());
    return true;
  }

  onHello(session, frame) {
    if (session.hello !== null) {
      this.protocolError(session, 'a second hello');
      return;
    }
    const device = this.devices.findById(session.deviceId);
    if (!device || frame.installationId !== device.installationId) {
      this.protocolError(session, 'hello names another installation');
      return;
    }
    session.hello = frame;
    clearTimeout(session.helloTimer);
    if (!this.config.sendWelcome) return;
    this.sendWelcome(session);
  }

  sendWelcome(session) {
    this.send(session, {
      type: 'welcome',
      userId: this.config.welcomeUserId === null ? session.userId : this.config.welcomeUserId,
      serverTime: Date.now(),
      deviceId: session.deviceId,
      heartbeatSeconds: this.config.heartbeatSeconds,
      staleAfterSeconds: this.config.staleAfterSeconds,
    });
    session.welcomed = true;
    session.record.welcomedAt = Date.now();
    this.armStaleTimer(session);
  }

  // --- used by the devices API and the test controls ---

  isOnline(deviceId) {
    const session = this.live.get(deviceId);
    return Boolean(session && session.welcomed);
  }

  liveSession(deviceId) {
    return this.live.get(deviceId) || null;
  }

  // Revocation from the web: the device is marked and a live link told so, by a "revoked"
  // frame (default) or by closing with the revocation code.
  revoke(device, { reason = 'signed out from the web', via = 'frame' } = {}) {
    this.devices.revoke(device);
    const session = this.live.get(device.id);
    if (!session) return false;
    if (via === 'close') {
      this.closeSession(session, CLOSE.revoked, 'revoked');
    } else {
      this.send(session, { type: 'revoked', reason });
      this.closeSession(session, 1000, 'revoked');
    }
    return true;
  }

  waitForResult(id, waitMs) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        const list = this.resultWaiters.get(id) || [];
        this.resultWaiters.set(id, list.filter((r) => r !== finish));
        resolve(null);
      }, waitMs);
      const finish = (frame) => {
        clearTimeout(timer);
        resolve(frame);
      };
      this.resultWaiters.set(id, [...(this.resultWaiters.get(id) || []), finish]);
    });
  }

  listFrames({ deviceId, direction, type, since } = {}) {
    return this.frames.filter((f) => (deviceId === undefined || f.deviceId === deviceId)
      && (direction === undefined || f.direction === direction)
      && (type === undefined || f.type === type)
      && (since === undefined || f.seq > since));
  }

  closeAll(code, reason) {
    for (const session of [...this.live.values()]) this.closeSession(session, code, reason);
  }

  // Tells every desktop that the backend is restarting, then gives them a moment to read it.
  shutdown() {
    const sessions = [...this.live.values()];
    this.closeAll(CLOSE.restarting, 'restarting');
    return new Promise((resolve) => {
      if (sessions.length === 0) {
        resolve();
        return;
      }
      let left = sessions.length;
      const done = () => {
        left -= 1;
        if (left === 0) resolve();
      };
      for (const session of sessions) {
        if (session.ws.readyState === session.ws.CLOSED) done();
        else session.ws.once('close', done);
      }
      setTimeout(resolve, 1500).unref();
    });
  }

  reset() {
    this.closeAll(1000, 'reset');
    this.frames = [];
    this.connections = [];
    this.config = defaultConfig();
    for (const waiters of this.resultWaiters.values()) for (const resolve of waiters) resolve(null);
    this.resultWaiters.clear();
  }
}

module.exports = { DeviceLinkHub, CLOSE, frameProblem, defaultConfig };

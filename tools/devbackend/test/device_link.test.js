'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { startServer, bearer, createUser, waitUntil } = require('./support');

let server;
before(async () => { server = await startServer(); });
after(async () => { await server.stop(); });

function descriptor(installationId, extra = {}) {
  return {
    installationId, kind: 'desktop', name: 'Studio (Corvanta)', platform: 'linux', arch: 'x86_64',
    appLine: 'beta', appVersion: '0.1.0', channel: null, ...extra,
  };
}

async function registered(installationId = `inst-${Math.random()}`) {
  const user = await createUser(server);
  const res = await server.request('POST', '/api/devices', { headers: bearer(user.accessToken), json: descriptor(installationId) });
  assert.equal(res.status, 201, res.text);
  return { user, token: user.accessToken, deviceId: res.json.deviceId, installationId };
}

// A scripted desktop end of the link.
function connect(token, deviceId) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/api/devices/ws?deviceId=${encodeURIComponent(deviceId)}`, {
    headers: token === null ? {} : bearer(token),
  });
  const peer = { ws, messages: [], closed: null, refused: null };
  ws.on('message', (data) => peer.messages.push(JSON.parse(data.toString('utf8'))));
  ws.on('unexpected-response', (req, res) => { peer.refused = res.statusCode; ws.terminate(); });
  ws.on('error', () => {});
  ws.on('close', (code, reason) => { peer.closed = { code, reason: reason.toString('utf8') }; });
  peer.opened = new Promise((resolve) => {
    ws.on('open', () => resolve(true));
    ws.on('close', () => resolve(false));
  });
  peer.send = (frame) => ws.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
  peer.waitFor = (type) => waitUntil(() => peer.messages.find((m) => m.type === type), { what: `a ${type} frame` });
  peer.waitClosed = () => waitUntil(() => peer.closed, { what: 'the link to close' });
  return peer;
}

function hello(installationId) {
  return {
    type: 'hello', protocol: 1, installationId,
    device: { name: 'Studio (Corvanta)', platform: 'linux', arch: 'x86_64', appLine: 'beta', appVersion: '0.1.0', channel: null },
    capabilities: { terminals: true, remoteControl: true, providers: [], grants: null },
    publicKey: null,
  };
}

async function online(link) {
  const peer = connect(link.token, link.deviceId);
  assert.equal(await peer.opened, true);
  peer.send(hello(link.installationId));
  await peer.waitFor('welcome');
  return peer;
}

test('registration is repeatable per account and installation; rename and list', async () => {
  const user = await createUser(server);
  const other = await createUser(server);
  assert.equal((await server.request('POST', '/api/devices', { json: descriptor('i-1') })).status, 401);
  const first = await server.request('POST', '/api/devices', { headers: bearer(user.accessToken), json: descriptor('i-1') });
  assert.equal(first.status, 201);
  assert.match(first.json.deviceId, /^[0-9a-f-]{36}$/);
  const again = await server.request('POST', '/api/devices', {
    headers: bearer(user.accessToken), json: descriptor('i-1', { appVersion: '0.2.0', channel: 'pr-12' }),
  });
  assert.equal(again.status, 200);
  assert.equal(again.json.deviceId, first.json.deviceId);
  const others = await server.request('POST', '/api/devices', { headers: bearer(other.accessToken), json: descriptor('i-1') });
  assert.notEqual(others.json.deviceId, first.json.deviceId);

  for (const bad of [descriptor(''), descriptor('i', { kind: 'phone' }), descriptor('i', { platform: 'darwin' }),
    descriptor('i', { appLine: 'nightly' }), descriptor('i', { arch: 3 }), descriptor('i', { channel: '' }), []]) {
    const res = await server.request('POST', '/api/devices', { headers: bearer(user.accessToken), json: bad });
    assert.equal(res.status, 400, JSON.stringify(bad));
  }

  const path = `/api/devices/${first.json.deviceId}`;
  const renamed = await server.request('PATCH', path, { headers: bearer(user.accessToken), json: { name: 'Desk' } });
  assert.equal(renamed.status, 200);
  assert.equal(renamed.json.device.name, 'Desk');
  assert.equal((await server.request('PATCH', path, { headers: bearer(user.accessToken), json: { name: 'x'.repeat(121) } })).status, 400);
  assert.equal((await server.request('PATCH', path, { headers: bearer(other.accessToken), json: { name: 'Mine' } })).status, 404);
  assert.equal((await server.request('PATCH', path, { json: { name: 'Mine' } })).status, 401);
  const list = await server.request('GET', '/api/devices', { headers: bearer(user.accessToken) });
  assert.deepEqual(list.json.devices.map((d) => [d.id, d.name, d.appVersion, d.channel, d.online]),
    [[first.json.deviceId, 'Desk', '0.2.0', 'pr-12', false]]);
});

test('handshakes are refused by token, device and revocation state, or by a canned status', async () => {
  const link = await registered();
  const stranger = await createUser(server);
  const cases = [
    { name: 'no token', token: null, deviceId: link.deviceId, status: 401 },
    { name: 'unknown token', token: 'bm9wZQ', deviceId: link.deviceId, status: 401 },
    { name: 'unknown device', token: link.token, deviceId: 'nope', status: 404 },
    { name: 'another account\'s device', token: stranger.accessToken, deviceId: link.deviceId, status: 404 },
  ];
  for (const c of cases) {
    const peer = connect(c.token, c.deviceId);
    assert.equal(await peer.opened, false, c.name);
    assert.equal(peer.refused, c.status, c.name);
  }
  await server.request('POST', '/__test/responses', { json: { path: '/api/devices/ws', status: 503, times: 1 } });
  const canned = connect(link.token, link.deviceId);
  assert.equal(await canned.opened, false);
  assert.equal(canned.refused, 503);
  await server.request('POST', '/__test/responses', { json: { path: '/api/devices/ws', status: 502, delayMs: 300 } });
  const started = Date.now();
  const late = connect(link.token, link.deviceId);
  assert.equal(await late.opened, false);
  assert.equal(late.refused, 502);
  assert.ok(Date.now() - started >= 280);

  await server.request('POST', '/__test/link/revoke', { json: { deviceId: link.deviceId } });
  const revoked = connect(link.token, link.deviceId);
  assert.equal(await revoked.opened, false);
  assert.equal(revoked.refused, 403);

  const log = await server.request('GET', '/__test/requests?path=/api/devices/ws');
  assert.ok(log.json.requests.length >= 6);
  assert.ok(log.json.requests.every((r) => r.method === 'GET' && r.headers.authorization === undefined));
  assert.equal(log.json.requests.at(-1).bearer, true);
  assert.equal(log.json.requests.at(-1).query, `?deviceId=${link.deviceId}`);
});

test('hello is answered with welcome; events are acknowledged and recorded', async () => {
  const link = await registered();
  const peer = await online(link);
  const welcome = peer.messages[0];
  assert.deepEqual(Object.keys(welcome), ['type', 'userId', 'serverTime', 'deviceId', 'heartbeatSeconds', 'staleAfterSeconds']);
  assert.equal(welcome.userId, link.user.user.id);
  assert.equal(welcome.deviceId, link.deviceId);
  assert.equal(welcome.heartbeatSeconds, 25);
  assert.equal(welcome.staleAfterSeconds, 75);
  assert.ok(Math.abs(welcome.serverTime - Date.now()) < 5000);

  const event = { type: 'event', id: 'ev-1', jamId: 'jam', terminalId: 't-1', kind: 'terminal.upserted', payload: { status: 'running' }, at: Date.now() };
  peer.send(event);
  peer.send({ type: 'heartbeat', at: Date.now() });
  assert.deepEqual(await peer.waitFor('event.ack'), { type: 'event.ack', id: 'ev-1' });

  const frames = await server.request('GET', `/__test/link/frames?deviceId=${link.deviceId}&direction=in`);
  assert.deepEqual(frames.json.frames.map((f) => f.type), ['hello', 'event', 'heartbeat']);
  assert.deepEqual(frames.json.frames[1].frame, event);
  const devices = await server.request('GET', '/api/devices', { headers: bearer(link.token) });
  assert.equal(devices.json.devices[0].online, true);
  peer.ws.close();
});

test('invokes reach the desktop and the control returns its result', async () => {
  const link = await registered();
  const peer = await online(link);
  peer.ws.on('message', (data) => {
    const frame = JSON.parse(data.toString('utf8'));
    if (frame.type === 'invoke') peer.send({ type: 'result', id: frame.id, ok: true, result: { pong: true, at: Date.now() } });
  });
  const res = await server.request('POST', '/__test/link/invoke', {
    json: { deviceId: link.deviceId, method: 'ping', waitMs: 5000 },
  });
  assert.equal(res.status, 200, res.text);
  const { invoke, result } = res.json;
  assert.deepEqual(Object.keys(invoke), ['type', 'id', 'actor', 'auth', 'method', 'params', 'deadlineAt']);
  assert.equal(invoke.actor.userId, link.user.user.id);
  assert.deepEqual(invoke.auth, { v: 1, kind: 'session' });
  assert.equal(result.id, invoke.id);
  assert.equal(result.result.pong, true);
  const offline = await server.request('POST', '/__test/link/invoke', { json: { deviceId: 'nope', method: 'ping' } });
  assert.equal(offline.status, 409);
  peer.ws.close();
});

test('malformed frames and frames before welcome close the link with 4004', async () => {
  const link = await registered();
  const reordered = { at: 1, type: 'heartbeat' };
  const extraMember = { type: 'heartbeat', at: 1, note: 'x' };
  const okWithError = { type: 'result', id: 'i', ok: true, result: null, error: { code: 'c', message: 'm', retryable: false } };
  const badProvider = { type: 'capabilities', capabilities: { terminals: true, remoteControl: true, providers: [{ provider: 'codex' }], grants: null } };
  for (const frame of [{ type: 'bogus' }, 'not json', { type: 'event', id: 'x' }, hello(link.installationId),
    reordered, extraMember, okWithError, badProvider]) {
    const peer = await online(link);
    peer.send(frame);
    assert.deepEqual(await peer.waitClosed(), { code: 4004, reason: 'protocol_error' }, JSON.stringify(frame));
  }
  await server.request('POST', '/__test/link/config', { json: { sendWelcome: false } });
  const early = connect(link.token, link.deviceId);
  await early.opened;
  early.send(hello(link.installationId));
  early.send({ type: 'heartbeat', at: Date.now() });
  assert.equal((await early.waitClosed()).code, 4004);
  assert.equal(early.messages.length, 0);
  await server.request('POST', '/__test/link/config', { json: { sendWelcome: true } });
  const wrongInstall = connect(link.token, link.deviceId);
  await wrongInstall.opened;
  wrongInstall.send(hello('another-installation'));
  assert.equal((await wrongInstall.waitClosed()).code, 4004);
});

test('a second connection supersedes the first; closes and revocations use their codes', async () => {
  const link = await registered();
  const first = await online(link);
  const second = await online(link);
  assert.deepEqual(await first.waitClosed(), { code: 4001, reason: 'superseded' });

  await server.request('POST', '/__test/link/close', { json: { deviceId: link.deviceId, code: 4002, reason: 'stale' } });
  assert.deepEqual(await second.waitClosed(), { code: 4002, reason: 'stale' });

  const third = await online(link);
  const revoke = await server.request('POST', '/__test/link/revoke', { json: { deviceId: link.deviceId, reason: 'from the web' } });
  assert.equal(revoke.json.wasConnected, true);
  assert.deepEqual(await third.waitFor('revoked'), { type: 'revoked', reason: 'from the web' });
  await third.waitClosed();

  // Registering again from the machine lifts the revocation.
  await server.request('POST', '/api/devices', { headers: bearer(link.token), json: descriptor(link.installationId) });
  const fourth = await online(link);
  await server.request('POST', '/__test/link/revoke', { json: { deviceId: link.deviceId, via: 'close' } });
  assert.equal((await fourth.waitClosed()).code, 4003);

  const connections = await server.request('GET', `/__test/link/connections?deviceId=${link.deviceId}`);
  assert.deepEqual(connections.json.connections.map((c) => [c.closeCode, c.closedBy]),
    [[4001, 'server'], [4002, 'server'], [1000, 'server'], [4003, 'server']]);
});

test('a link without frames goes stale; without acknowledgements events stay unacked', async () => {
  await server.request('POST', '/__test/link/config', { json: { staleAfterSeconds: 1, autoAck: false } });
  try {
    const link = await registered();
    const peer = await online(link);
    assert.equal(peer.messages[0].staleAfterSeconds, 1);
    peer.send({ type: 'event', id: 'e', jamId: 'j', terminalId: 't', kind: 'provider.event', payload: {}, at: 1 });
    assert.deepEqual(await peer.waitClosed(), { code: 4002, reason: 'stale' });
    assert.equal(peer.messages.some((m) => m.type === 'event.ack'), false);
  } finally {
    await server.request('POST', '/__test/link/config', { json: { staleAfterSeconds: 75, autoAck: true } });
  }
});

test('stopping the server closes live links with the restart code', async () => {
  const own = await startServer();
  try {
    const user = await createUser(own);
    const reg = await own.request('POST', '/api/devices', { headers: bearer(user.accessToken), json: descriptor('i-r') });
    const ws = new WebSocket(`ws://127.0.0.1:${own.port}/api/devices/ws?deviceId=${reg.json.deviceId}`, { headers: bearer(user.accessToken) });
    let closed = null;
    let welcomed = false;
    ws.on('close', (code) => { closed = code; });
    ws.on('message', () => { welcomed = true; });
    ws.on('error', () => {});
    await new Promise((resolve) => ws.on('open', resolve));
    ws.send(JSON.stringify(hello('i-r')));
    await waitUntil(() => welcomed, { what: 'the welcome' });
    await own.stop();
    await waitUntil(() => closed, { what: 'the close' });
    assert.equal(closed, 4005);
  } finally {
    await own.stop();
  }
});

test('the event log keeps every event before its acknowledgement; drops and repeated invokes', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devbackend-events-'));
  const eventLog = path.join(dir, 'events.jsonl');
  const own = await startServer({ extraArgs: ['--event-log', eventLog] });
  try {
    const user = await createUser(own);
    const res = await own.request('POST', '/api/devices', { headers: bearer(user.accessToken), json: descriptor('i-log') });
    const ws = new WebSocket(`ws://127.0.0.1:${own.port}/api/devices/ws?deviceId=${res.json.deviceId}`, { headers: bearer(user.accessToken) });
    const messages = [];
    let closed = false;
    ws.on('message', (data) => messages.push(JSON.parse(data.toString('utf8'))));
    ws.on('close', () => { closed = true; });
    ws.on('error', () => {});
    await new Promise((resolve) => ws.on('open', resolve));
    ws.send(JSON.stringify(hello('i-log')));
    await waitUntil(() => messages.find((m) => m.type === 'welcome'), { what: 'welcome' });

    const invoke = await own.request('POST', '/__test/link/invoke', { json: { deviceId: res.json.deviceId, method: 'ping', id: 'inv-1', repeat: 2 } });
    assert.equal(invoke.status, 200, invoke.text);
    await waitUntil(() => messages.filter((m) => m.type === 'invoke').length === 2, { what: 'two deliveries' });
    assert.deepEqual(messages.filter((m) => m.type === 'invoke').map((m) => m.id), ['inv-1', 'inv-1']);

    const event = { type: 'event', id: 'ev-log', jamId: 'j', terminalId: 't', kind: 'provider.event', payload: {}, at: 1 };
    await own.request('POST', '/__test/link/config', { json: { dropRate: 1 } });
    ws.send(JSON.stringify(event));
    await waitUntil(() => closed, { what: 'the dropped link' });
    const lines = fs.readFileSync(eventLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(lines.map((l) => l.frame), [event]);
    const drops = (await own.request('GET', '/__test/link/drops')).json.drops;
    assert.equal(drops.beforeAck + drops.afterAck + drops.midFrame, 1);
  } finally {
    await own.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

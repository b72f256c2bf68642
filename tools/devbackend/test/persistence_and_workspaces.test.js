'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startServer, runServer, tempDir, bearer, createUser } = require('./support');

test('accounts, tokens and workspaces survive a restart; the state file holds no token', async () => {
  const statePath = path.join(tempDir(), 'nested', 'state.json');
  let server = await startServer({ statePath });
  let token;
  let userId;
  let workspaceId;
  try {
    const user = await createUser(server, { email: 'mia@example.com' });
    token = user.accessToken;
    userId = user.user.id;
    const created = await server.request('POST', '/api/workspaces', { headers: bearer(token), json: { name: '  Team  ' } });
    assert.equal(created.status, 201);
    assert.equal(created.json.workspace.name, 'Team');
    workspaceId = created.json.workspace.id;
    const channel = await server.request('POST', `/api/workspaces/${workspaceId}/channels`, { headers: bearer(token), json: { name: 'design' } });
    assert.equal(channel.status, 201);
  } finally {
    await server.stop();
  }

  const text = fs.readFileSync(statePath, 'utf8');
  assert.ok(!text.includes(token));
  assert.equal(fs.statSync(statePath).mode & 0o777, 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(statePath)), ['state.json']);

  server = await startServer({ statePath });
  try {
    const session = await server.request('GET', '/api/auth/session', { headers: bearer(token) });
    assert.equal(session.json.session.userId, userId);
    const list = await server.request('GET', '/api/workspaces', { headers: bearer(token) });
    assert.deepEqual(list.json.workspaces.map((w) => w.name), ['Personal', 'Team']);
    const channels = await server.request('GET', `/api/workspaces/${workspaceId}/channels`, { headers: bearer(token) });
    assert.deepEqual(channels.json.channels.map((c) => c.name), ['general', 'design']);
    assert.ok(channels.json.channels.every((c) => c.workspaceId === workspaceId));

    await server.request('POST', '/__test/reset');
    assert.equal((await server.request('GET', '/api/auth/session', { headers: bearer(token) })).status, 401);
  } finally {
    await server.stop();
  }
  server = await startServer({ statePath });
  try {
    assert.equal((await server.request('GET', '/api/auth/session', { headers: bearer(token) })).status, 401);
  } finally {
    await server.stop();
  }
});

test('an unreadable state file stops the server instead of being overwritten', async () => {
  const statePath = path.join(tempDir(), 'state.json');
  for (const content of ['{"version":1,"users":', '[]', '{"version":2}', '{"version":1,"users":[]}']) {
    fs.writeFileSync(statePath, content);
    const run = await runServer(['--port', '0', '--state', statePath]);
    assert.equal(run.code, 1, content);
    assert.match(run.stderr, /state file/);
    assert.equal(fs.readFileSync(statePath, 'utf8'), content);
  }
});

test('workspaces belong to their members', async () => {
  const server = await startServer();
  try {
    const owner = await createUser(server);
    const stranger = await createUser(server);
    const ownWorkspace = owner.workspaces[0];
    assert.equal(ownWorkspace.name, 'Personal');
    const own = await server.request('GET', `/api/workspaces/${ownWorkspace.id}`, { headers: bearer(owner.accessToken) });
    assert.deepEqual(own.json.workspace, ownWorkspace);
    for (const p of [`/api/workspaces/${ownWorkspace.id}`, `/api/workspaces/${ownWorkspace.id}/channels`]) {
      const res = await server.request('GET', p, { headers: bearer(stranger.accessToken) });
      assert.equal(res.status, 404, p);
    }
    const foreign = await server.request('POST', `/api/workspaces/${ownWorkspace.id}/channels`, {
      headers: bearer(stranger.accessToken), json: { name: 'x' },
    });
    assert.equal(foreign.status, 404);
    for (const name of [undefined, '', '   ', 'x'.repeat(121), 'a\nb']) {
      const res = await server.request('POST', '/api/workspaces', { headers: bearer(owner.accessToken), json: { name } });
      assert.equal(res.status, 400, JSON.stringify(name));
    }
    for (const p of ['/api/workspaces', `/api/workspaces/${ownWorkspace.id}/channels`]) {
      assert.equal((await server.request('GET', p)).status, 401, p);
    }
    const expired = await createUser(server, { ttlMs: -1 });
    assert.equal((await server.request('GET', '/api/workspaces', { headers: bearer(expired.accessToken) })).status, 401);
  } finally {
    await server.stop();
  }
});

test('release channels that are not published answer 404', async () => {
  const server = await startServer({ testControls: false });
  try {
    assert.deepEqual((await server.request('GET', '/api/channels/beta')).json, { channel: { name: 'beta' } });
    assert.equal((await server.request('GET', '/api/channels/pr-12')).status, 404);
  } finally {
    await server.stop();
  }
});

test('test controls are off unless asked for', async () => {
  const off = await startServer({ testControls: false });
  try {
    for (const [method, p] of [['POST', '/__test/users'], ['POST', '/__test/reset'], ['GET', '/__test/requests'],
      ['POST', '/__test/responses'], ['GET', '/__test/email-codes?email=a@example.com']]) {
      assert.equal((await off.request(method, p, { json: {} })).status, 404, p);
    }
  } finally {
    await off.stop();
  }
  const byEnv = await startServer({ testControls: false, env: { DEVBACKEND_TEST_CONTROLS: '1' } });
  try {
    assert.equal((await byEnv.request('POST', '/__test/users', { json: {} })).status, 201);
  } finally {
    await byEnv.stop();
  }
});

test('the server only listens on loopback addresses', async () => {
  for (const args of [['--host', '0.0.0.0'], ['--host', '192.168.1.2'], ['--host=::']]) {
    const run = await runServer([...args, '--port', '0', '--state', path.join(tempDir(), 's.json')]);
    assert.equal(run.code, 2, args.join(' '));
    assert.match(run.stderr, /loopback/);
  }
  const byEnv = await runServer(['--port', '0'], { HOST: '0.0.0.0' });
  assert.equal(byEnv.code, 2);
  const badPort = await runServer(['--port', '70000']);
  assert.equal(badPort.code, 2);
});

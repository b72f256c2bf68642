#!/usr/bin/env node
// Drives a running app over its command bridge, as the UI does: checks a
// channel, installs the update, restarts through the "app_restart"
// transition and checks that the new version answers. Used by
// scripts/update-demo --verify.
//   node verify_update.js UI_ADDRESS_FILE BASE_URL CHANNEL VERSION_A VERSION_B INSTALL_ROOT
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const WebSocket = require(path.join(__dirname, '../devbackend/node_modules/ws'));

const [addressFile, baseUrl, channel, versionA, versionB, installRoot] = process.argv.slice(2);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function readAddress() {
  try {
    const text = fs.readFileSync(addressFile, 'utf8');
    return text.endsWith('\n') ? new URL(text.trim()) : null;
  } catch {
    return null;
  }
}

// Spends the one-time address for the session cookie and the page key the
// command bridge asks for, as the browser does.
function credentialsFor(address) {
  return new Promise((resolve, reject) => {
    http.get(address, (res) => {
      res.resume();
      const cookie = (res.headers['set-cookie'] || [])[0];
      const key = /#ui-key=([^&]+)/.exec(res.headers.location || '')?.[1];
      if (!cookie || !key) reject(new Error(`no session cookie or page key (HTTP ${res.statusCode})`));
      else resolve({ cookie: cookie.split(';')[0], key });
    }).on('error', reject);
  });
}

async function connect() {
  const address = await waitFor('the UI address', readAddress);
  const { cookie, key } = await credentialsFor(address);
  const ws = new WebSocket(`ws://${address.host}/ipc?key=${key}`, { headers: { Cookie: cookie, Origin: address.origin } });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  const pending = new Map();
  const events = [];
  let next = 1;
  ws.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.id !== undefined && pending.has(frame.id)) {
      pending.get(frame.id)(frame);
      pending.delete(frame.id);
    } else if (frame.event) {
      events.push(frame);
    }
  });
  const call = (cmd, args = {}) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, (frame) => (frame.ok ? resolve(frame.result) : reject(new Error(`${cmd}: ${frame.error}`))));
    ws.send(JSON.stringify({ id, cmd, args }));
  });
  return { ws, call, events };
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
  console.log(`update demo: ${message}`);
}

async function main() {
  let app = await connect();
  expect((await app.call('app_identity')).version === versionA, `A runs (${versionA})`);
  const offer = await app.call('check_channel_update', { baseUrl, channel });
  expect(offer && offer.version === versionB, `channel ${channel} offers ${versionB}`);
  const installed = await app.call('install_channel_update', { baseUrl, channel });
  const progress = app.events.filter((e) => e.event === 'desktop-update://progress');
  expect(installed === versionB, `installed ${installed} with ${progress.length} progress reports`);
  expect(fs.readlinkSync(path.join(installRoot, 'current')) === `versions/${versionB}`, 'current names B');

  const begun = await app.call('terminal_begin_transition', { kind: 'app_restart' });
  await app.call('terminal_commit_transition', { token: begun.token });
  fs.rmSync(addressFile, { force: true });
  app.call('shell:relaunch').catch(() => {});
  await waitFor('the restart', () => readAddress());
  app.ws.terminate();

  app = await connect();
  expect((await app.call('app_identity')).version === versionB, `after the restart B runs (${versionB})`);
  expect((await app.call('check_channel_update', { baseUrl, channel })) === null, 'nothing more is offered');
  app.call('shell:exit').catch(() => {});
  await sleep(500);
  app.ws.terminate();
}

main().then(() => process.exit(0), (e) => {
  console.error(`update demo: FAILED: ${e.message}`);
  process.exit(1);
});

'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const SERVER = path.join(__dirname, '..', 'server.js');

const tempDirs = [];
process.on('exit', () => {
  for (const dir of tempDirs) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh directory, removed when the test process ends.
function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'devbackend-test-'));
  tempDirs.push(dir);
  return dir;
}

// Resolves once predicate() returns a truthy value, polling until the deadline.
async function waitUntil(predicate, { timeoutMs = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// One HTTP exchange with full control over headers (Host, Origin) and no redirect following.
function request(port, method, urlPath, { headers = {}, json, form, body } = {}) {
  let payload = body;
  const allHeaders = { ...headers };
  if (json !== undefined) {
    payload = JSON.stringify(json);
    allHeaders['Content-Type'] = 'application/json';
  } else if (form !== undefined) {
    payload = new URLSearchParams(form).toString();
    allHeaders['Content-Type'] = 'application/x-www-form-urlencoded';
  }
  if (payload !== undefined) allHeaders['Content-Length'] = Buffer.byteLength(payload);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers: allHeaders }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed;
        try {
          parsed = JSON.parse(text);
        } catch {
          parsed = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, json: parsed });
      });
    });
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}

// Starts server.js on an ephemeral port and waits for its "listening on" line.
async function startServer({ statePath, testControls = true, extraArgs = [], env = {} } = {}) {
  const dir = statePath ? null : tempDir();
  const state = statePath || path.join(dir, 'state.json');
  const args = [SERVER, '--port', '0', '--state', state, ...(testControls ? ['--test-controls'] : []), ...extraArgs];
  const child = spawn(process.execPath, args, {
    env: { ...process.env, DEVBACKEND_TEST_CONTROLS: '', HOST: '', PORT: '', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = { child, statePath: state, stdout: '', stderr: '', exitCode: undefined };
  child.stdout.on('data', (chunk) => { server.stdout += chunk; });
  child.stderr.on('data', (chunk) => { server.stderr += chunk; });
  child.on('exit', (code) => { server.exitCode = code; });
  const match = await waitUntil(() => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(server.stdout)
    || (server.exitCode !== undefined && { failed: true }), { what: 'the server to listen' });
  if (match.failed) throw new Error(`server exited with ${server.exitCode}: ${server.stderr}`);
  server.port = Number(match[1]);
  server.request = (method, urlPath, options) => request(server.port, method, urlPath, options);
  // The latest code printed for an address, after `after` bytes of output.
  server.waitForCode = async (email, after = 0) => {
    const pattern = new RegExp(`sign-in code for ${email.replace(/[.+]/g, '\\$&')}: (\\d{6})`, 'g');
    const found = await waitUntil(() => [...server.stdout.slice(after).matchAll(pattern)].pop(), { what: `code for ${email}` });
    return found[1];
  };
  server.stop = async () => {
    if (server.exitCode !== undefined) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
  };
  return server;
}

// Runs server.js to completion (for start-up refusals).
function runServer(args, env = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [SERVER, ...args], {
      env: { ...process.env, DEVBACKEND_TEST_CONTROLS: '', HOST: '', PORT: '', ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stderr });
    });
  });
}

function bearer(token) {
  return { Authorization: `Bearer ${token}` };
}

async function createUser(server, body = {}) {
  const res = await server.request('POST', '/__test/users', { json: body });
  if (res.status !== 201 && res.status !== 200) throw new Error(`creating a user failed: ${res.status} ${res.text}`);
  return res.json;
}

module.exports = { startServer, runServer, request, waitUntil, tempDir, bearer, createUser };

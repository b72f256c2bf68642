'use strict';

const path = require('node:path');

const LOOPBACK_HOSTS = new Set(['127.0.0.1', '::1', 'localhost']);

const DEFAULT_STATE_PATH = path.join(__dirname, '..', 'state.json');

function usage() {
  return [
    'usage: node tools/devbackend/server.js [--host 127.0.0.1] [--port 8787]',
    '                                       [--state PATH] [--test-controls]',
    '                                       [--tls-cert PEM --tls-key PEM --tls-host NAME]',
    '                                       [--event-log PATH]',
    'environment: HOST, PORT, DEVBACKEND_STATE, DEVBACKEND_TEST_CONTROLS=1',
  ].join('\n');
}

function parsePort(text) {
  if (!/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port <= 65535 ? port : null;
}

// Returns {config} or {error}. Flags win over the environment.
function parseConfig(argv, env) {
  const config = {
    host: env.HOST || '127.0.0.1',
    port: env.PORT !== undefined && env.PORT !== '' ? env.PORT : '8787',
    statePath: env.DEVBACKEND_STATE || DEFAULT_STATE_PATH,
    testControls: env.DEVBACKEND_TEST_CONTROLS === '1',
    tls: null,
    eventLogPath: null,
  };
  const tls = { cert: null, key: null, host: null };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const eq = arg.indexOf('=');
    const name = eq >= 0 ? arg.slice(0, eq) : arg;
    const inline = eq >= 0 ? arg.slice(eq + 1) : undefined;
    const value = () => {
      if (inline !== undefined) return inline;
      i += 1;
      if (i >= argv.length) throw new Error(`${name} needs a value`);
      return argv[i];
    };
    try {
      switch (name) {
        case '--host': config.host = value(); break;
        case '--port': config.port = value(); break;
        case '--state': config.statePath = value(); break;
        case '--test-controls': config.testControls = true; break;
        case '--tls-cert': tls.cert = value(); break;
        case '--tls-key': tls.key = value(); break;
        case '--tls-host': tls.host = value(); break;
        case '--event-log': config.eventLogPath = path.resolve(value()); break;
        case '--help': case '-h': return { help: usage() };
        default: return { error: `unknown argument: ${arg}\n${usage()}` };
      }
    } catch (err) {
      return { error: err.message };
    }
  }
  // The server hands out tokens and sign-in codes: never expose it beyond this machine.
  if (!LOOPBACK_HOSTS.has(config.host)) {
    return { error: `host must be a loopback address (127.0.0.1, ::1 or localhost), not ${config.host}` };
  }
  if (tls.cert !== null || tls.key !== null || tls.host !== null) {
    if (tls.cert === null || tls.key === null || tls.host === null) {
      return { error: '--tls-cert, --tls-key and --tls-host go together' };
    }
    config.tls = { cert: path.resolve(tls.cert), key: path.resolve(tls.key), host: tls.host.toLowerCase() };
  }
  const port = parsePort(String(config.port));
  if (port === null) return { error: `invalid port: ${config.port}` };
  config.port = port;
  config.statePath = path.resolve(config.statePath);
  return { config };
}

module.exports = { parseConfig, DEFAULT_STATE_PATH, usage };

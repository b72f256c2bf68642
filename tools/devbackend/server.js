#!/usr/bin/env node
'use strict';

const { parseConfig } = require('./lib/config');
const { createBackend } = require('./lib/app');

async function main() {
  const parsed = parseConfig(process.argv.slice(2), process.env);
  if (parsed.help) {
    console.log(parsed.help);
    return;
  }
  if (parsed.error) {
    console.error(`[devbackend] ${parsed.error}`);
    process.exitCode = 2;
    return;
  }
  const { config } = parsed;
  let backend;
  try {
    backend = createBackend({
      statePath: config.statePath, testControls: config.testControls, tls: config.tls, eventLogPath: config.eventLogPath,
    });
  } catch (err) {
    console.error(`[devbackend] ${err.message}`);
    process.exitCode = 1;
    return;
  }
  let address;
  try {
    address = await backend.listen(config.port, config.host);
  } catch (err) {
    console.error(`[devbackend] could not listen on ${config.host}:${config.port}: ${err.message}`);
    process.exitCode = 1;
    return;
  }
  const host = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  console.log(`[devbackend] state file ${config.statePath}`);
  if (config.testControls) console.log('[devbackend] test controls enabled under /__test/');
  // Tests and scripts wait for this line and read the port from it.
  const scheme = config.tls ? 'https' : 'http';
  console.log(`[devbackend] listening on ${scheme}://${host}:${address.port}`);

  const stop = () => {
    backend.close().then(() => process.exit(0));
  };
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();

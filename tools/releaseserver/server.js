#!/usr/bin/env node
// Development release server for Corvanta Desktop: serves channel manifests
// and signed packages over HTTPS on loopback, laid out as scripts/package
// writes them:
//   <root>/channels/<channel>.json   the manifest of a channel
//   <root>/packages/<file>           packages and their signatures
// Requests:
//   GET /update/<channel>/<target>/<arch>/<current_version>  the channel's manifest
//   GET /packages/<file>                                     a package
// With --test-controls, a package request may ask for ?chunked=1 (no
// Content-Length), ?cut=<bytes> (the connection drops after that many
// bytes of the body), ?drip=<ms> (one byte of the body every <ms>
// milliseconds, as a server that stalls a download would) or ?hold=1 (no
// answer at all).
'use strict';

const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');

function parseArgs(argv) {
  const options = { host: '127.0.0.1', port: 8788, root: null, cert: null, key: null, testControls: false };
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
      return argv[++i];
    };
    if (flag === '--host') options.host = value();
    else if (flag === '--port') options.port = Number(value());
    else if (flag === '--root') options.root = value();
    else if (flag === '--cert') options.cert = value();
    else if (flag === '--key') options.key = value();
    else if (flag === '--test-controls') options.testControls = true;
    else throw new Error(`unknown argument ${flag}`);
  }
  if (!options.root || !options.cert || !options.key) throw new Error('--root, --cert and --key are required');
  if (!['127.0.0.1', '::1', 'localhost'].includes(options.host)) throw new Error('the release server listens on loopback only');
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) throw new Error('invalid --port');
  return options;
}

// Channel and file names as scripts/package writes them; nothing else reaches the disk.
const CHANNEL = /^[a-z0-9-]{1,40}$/;
const FILE = /^[A-Za-z0-9][A-Za-z0-9._+-]{0,200}$/;

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function serveManifest(options, channel, res) {
  if (!CHANNEL.test(channel)) return sendJson(res, 404, { error: 'unknown_channel' });
  fs.readFile(path.join(options.root, 'channels', `${channel}.json`), (err, data) => {
    if (err) return sendJson(res, 404, { error: 'unknown_channel' });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': data.length });
    res.end(data);
  });
}

function servePackage(options, name, query, res) {
  if (!FILE.test(name)) return sendJson(res, 404, { error: 'not_found' });
  const file = path.join(options.root, 'packages', name);
  fs.stat(file, (err, stat) => {
    if (err || !stat.isFile()) return sendJson(res, 404, { error: 'not_found' });
    const chunked = options.testControls && query.get('chunked') === '1';
    const cut = options.testControls && query.has('cut') ? Number(query.get('cut')) : null;
    const drip = options.testControls && query.has('drip') ? Number(query.get('drip')) : null;
    // Holding: the request is read and never answered.
    if (options.testControls && query.get('hold') === '1') return;
    const headers = { 'Content-Type': 'application/octet-stream' };
    if (!chunked) headers['Content-Length'] = stat.size;
    res.writeHead(200, headers);
    if (drip !== null) {
      res.flushHeaders();
      return dripFile(file, drip, res);
    }
    const stream = fs.createReadStream(file, cut === null ? {} : { end: Math.max(cut - 1, 0) });
    stream.on('data', (chunk) => res.write(chunk));
    stream.on('end', () => {
      // A cut ends the connection without finishing the response.
      if (cut !== null) res.socket.destroy();
      else res.end();
    });
    stream.on('error', () => res.socket.destroy());
  });
}

// Sends the file one byte at a time until it ends or the client leaves.
function dripFile(file, intervalMs, res) {
  fs.readFile(file, (err, data) => {
    if (err) return res.socket.destroy();
    let sent = 0;
    const timer = setInterval(() => {
      if (sent >= data.length) {
        clearInterval(timer);
        return res.end();
      }
      res.write(data.subarray(sent, sent + 1));
      sent += 1;
    }, intervalMs);
    res.on('close', () => clearInterval(timer));
  });
}

function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`[releaseserver] ${e.message}`);
    process.exit(2);
  }
  const server = https.createServer(
    { cert: fs.readFileSync(options.cert), key: fs.readFileSync(options.key) },
    (req, res) => {
      const url = new URL(req.url, 'https://release.invalid');
      const parts = url.pathname.split('/').slice(1).map(decodeURIComponent);
      if (req.method !== 'GET') return sendJson(res, 405, { error: 'method_not_allowed' });
      if (parts.length === 5 && parts[0] === 'update') return serveManifest(options, parts[1], res);
      if (parts.length === 2 && parts[0] === 'packages') return servePackage(options, parts[1], url.searchParams, res);
      return sendJson(res, 404, { error: 'not_found' });
    },
  );
  server.listen(options.port, options.host, () => {
    const { port } = server.address();
    console.log(`[releaseserver] listening on https://${options.host}:${port}`);
  });
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main();

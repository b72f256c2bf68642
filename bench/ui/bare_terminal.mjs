// The bare baseline of the UI benchmark: a minimal xterm.js page on a
// WebSocket to a pseudo-terminal running the same fake agent as the app's
// terminal, with nothing of the product between them.
// The page takes its terminal's rows and columns from the address (the size
// of the app's terminal, so both render the same cells).
// Serves loopback only; the commands it runs are fixed here.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
// The development backend's WebSocket library; the UI has none of its own.
const { WebSocketServer } = createRequire(path.join(repo, "tools/devbackend/package.json"))("ws");

const xterm = path.join(repo, "ui/node_modules/@xterm");
const agent = path.join(repo, "tests/fixtures/agents/claude");
const ASSETS = {
  "/xterm.mjs": [path.join(xterm, "xterm/lib/xterm.mjs"), "text/javascript"],
  "/xterm.css": [path.join(xterm, "xterm/css/xterm.css"), "text/css"],
};

/** The files the bare page loads besides its own HTML: its whole "bundle". */
export const BARE_ASSET_FILES = Object.values(ASSETS).map(([file]) => file);

// Same font, size and theme as the app's terminal view.
export const BARE_PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>bare terminal</title>
<link rel="stylesheet" href="/xterm.css">
<style>html, body { margin: 0; background: #11151c; } #screen { padding: 4px; }</style>
</head><body><div id="screen"></div>
<script type="module">
import { Terminal } from "/xterm.mjs";
const query = new URLSearchParams(location.search);
const terminal = new Terminal({
  rows: Number(query.get("rows")) || 24,
  cols: Number(query.get("cols")) || 80,
  scrollback: 10000,
  cursorBlink: true,
  fontSize: 13,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
  theme: { background: "#11151c", foreground: "#d8dee9", selectionBackground: "#3b4b66" },
});
terminal.open(document.getElementById("screen"));
const utf8 = new TextEncoder();
// Connects to the pseudo-terminal: at once, or when the benchmark says so.
window.bareConnect = () => {
  const socket = new WebSocket(
    \`ws://\${location.host}/pty?mode=\${query.get("mode") || "echo"}&bytes=\${query.get("bytes") || 0}&rows=\${terminal.rows}&cols=\${terminal.cols}\`,
  );
  socket.binaryType = "arraybuffer";
  socket.onmessage = (message) => terminal.write(new Uint8Array(message.data));
  socket.onopen = () => { window.bareTerminalOpen = true; };
  terminal.onData((data) => socket.send(utf8.encode(data)));
};
if (query.get("connect") !== "later") window.bareConnect();
terminal.focus();
</script></body></html>`;

function count(value, low, high) {
  const n = Number(value);
  return Number.isInteger(n) && n >= low && n <= high ? n : null;
}

/**
 * Starts the baseline server on a free loopback port. A page that connects
 * with mode=echo gets the fake agent; with mode=flood&bytes=N the agent
 * floods N bytes at once and records the flood's end in `stampFile`.
 * Resolves with { base, stop }.
 */
export async function startBareTerminal({ stampFile }) {
  const children = new Set();
  const server = createServer((request, response) => {
    const url = new URL(request.url, "http://localhost");
    if (url.pathname === "/") {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      response.end(BARE_PAGE);
      return;
    }
    const asset = ASSETS[url.pathname];
    if (!asset) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": asset[1], "Cache-Control": "no-store" });
    response.end(readFileSync(asset[0]));
  });
  const sockets = new WebSocketServer({ server, path: "/pty" });
  sockets.on("connection", (socket, request) => {
    const query = new URL(request.url, "http://localhost").searchParams;
    const rows = count(query.get("rows"), 2, 1000);
    const cols = count(query.get("cols"), 2, 1000);
    const bytes = count(query.get("bytes"), 0, 1 << 30);
    const env = { ...process.env, FAKE_AGENT_FLOOD_STAMP: stampFile };
    if (query.get("mode") === "flood") Object.assign(env, { FAKE_AGENT_QUIET: "1", FAKE_AGENT_OUTPUT_BYTES: String(bytes) });
    if (rows === null || cols === null || bytes === null) {
      socket.close(1008, "bad size");
      return;
    }
    const child = spawn("python3", [path.join(here, "pty_relay.py"), String(rows), String(cols), agent], {
      env,
      stdio: ["pipe", "pipe", "inherit"],
    });
    children.add(child);
    child.on("exit", () => {
      children.delete(child);
      socket.close();
    });
    child.stdout.on("data", (data) => socket.send(data));
    socket.on("message", (data) => child.stdin.write(data));
    socket.on("close", () => child.stdin.end());
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    async stop() {
      for (const child of children) child.kill("SIGTERM");
      sockets.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

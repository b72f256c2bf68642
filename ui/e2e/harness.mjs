// The real app, the development backend and Debian's Chromium for the
// browser tests: each started here and stopped by the process it started.
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, "../..");
const buildDir = path.resolve(repo, process.env.CORVANTA_BUILD_DIR ?? "build");
export const artifacts = path.resolve(process.env.CORVANTA_E2E_ARTIFACTS ?? path.join(buildDir, "ui-e2e"));

/** Resolves with the condition's value once it is truthy; rejects at the deadline. */
export async function waitFor(condition, { timeout = 15_000, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function started(child, name) {
  let output = "";
  child.stdout?.on("data", (d) => (output += d));
  child.stderr?.on("data", (d) => (output += d));
  return {
    child,
    output: () => output,
    async stop(signal = "SIGTERM") {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = new Promise((r) => child.once("exit", r));
      child.kill(signal);
      const timer = setTimeout(() => child.kill("SIGKILL"), 10_000);
      await exited;
      clearTimeout(timer);
    },
    exited: () => new Promise((r) => (child.exitCode !== null ? r(child.exitCode) : child.once("exit", r))),
    name,
  };
}

/** The development backend on `port` (0: a free one), its state kept in `dir`, so a restart on the same port and folder finds it. */
export async function startBackend(dir, { port = 0 } = {}) {
  const child = spawn(process.execPath, [path.join(repo, "tools/devbackend/server.js"), "--port", String(port), "--state", path.join(dir, "state.json"), "--test-controls"], {
    stdio: ["ignore", "pipe", "pipe"],
  });
  const backend = started(child, "devbackend");
  const listening = await waitFor(() => backend.output().match(/listening on http:\/\/127\.0\.0\.1:(\d+)/)?.[1], { what: "the backend" });
  const base = `http://127.0.0.1:${listening}`;
  return {
    ...backend,
    base,
    port: Number(listening),
    async emailCode(email) {
      const reply = await fetch(`${base}/__test/email-codes?email=${encodeURIComponent(email)}`);
      return (await reply.json()).code;
    },
  };
}

// The fake agents where their real installers put them (~/.local/bin), in a
// home with Debian's default profile, which puts that folder on the PATH of
// login shells (the setup terminals run one).
function prepareHome(home) {
  const bin = path.join(home, ".local/bin");
  if (existsSync(bin)) return;
  mkdirSync(bin, { recursive: true });
  for (const agent of ["claude", "codex", "cursor-agent", "kimi"]) {
    symlinkSync(path.join(repo, "tests/fixtures/agents", agent), path.join(bin, agent));
  }
  if (existsSync("/etc/skel/.profile")) copyFileSync("/etc/skel/.profile", path.join(home, ".profile"));
}

/**
 * A Secret Service of the test's own: gnome-keyring-daemon on a private
 * D-Bus session bus, so that a sign-in survives an app restart. Null when
 * either program is missing.
 */
export async function startKeyring(dir) {
  const programs = ["/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon"];
  if (!programs.every((p) => existsSync(p))) return null;
  const runtime = path.join(dir, "keyring-runtime");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const address = `unix:path=${path.join(runtime, "bus")}`;
  const bus = started(spawn(programs[0], ["--session", "--nofork", `--address=${address}`], { stdio: ["ignore", "pipe", "pipe"] }), "dbus-daemon");
  await waitFor(() => existsSync(path.join(runtime, "bus")), { what: "the session bus" });
  const keyring = started(
    spawn(programs[1], ["--foreground", "--unlock", "--components=secrets"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: runtime, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: path.join(runtime, "data") },
      stdio: ["pipe", "pipe", "pipe"],
    }),
    "gnome-keyring-daemon",
  );
  // Creates and unlocks the login keyring with this password.
  keyring.child.stdin.end("keyring password");
  await waitFor(() => existsSync(path.join(runtime, "keyring/control")), { what: `the keyring (${keyring.output()})` });
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async stop() {
      await keyring.stop();
      await bus.stop();
    },
  };
}

function appEnv(home, extraEnv) {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, "data"),
    CORVANTA_ENABLE_DESKTOP_TERMINALS: "1",
    SHELL: "/bin/bash",
    ...extraEnv,
  });
  return env;
}

export function startApp(home, { env: extraEnv = {}, args = [] } = {}) {
  prepareHome(home);
  const dataDir = path.join(home, "data/com.corvanta.desktop.beta");
  const addressFile = path.join(dataDir, "ui-address");
  rmSync(addressFile, { force: true });
  const env = appEnv(home, extraEnv);
  const child = spawn(path.join(buildDir, "corvanta"), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  const app = started(child, "app");
  return {
    ...app,
    address: () =>
      waitFor(
        () => {
          if (!existsSync(addressFile)) return null;
          const text = readFileSync(addressFile, "utf8");
          return text.endsWith("\n") ? text.trim() : null;
        },
        { what: `the app's address (${app.output()})`, timeout: 20_000 },
      ),
  };
}

/**
 * Starts the app a second time with `args`, as the desktop does for a link
 * of the app's scheme; resolves with its exit status once it has handed
 * them to the running instance.
 */
export async function startAgain(home, args, { env: extraEnv = {} } = {}) {
  const second = started(spawn(path.join(buildDir, "corvanta"), args, { env: appEnv(home, extraEnv), stdio: ["ignore", "pipe", "pipe"] }), "second start");
  const timer = setTimeout(() => second.child.kill("SIGKILL"), 20_000);
  const status = await second.exited();
  clearTimeout(timer);
  if (status !== 0) throw new Error(`the second start exited with ${status}: ${second.output()}`);
}

/** What a launcher page forwards to: its refresh URL, read as HTML reads an attribute. */
export function launcherTarget(page) {
  const match = /<meta http-equiv="refresh" content="0;url=([^"]*)">/.exec(page);
  if (!match) return null;
  const entities = { "&lt;": "<", "&gt;": ">", "&quot;": '"', "&#39;": "'", "&amp;": "&" };
  return match[1].replace(/&(?:lt|gt|quot|#39|amp);/g, (entity) => entities[entity]);
}

/**
 * An `xdg-open` that records what it was asked to open in `dir`/opened
 * instead of starting a browser: the test plays the browser. While it runs
 * it also records every process's command line, as any user could read
 * them, and copies the page it was given. Returns the folder to put first
 * on the app's PATH and a reader of the opens, each with its arguments
 * (`argv`), the page's text and a copy of it (`page`, `pageFile`, when it
 * was given a file), the URL it leads to (`url`: the page's target, else
 * the argument) and the command lines (`processes`).
 */
export function recordingOpener(dir) {
  const bin = path.join(dir, "opener-bin");
  const records = path.join(dir, "opened");
  mkdirSync(bin, { recursive: true });
  mkdirSync(records, { recursive: true });
  writeFileSync(
    path.join(bin, "xdg-open"),
    `#!/bin/sh
out='${records}'/$(date +%s%N)
{ printf '%s\\n' "$#"; printf '%s\\n' "$@"; } > "$out.argv"
if [ -f "$1" ]; then cp "$1" "$out.html"; fi
for f in /proc/[0-9]*/cmdline; do tr '\\000' ' ' < "$f"; echo; done > "$out.processes" 2>/dev/null
printf '%s\\n' "$out" >> '${records}/index'
`,
    { mode: 0o755 },
  );
  const index = path.join(records, "index");
  return {
    bin,
    opened: () =>
      (existsSync(index) ? readFileSync(index, "utf8").split("\n").filter(Boolean) : []).map((out) => {
        const [, ...argv] = readFileSync(`${out}.argv`, "utf8").split("\n").slice(0, -1);
        const page = existsSync(`${out}.html`) ? readFileSync(`${out}.html`, "utf8") : null;
        return {
          argv,
          page,
          pageFile: page === null ? null : `${out}.html`,
          url: page === null ? argv[0] : launcherTarget(page),
          processes: readFileSync(`${out}.processes`, "utf8"),
        };
      }),
  };
}

/** A browser context on a fresh profile in `dir`. */
export async function launchBrowser(dir) {
  return chromium.launchPersistentContext(path.join(dir, "chromium"), {
    executablePath: process.env.CORVANTA_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    viewport: { width: 1280, height: 820 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export function tempDir() {
  return mkdtempSync(path.join(tmpdir(), "corvanta-ui-e2e-"));
}

export async function screenshot(page, name) {
  mkdirSync(artifacts, { recursive: true });
  await page.screenshot({ path: path.join(artifacts, `${name}.png`) });
}

/** The text the terminal view shows, scrollback rows included. */
export function terminalText(page, terminalId) {
  return page.locator(`.terminal-view[data-terminal-id="${terminalId}"] .xterm-rows`).innerText();
}

/**
 * Opens the environment sheet from the sign-in screen. The shortcut is heard
 * only once the page has rendered, so this waits for the screen first.
 */
export async function openEnvironmentSheet(page) {
  await page.getByRole("button", { name: "Continue with email" }).waitFor();
  await page.keyboard.press("Control+Shift+E");
  const sheet = page.getByRole("dialog", { name: "Environment" });
  await sheet.waitFor();
  return sheet;
}

/** Points the page at a custom backend through the environment sheet. */
export async function chooseEnvironment(page, origin, { label } = {}) {
  const sheet = await openEnvironmentSheet(page);
  await sheet.getByLabel("Custom").check();
  await sheet.locator('input[name="origin"]').fill(origin);
  if (label) await sheet.locator('input[name="label"]').fill(label);
  await sheet.getByRole("button", { name: "Use this environment" }).click();
  await sheet.waitFor({ state: "detached" });
}

/** Signs in with the code the development backend mailed, up to the workspaces. */
export async function signInWithEmail(page, backend, email) {
  await page.getByRole("button", { name: "Continue with email" }).waitFor();
  await page.fill('input[name="email"]', email);
  await page.getByRole("button", { name: "Continue with email" }).click();
  await page.getByText("Enter the 6-digit code from your email").waitFor();
  await page.fill('input[name="code"]', await waitFor(() => backend.emailCode(email), { what: "the email code" }));
  await page.getByRole("button", { name: "Verify" }).click();
  await page.getByRole("heading", { name: "Workspaces" }).waitFor();
}

/** An afterEach hook that saves what the page showed when a step failed. */
export function screenshotOnFailure(page) {
  return async (t) => {
    const shown = page();
    if (shown && t.passed === false) await screenshot(shown, `failed-${t.name.slice(0, 40).replace(/\W+/g, "-")}`).catch(() => {});
  };
}

/** Creates a terminal through the New terminal dialog; resolves with its ID. */
export async function createTerminal(page, title, folder) {
  await page.getByRole("button", { name: "New terminal" }).click();
  const dialog = page.getByRole("dialog", { name: "New terminal" });
  await dialog.locator('input[name="title"]').fill(title);
  await dialog.locator('input[name="folder"]').fill(folder);
  await dialog.getByRole("button", { name: "Create terminal" }).click();
  await dialog.waitFor({ state: "detached" });
  return page.locator(".terminal-row", { hasText: title }).getAttribute("data-terminal-id");
}

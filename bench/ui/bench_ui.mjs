// The user interface's speed in the page, against a bare baseline measured
// in the same run: a minimal xterm.js page on a WebSocket to a
// pseudo-terminal (bare_terminal.mjs). Runs the real app with the
// development backend and Debian's Chromium, as the browser tests do.
//
//   node bench/ui/bench_ui.mjs [--smoke] [--probes N] [--flood-bytes N]
//
// Figures: keypress to echo painted (p50, p99; both terminals run the fake
// agent, which reads lines, so the terminal echoes), a flood into an open
// view (the longest frame while it runs and the time from its end until the
// view shows its last line), first paint and the size of the built UI. Each
// figure is printed, and as a line "summary {...}" for scripts/bench. Goals are
// reported, never enforced; the run fails only when a measurement cannot be
// taken (an echo or the flood's last line never shows).
//
// CORVANTA_BUILD_DIR names the build whose app runs (build).
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import { BARE_ASSET_FILES, BARE_PAGE, startBareTerminal } from "./bare_terminal.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const buildDir = path.resolve(repo, process.env.CORVANTA_BUILD_DIR ?? "build");
// Failure screenshots go beside the build, not among the browser tests'.
process.env.CORVANTA_E2E_ARTIFACTS ??= path.join(buildDir, "ui-bench");
const { chooseEnvironment, createTerminal, launchBrowser, screenshot, signInWithEmail, startApp, startBackend, tempDir, waitFor } =
  await import("../../ui/e2e/harness.mjs");

const { values: options } = parseArgs({
  options: {
    smoke: { type: "boolean", default: false },
    probes: { type: "string" },
    "flood-bytes": { type: "string" },
  },
});
const smoke = options.smoke;
const PROBES = Number(options.probes ?? (smoke ? 20 : 300));
const FLOOD_BYTES = Number(options["flood-bytes"] ?? (smoke ? 1_000_000 : 50_000_000));
const ROUNDS = smoke ? 2 : 6;
const LOADS = smoke ? 1 : 5;
const FLOOD_TIMEOUT_MS = 600_000;
const ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const LINE = 40; // keys per line before Enter

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const round = (n, digits = 2) => Math.round(n * 10 ** digits) / 10 ** digits;

function summary(figure, unit, value, baseline, baselineValue, goal) {
  const ratio = baselineValue > 0 ? value / baselineValue : null;
  console.log(
    `${figure}: ${round(value)} ${unit} against ${round(baselineValue)} ${unit} (${baseline})` +
      (ratio === null ? "" : `, ratio ${round(ratio, 3)}`) + (goal ? `, goal ${goal}` : ""),
  );
  console.log(`summary ${JSON.stringify({ figure, unit, value, baseline, baselineValue, ratio, goal })}`);
}

// The rows' visible lines, without trailing blanks.
const lastLines = (page, selector, n) =>
  page.evaluate(
    ([s, count]) =>
      Array.from(document.querySelector(`${s} .xterm-rows`).children, (r) => r.textContent.replace(/[\s\u00a0]+$/, ""))
        .filter(Boolean)
        .slice(-count),
    [selector, n],
  );

/** One side of the echo comparison: a page whose terminal runs the fake agent, reading lines. */
class EchoSide {
  samples = [];
  parts = [];
  #line = "";
  #lines = 0;
  constructor(page, selector) {
    this.page = page;
    this.selector = selector;
  }

  async probe(count) {
    await this.page.bringToFront();
    await this.page.locator(`${this.selector} .xterm-helper-textarea`).focus();
    for (let i = 0; i < count; i++) {
      if (this.#line.length === LINE) await this.#newLine();
      const key = ALPHABET[(this.#line.length * 7 + this.#lines) % ALPHABET.length];
      const expected = this.#line + key;
      await this.page.evaluate(([s, e]) => window.uiBench.armEcho(s, e), [this.selector, expected]);
      await this.page.keyboard.press(key);
      const result = await this.page.evaluate(() => window.uiBench.echoResult());
      this.samples.push(result.total);
      if (result.roundTrip !== null) this.parts.push(result);
      this.#line = expected;
      // Keys land at any point of a frame, not in step with the painting.
      await sleep(Math.random() * 20);
    }
  }

  /** Median milliseconds of each part of an echo, as a line of text. */
  describeParts() {
    const median = (name) => round(percentile(this.parts.map((p) => p[name]), 50));
    const p99 = (name) => round(percentile(this.parts.map((p) => p[name]), 99));
    return (
      `key to sent ${median("toSend")} (p99 ${p99("toSend")}), sent to echo received ${median("roundTrip")} ` +
      `(p99 ${p99("roundTrip")}), received to painted ${median("toPaint")} (p99 ${p99("toPaint")}) ms`
    );
  }

  /** Ends the line being typed, so that the agent reads the next command afresh. */
  async finishLine() {
    await this.page.bringToFront();
    if (this.#line) await this.#newLine();
  }

  // Enter; the agent answers the line, and the next starts on an empty row.
  async #newLine() {
    const line = this.#line;
    await this.page.keyboard.press("Enter");
    await waitFor(async () => (await lastLines(this.page, this.selector, 1))[0] === `got: ${line}`, {
      what: "the agent's answer",
    });
    this.#line = "";
    this.#lines++;
  }
}

/** Waits for a flood armed in `page` and the stamp of its end; the figures of one side. */
async function floodFigures(page, stampFile, startedAt) {
  const result = await page.evaluate(() => window.uiBench.floodResult());
  if (result.error) throw new Error(`the flood's last line never showed: ${result.error}`);
  const endedAt = await waitFor(
    () => existsSync(stampFile) && Number(readFileSync(stampFile, "utf8")) * 1000,
    { what: "the flood's end stamp" },
  );
  // What still reached the page after the flood had ended: output queued
  // on the way, outside the view's own bounded buffer.
  const late = result.arrivals.filter(([at]) => at > endedAt);
  return {
    lateBytes: late.reduce((sum, [, bytes]) => sum + bytes, 0),
    lastArrivalAfterEnd: late.length ? late[late.length - 1][0] - endedAt : 0,
    longestFrame: result.longestFrame,
    framesOver100: result.framesOver100,
    frameCount: result.frameCount,
    longestTask: result.longestTask,
    lastLineAfterEnd: Math.max(0, result.shownAt - endedAt),
    floodSeconds: (endedAt - startedAt) / 1000,
  };
}

function describeFlood(name, f) {
  console.log(
    `  ${name}: flood written in ${round(f.floodSeconds)} s (${round(FLOOD_BYTES / 1e6 / f.floodSeconds)} MB/s), ` +
      `${f.frameCount} frames, longest ${round(f.longestFrame)} ms, ${f.framesOver100} over 100 ms, ` +
      `longest task ${round(f.longestTask)} ms, last line ${round(f.lastLineAfterEnd)} ms after the end, ` +
      `${round(f.lateBytes / 1e6)} MB of messages arrived after the end (the last ${round(f.lastArrivalAfterEnd)} ms after it)` +
      (f.catchUps === undefined ? "" : `; caught up from the snapshot ${f.catchUps} times`),
  );
}

function files(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? files(path.join(dir, entry.name)) : [path.join(dir, entry.name)],
  );
}

// First paint (the bare page's empty terminal has no contentful paint).
async function medianFirstPaint(page, load) {
  const paints = [];
  for (let i = 0; i < LOADS; i++) {
    await load(i);
    paints.push(
      await waitFor(() => page.evaluate(() => window.uiBench.firstPaint()).then((p) => p.firstPaint !== null && p), {
        what: "first paint",
      }),
    );
  }
  const median = (name) => percentile(paints.map((p) => p[name] ?? NaN), 50);
  return { firstPaint: median("firstPaint"), contentful: median("firstContentfulPaint"), cold: paints[0].firstPaint };
}

const dir = tempDir();
const home = path.join(dir, "home");
const project = path.join(home, "project");
mkdirSync(project, { recursive: true });
const appStamp = path.join(dir, "app-flood-end");
let backend, app, bare, context, appPage, terminalSize;
let attaches = 0;
let status = 0;
try {
  backend = await startBackend(dir);
  app = startApp(home, { env: { FAKE_AGENT_FLOOD_STAMP: appStamp } });
  bare = await startBareTerminal({ stampFile: path.join(dir, "bare-flood-end") });
  context = await launchBrowser(dir);
  await context.addInitScript({ path: path.join(here, "page_probes.js") });
  appPage = context.pages()[0] ?? (await context.newPage());
  // The size the view asks of its terminal and its attaches (a view that
  // fell behind attaches again to catch up), as the bridge carries them.
  appPage.on("websocket", (socket) =>
    socket.on("framesent", ({ payload }) => {
      if (typeof payload !== "string" || !/"terminal_(resize|attach)"/.test(payload)) return;
      const frame = JSON.parse(payload);
      if (frame.cmd === "terminal_resize") terminalSize = frame.args;
      if (frame.cmd === "terminal_attach") attaches++;
    }),
  );
  const barePage = await context.newPage();

  // First paint of each page: the first load is cold, the median counts reloads too.
  const address = await app.address();
  const appPaint = await medianFirstPaint(appPage, async (i) => {
    if (i === 0) await appPage.goto(address);
    else await appPage.reload();
    await appPage.getByRole("button", { name: "Continue with email" }).waitFor();
  });
  const barePaint = await medianFirstPaint(barePage, (i) => barePage.goto(`${bare.base}/?load=${i}`));

  // A terminal of the fake agent in the app; the bare page's gets its size.
  await chooseEnvironment(appPage, backend.base);
  await signInWithEmail(appPage, backend, "bench@example.test");
  await appPage.getByRole("link", { name: "Personal" }).click();
  const terminalId = await createTerminal(appPage, "Bench", project);
  const appTerminal = `.terminal-view[data-terminal-id="${terminalId}"]`;
  await waitFor(async () => (await lastLines(appPage, appTerminal, 5)).some((l) => l.startsWith("fake-claude ready")), {
    what: "the agent to start",
  });
  await waitFor(() => terminalSize, { what: "the terminal's size" });
  const size = `rows=${terminalSize.rows}&cols=${terminalSize.cols}`;
  await screenshot(appPage, "app-terminal");

  // Keypress to echo painted, in alternating rounds so that load on the
  // machine falls on both sides alike.
  await barePage.goto(`${bare.base}/?mode=echo&${size}`);
  await waitFor(() => barePage.evaluate(() => window.bareTerminalOpen === true), { what: "the bare terminal" });
  await waitFor(async () => (await lastLines(barePage, "#screen", 5)).some((l) => l.startsWith("fake-claude ready")), {
    what: "the bare terminal's agent",
  });
  const appEcho = new EchoSide(appPage, appTerminal);
  const bareEcho = new EchoSide(barePage, "#screen");
  for (let r = 0; r < ROUNDS; r++) {
    const count = Math.ceil(PROBES / ROUNDS);
    await bareEcho.probe(count);
    await appEcho.probe(count);
  }
  await appEcho.finishLine();

  // The flood: the app's view, then the bare page (which has no flow control).
  const marker = `flood done ${FLOOD_BYTES}`;
  await appPage.keyboard.type(`flood ${FLOOD_BYTES}`);
  await appPage.evaluate(([s, m, t]) => window.uiBench.armFlood(s, m, t), [appTerminal, marker, FLOOD_TIMEOUT_MS]);
  let startedAt = Date.now();
  const attachesBefore = attaches;
  await appPage.keyboard.press("Enter");
  const appFlood = await floodFigures(appPage, appStamp, startedAt);
  appFlood.catchUps = attaches - attachesBefore;
  await screenshot(appPage, "app-after-flood");

  await barePage.bringToFront();
  await barePage.goto(`${bare.base}/?mode=flood&bytes=${FLOOD_BYTES}&connect=later&${size}`);
  await barePage.evaluate(([m, t]) => window.uiBench.armFlood("#screen", m, t), [marker, FLOOD_TIMEOUT_MS]);
  startedAt = Date.now();
  await barePage.evaluate(() => window.bareConnect());
  const bareFlood = await floodFigures(barePage, path.join(dir, "bare-flood-end"), startedAt);

  // The built UI against what the bare page loads.
  const dist = path.join(buildDir, "src/shell/ui-dist");
  const built = files(dist).map((file) => ({ file: path.relative(dist, file), bytes: statSync(file).size }));
  const total = built.reduce((sum, f) => sum + f.bytes, 0);
  const biggest = built.reduce((a, b) => (b.bytes > a.bytes ? b : a));
  const bareSizes = BARE_ASSET_FILES.map((file) => statSync(file).size);
  const bareTotal = bareSizes.reduce((a, b) => a + b, Buffer.byteLength(BARE_PAGE));

  const bareName = "bare xterm.js page on a pseudo-terminal";
  const mb = Math.round(FLOOD_BYTES / 1e6);
  console.log(`== UI in Chromium (${PROBES} keys a side, ${mb} MB flood)`);
  summary("UI keypress to echo painted p50", "ms", percentile(appEcho.samples, 50), bareName, percentile(bareEcho.samples, 50), "<= 1.5x");
  summary("UI keypress to echo painted p99", "ms", percentile(appEcho.samples, 99), bareName, percentile(bareEcho.samples, 99), "<= 1.5x");
  console.log(`  app, medians of the parts: ${appEcho.describeParts()}`);
  console.log(`  bare, medians of the parts: ${bareEcho.describeParts()}`);
  describeFlood("app", appFlood);
  describeFlood("bare", bareFlood);
  summary(`UI longest frame during a ${mb} MB flood`, "ms", appFlood.longestFrame, bareName, bareFlood.longestFrame, "<= 100 ms");
  summary(`UI last line shown after a ${mb} MB flood ends`, "ms", appFlood.lastLineAfterEnd, bareName, bareFlood.lastLineAfterEnd, "<= 1000 ms");
  console.log(
    `  first paint of the first (cold) load: app ${round(appPaint.cold)} ms, bare ${round(barePaint.cold)} ms; ` +
      `the app's first contentful paint ${round(appPaint.contentful)} ms`,
  );
  summary("UI first paint (median of loads)", "ms", appPaint.firstPaint, bareName, barePaint.firstPaint, "");
  console.log(`  biggest file of the built UI: ${biggest.file}`);
  summary("UI bundle size (ui-dist total)", "KiB", total / 1024, "xterm.js and its CSS", bareTotal / 1024, "");
  summary("UI biggest bundle file", "KiB", biggest.bytes / 1024, "xterm.js alone", bareSizes[0] / 1024, "");
} catch (error) {
  console.error(`bench_ui: ${error.stack ?? error}`);
  if (appPage) await screenshot(appPage, "failed").catch(() => {});
  status = 1;
} finally {
  await context?.close().catch(() => {});
  await bare?.stop().catch(() => {});
  await app?.stop("SIGKILL");
  await backend?.stop();
}
// The app's journals hold the whole flood.
rmSync(dir, { recursive: true, force: true });
process.exit(status);

// A page left open while the app restarts: it gets back in on its own when
// the new start listens on the same port, and otherwise says to start
// Corvanta again, never following a stranger that took the port. The sign-in
// lives in a Secret Service of the test's own, so it survives the restart.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { chooseEnvironment, createTerminal, launchBrowser, screenshot, signInWithEmail, startApp, startBackend, startKeyring, tempDir, terminalText, waitFor } from "./harness.mjs";

const email = "lin@example.test";
let dir, backend, keyring, app, context, page, project, terminalId;

function start() {
  app = startApp(path.join(dir, "home"), { env: keyring.env });
  return app.address();
}

// With terminals running the quit guard asks the open page first, which
// lets them stop; without, the app just quits.
async function quit({ running }) {
  app.child.kill("SIGTERM");
  if (running) {
    const dialog = page.getByRole("dialog", { name: "Stop terminals and quit?" });
    await dialog.getByRole("button", { name: "Stop and quit" }).click();
  }
  assert.equal(await app.exited(), 0);
}

const port = (url) => new URL(url).port;

before(async () => {
  dir = tempDir();
  project = path.join(dir, "home/project");
  mkdirSync(project, { recursive: true });
  backend = await startBackend(dir);
  keyring = await startKeyring(dir);
  if (!keyring) return;
  const address = await start();
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(address);
});

afterEach(async (t) => {
  if (page && t.passed === false) await screenshot(page, `failed-restart-${t.name.slice(0, 40).replace(/\W+/g, "-")}`).catch(() => {});
});

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await keyring?.stop();
  await backend?.stop();
});

describe("a page left open across an app restart", { concurrency: false }, () => {
  it("signs in and runs a terminal", async (t) => {
    if (!keyring) return t.skip("dbus-daemon and gnome-keyring-daemon are installed by scripts/setup");
    await chooseEnvironment(page, backend.base);
    await signInWithEmail(page, backend, email);
    await page.getByRole("link", { name: "Personal" }).click();
    terminalId = await createTerminal(page, "Kept across restarts", project);
    await waitFor(async () => (await terminalText(page, terminalId)).includes("fake-claude ready"), { what: "the terminal to start" });
    await page.keyboard.type("before the restart");
    await page.keyboard.press("Enter");
    await waitFor(async () => (await terminalText(page, terminalId)).includes("got: before the restart"), { what: "the echo" });
  });

  it("gets back in by itself on the same port, still signed in, with the terminal's scrollback", async (t) => {
    if (!keyring) return t.skip("no Secret Service");
    const before = page.url();
    // Marks this document: getting back in loads a new one.
    await page.evaluate(() => (window.corvantaOldPage = true));
    await quit({ running: true });
    await page.getByText("Disconnected from Corvanta. Reconnecting…").waitFor();
    const address = await start();
    assert.equal(port(address), port(before), "the new start takes the previous port");
    // The page finds the new start, follows a fresh address and comes back on its route.
    await waitFor(async () => !(await page.evaluate(() => window.corvantaOldPage).catch(() => true)), {
      what: "the page to get back in",
      timeout: 30_000,
    });
    await page.locator(".terminal-row", { hasText: "Kept across restarts" }).waitFor();
    assert.equal(await page.getByText("Disconnected from Corvanta").count(), 0);
    assert.equal(new URL(page.url()).hash, new URL(before).hash);
    assert.doesNotMatch(page.url(), /token=|ui-key=/);
    await page.locator(".terminal-row", { hasText: "Kept across restarts" }).getByText("Stopped when Corvanta quit").waitFor();
    assert.equal(await page.getByRole("button", { name: "Continue with email" }).count(), 0);
    await waitFor(async () => (await terminalText(page, terminalId)).includes("got: before the restart"), { what: "the scrollback" });
    await screenshot(page, "14-back-after-restart");
  });

  it("asks to start Corvanta again when a stranger holds the port, and does not follow it", async (t) => {
    if (!keyring) return t.skip("no Secret Service");
    const before = page.url();
    await quit({ running: false });
    // Whatever took the port answers with an address of its own and a made-up proof.
    let asked = 0;
    const stranger = createServer((request, response) => {
      if (request.url.startsWith("/reenter")) asked++;
      response.setHeader("content-type", "application/json");
      response.end(JSON.stringify({ address: `http://127.0.0.1:${port(before)}/?token=lure`, proof: "made-up" }));
    });
    await new Promise((resolve) => stranger.listen(Number(port(before)), "127.0.0.1", resolve));
    try {
      const address = await start();
      assert.notEqual(port(address), port(before));
      await page.getByText("Corvanta is not running at this address. Start Corvanta again to get back in.").waitFor({ timeout: 30_000 });
      assert.ok(asked > 0);
      assert.equal(page.url(), before);
      await screenshot(page, "15-start-corvanta-again");
      // Starting Corvanta again gives the browser a fresh address: still signed in.
      await page.goto(address);
      await page.getByRole("heading", { name: "Workspaces" }).waitFor();
    } finally {
      stranger.closeAllConnections();
      await new Promise((resolve) => stranger.close(resolve));
    }
  });
});

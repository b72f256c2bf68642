// The user interface in Chromium against the real app, the development
// backend and the fake agents: one user's session from sign-in to quit and
// restart, in order.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launchBrowser, openEnvironmentSheet, screenshot, screenshotOnFailure, signInWithEmail, startApp, startBackend, tempDir, terminalText, waitFor } from "./harness.mjs";

const email = "ada@example.test";
let dir, backend, app, context, page, project;

const signIn = () => signInWithEmail(page, backend, email);

async function openWorkspace() {
  await page.getByRole("link", { name: "Personal" }).click();
  await page.getByRole("heading", { name: "Terminal work" }).waitFor();
}

function row(title) {
  return page.locator(".terminal-row", { hasText: title });
}

async function newTerminal(title) {
  await page.getByRole("button", { name: "New terminal" }).click();
  const dialog = page.getByRole("dialog", { name: "New terminal" });
  await dialog.locator('input[name="title"]').fill(title);
  await dialog.locator('input[name="folder"]').fill(project);
  await dialog.getByRole("button", { name: "Create terminal" }).click();
  await dialog.waitFor({ state: "detached" });
  const id = await row(title).getAttribute("data-terminal-id");
  await waitFor(async () => (await terminalText(page, id)).includes("fake-claude ready"), { what: `${title} to start` });
  return id;
}

function overlaps(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

async function typeLine(text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

before(async () => {
  dir = tempDir();
  project = path.join(dir, "home/project");
  mkdirSync(project, { recursive: true });
  backend = await startBackend(dir);
  app = startApp(path.join(dir, "home"));
  context = await launchBrowser(dir);
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(await app.address());
});

// What the page showed when a step failed.
afterEach(screenshotOnFailure(() => page));

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await backend?.stop();
});

describe("a new user's session", { concurrency: false }, () => {
  it("signs in with an email code against the environment chosen on the sheet", async () => {
    await page.getByText("Environment: Local").waitFor();
    await screenshot(page, "01-login");
    const sheet = await openEnvironmentSheet(page);
    await sheet.getByLabel("Custom").check();
    await sheet.locator('input[name="origin"]').fill("https://elsewhere.example");
    await sheet.getByRole("button", { name: "Use this environment" }).click();
    await sheet.getByText("Release builds can only target").waitFor();
    await sheet.locator('input[name="origin"]').fill(backend.base);
    await sheet.locator('input[name="label"]').fill("Dev backend");
    await screenshot(page, "02-environment-sheet");
    await sheet.getByRole("button", { name: "Use this environment" }).click();
    await sheet.waitFor({ state: "detached" });
    await page.getByText("Environment: Dev backend").waitFor();
    await signIn();
    await screenshot(page, "03-workspaces");
  });

  it("installs Claude Code's hooks through the terminal setup dialog", async () => {
    await openWorkspace();
    await page.getByRole("button", { name: "Terminal setup" }).click();
    const dialog = page.getByRole("dialog", { name: "Terminal setup" });
    await dialog.getByText("claude found").waitFor();
    await screenshot(page, "04-terminal-setup");
    await dialog.locator('li[data-provider="claude-code"]').getByRole("button", { name: "Review setup" }).click();
    await dialog.getByText("These exact actions run visibly after you confirm.").waitFor();
    await dialog.getByRole("button", { name: "Open setup terminal" }).click();
    const setup = row("Set up Claude Code");
    await setup.getByText("Exited 0").waitFor({ timeout: 20_000 });
    const id = await setup.getAttribute("data-terminal-id");
    assert.match(await terminalText(page, id), /corvanta@corvanta\s+enabled/);
  });

  it("keeps the focus inside a dialog until Escape closes it", async () => {
    const opener = page.getByRole("button", { name: "New terminal" });
    await opener.click();
    const dialog = page.getByRole("dialog", { name: "New terminal" });
    await dialog.locator('input[name="title"]').waitFor();
    const focusInDialog = () => dialog.evaluate((element) => element.contains(document.activeElement));
    assert.equal(await focusInDialog(), true);
    // More presses than the dialog has controls, both ways round.
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < 12; i++) {
        await page.keyboard.press(key);
        assert.equal(await focusInDialog(), true, `${key} ${i + 1} left the dialog`);
      }
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal(await opener.evaluate((element) => element === document.activeElement), true);
  });

  let echoId;
  it("creates a terminal that echoes what is typed, fast keys in order", async () => {
    echoId = await newTerminal("Echo test");
    await typeLine("hello corvanta");
    const burst = "abcdefghijklmnopqrstuvwxyz0123456789";
    await page.keyboard.type(burst, { delay: 0 });
    await page.keyboard.press("Enter");
    await waitFor(async () => (await terminalText(page, echoId)).includes(`got: ${burst}`), { what: "the echo" });
    assert.match(await terminalText(page, echoId), /got: hello corvanta/);
    // No download host answers here, so the update check fails: its notice
    // must leave the terminal and the Keys panel uncovered.
    const banner = page.locator(".update-banner", { hasText: "Update check failed" });
    await banner.waitFor({ timeout: 30_000 });
    const view = page.locator(`.terminal-view[data-terminal-id="${echoId}"]`);
    for (const covered of [view.locator(".screen"), view.getByRole("button", { name: "Tab" }), view.getByRole("button", { name: "Enter" })]) {
      assert.equal(overlaps(await banner.boundingBox(), await covered.boundingBox()), false);
    }
    await screenshot(page, "05-terminal");
  });

  it("keeps up with a flood of output and stays responsive", async () => {
    await typeLine("flood 8000000");
    await waitFor(async () => (await terminalText(page, echoId)).includes("flood done 8000000"), { what: "the end of the flood", timeout: 90_000 });
    await typeLine("after the flood");
    await waitFor(async () => (await terminalText(page, echoId)).includes("got: after the flood"), { what: "the echo after the flood" });
  });

  it("asks permission on a card; Allow once lets the agent go on and the card shows Answered", async () => {
    await typeLine("ask-permission ls -la");
    const card = page.locator(".pelloran .card", { hasText: "Claude Code needs approval" });
    await card.waitFor();
    assert.match(await card.innerText(), /Bash wants to run this command\.\s+ls -la/);
    assert.equal(await page.getByTestId("inbox-count").innerText(), "1");
    assert.match(await page.title(), /^\(1\) Corvanta Beta$/);
    await screenshot(page, "06-permission-card");

    await page.getByRole("button", { name: /^Inbox/ }).click();
    await page.getByRole("heading", { name: "1 needs you" }).waitFor();
    await page.locator(".inbox .card").getByText("Echo test").waitFor();
    await screenshot(page, "07-inbox");
    await page.getByRole("button", { name: "Terminals", exact: true }).click();

    await card.getByRole("button", { name: "Allow once" }).click();
    await card.getByText("Answered").waitFor();
    await waitFor(async () => (await terminalText(page, echoId)).includes("permission allowed"), { what: "the agent to go on" });
    assert.equal(await page.getByTestId("inbox-count").count(), 0);
    await page.getByRole("button", { name: /^Inbox/ }).click();
    await page.getByRole("heading", { name: "Nothing needs you" }).waitFor();
    await page.getByRole("heading", { name: "Handled" }).waitFor();
    await page.getByRole("button", { name: "Terminals", exact: true }).click();
  });

  it("answers a permission request from the Inbox; the agent gets the denial and the card in the terminal view follows", async () => {
    // Back from the Inbox the view shows its snapshot again; keys wait for that.
    await waitFor(async () => (await terminalText(page, echoId)).includes("permission allowed"), { what: "the snapshot" });
    await page.locator(`.terminal-view[data-terminal-id="${echoId}"] .xterm`).click();
    await typeLine("ask-permission rm -rf build");
    await page.getByTestId("inbox-count").waitFor();
    await page.getByRole("button", { name: /^Inbox/ }).click();
    await page.getByRole("heading", { name: "1 needs you" }).waitFor();
    const card = page.locator(".inbox .card.pending", { hasText: "rm -rf build" });
    assert.match(await card.innerText(), /Echo test/);
    await card.getByRole("button", { name: "Deny" }).click();
    await page.getByRole("heading", { name: "Nothing needs you" }).waitFor();
    const handled = page.locator(".inbox .card", { hasText: "rm -rf build" });
    assert.match(await handled.innerText(), /Answered · Your answer: Deny/);
    assert.equal(await page.getByTestId("inbox-count").count(), 0);
    assert.equal(await page.title(), "Corvanta Beta");
    await screenshot(page, "07b-inbox-answered");

    await page.getByRole("button", { name: "Terminals", exact: true }).click();
    await waitFor(async () => (await terminalText(page, echoId)).includes("permission denied: Denied in Corvanta"), { what: "the agent to get the denial" });
    await page.locator(".pelloran .card", { hasText: "rm -rf build" }).getByText("Answered").waitFor();
    await page.locator(`.terminal-view[data-terminal-id="${echoId}"] .xterm`).click();
  });

  it("keeps the user signed in and the terminal running across a reload", async () => {
    await page.reload();
    await page.getByRole("heading", { name: "Terminal work" }).waitFor();
    await row("Echo test").getByText("Running").waitFor();
    await waitFor(async () => (await terminalText(page, echoId)).includes("permission allowed"), { what: "the scrollback after reload" });
    await page.locator(`.terminal-view[data-terminal-id="${echoId}"] .xterm`).click();
    await typeLine("after reload");
    await waitFor(async () => (await terminalText(page, echoId)).includes("got: after reload"), { what: "the echo after reload" });
  });

  it("copies with Ctrl-C when text is selected, and interrupts without a selection", async () => {
    const id = await newTerminal("Interrupt me");
    const first = await page.locator(`.terminal-view[data-terminal-id="${id}"] .xterm-rows > div`).first().boundingBox();
    await page.mouse.move(first.x + 1, first.y + first.height / 2);
    await page.mouse.down();
    await page.mouse.move(first.x + 90, first.y + first.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.press("Control+c");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.ok(copied.length > 3 && "fake-claude ready".startsWith(copied), `copied ${JSON.stringify(copied)}`);
    await row("Interrupt me").getByText("Running").waitFor();
    await page.keyboard.press("Control+c");
    await row("Interrupt me").getByText(/^Exited/).waitFor();
  });

  it("starts an exited terminal again from its header, then stops and archives it", async () => {
    const header = page.locator(".terminal-header", { hasText: "Interrupt me" });
    await header.getByRole("button", { name: /^(Reopen|Retry resume|Resume session)$/ }).click();
    await row("Interrupt me").getByText("Running").waitFor();
    await page.locator(".pelloran").getByText(/^(Resumed the saved|Started a fresh) Claude Code session\.$/).waitFor();
    await header.getByRole("button", { name: "Stop and archive" }).click();
    const dialog = page.getByRole("dialog", { name: "Stop and archive this terminal?" });
    await dialog.getByRole("button", { name: "Stop and archive" }).click();
    await row("Interrupt me").getByText(/^Archived/).waitFor();
    await screenshot(page, "08a-archived");
  });

  it("lists 8 of 10 running terminals before signing out, and Cancel keeps them running", async () => {
    for (let i = 1; i <= 9; i++) await newTerminal(`Batch ${i}`);
    await page.getByRole("button", { name: "Sign out" }).click();
    const dialog = page.getByRole("dialog", { name: "Stop running terminals?" });
    await dialog.waitFor();
    const text = await dialog.innerText();
    assert.match(text, /10 active or recovery-needed terminal sessions must be settled before Corvanta can sign out\./);
    assert.equal((text.match(/^• /gm) ?? []).length, 9);
    assert.match(text, /• and 2 more/);
    await screenshot(page, "08-transition-dialog");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    await row("Batch 9").getByText("Running").waitFor();
    await page.locator(`.terminal-view[data-terminal-id="${echoId}"]`).waitFor({ state: "attached" });
    await page.locator(".tab", { hasText: "Echo test" }).getByRole("button").first().click();
    await page.locator(`.terminal-view[data-terminal-id="${echoId}"] .xterm`).click();
    await typeLine("still here");
    await waitFor(async () => (await terminalText(page, echoId)).includes("got: still here"), { what: "input after cancel" });
  });

  it("quits through the quit guard, and after a restart shows the scrollback", async () => {
    app.child.kill("SIGTERM");
    const dialog = page.getByRole("dialog", { name: "Stop terminals and quit?" });
    await dialog.waitFor();
    await screenshot(page, "09-quit-guard");
    await dialog.getByRole("button", { name: "Stop and quit" }).click();
    assert.equal(await app.exited(), 0);

    app = startApp(path.join(dir, "home"));
    await page.goto(await app.address());
    // No Secret Service in this test: the sign-in lived in the app's memory.
    await signIn();
    await openWorkspace();
    await row("Echo test").getByText("Stopped when Corvanta quit").waitFor();
    await row("Echo test").locator(".row-main").click();
    await waitFor(async () => (await terminalText(page, echoId)).includes("got: still here"), { what: "the scrollback after restart" });
    await screenshot(page, "10-after-restart");
  });

  it("shows Devices & remote control and Builds & channels", async () => {
    await page.getByRole("link", { name: "Devices" }).click();
    await page.getByRole("heading", { name: "Devices & remote control" }).waitFor();
    await screenshot(page, "12-devices");
    await page.getByRole("link", { name: "Builds & channels" }).click();
    await page.getByText("following beta").waitFor();
    await screenshot(page, "13-builds-and-channels");
  });
});

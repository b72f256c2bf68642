// Environment links. One that starts the app (the desktop runs it with the
// link as its argument) reaches the page like a link opened later: the
// sheet proposes that environment, once. Any page or program can open such
// a link, so the proposal applies only on a click of its own button: keys
// the user was typing when it arrived cannot switch the backend.
import assert from "node:assert/strict";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { launchBrowser, screenshot, screenshotOnFailure, startAgain, startApp, startBackend, tempDir } from "./harness.mjs";

let dir, home, backend, app, context, page;

const envLink = (origin) => `corvanta-desktop-beta://env?origin=${encodeURIComponent(origin)}`;

before(async () => {
  dir = tempDir();
  home = path.join(dir, "home");
  backend = await startBackend(dir);
  app = startApp(home, { args: [envLink(backend.base)] });
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(await app.address());
});

afterEach(screenshotOnFailure(() => page));

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await backend?.stop();
});

describe("environment links", { concurrency: false }, () => {
  const proposal = () => page.getByRole("dialog", { name: "Switch environment?" });
  const host = (origin) => new URL(origin).host;

  it("proposes the environment of the link the app was started with, and only once", async () => {
    await proposal().waitFor();
    await proposal().getByText(`${backend.base}/`).waitFor();
    await screenshot(page, "24-start-link-environment");
    await proposal().getByRole("button", { name: `Switch to ${host(backend.base)}` }).click();
    await proposal().waitFor({ state: "detached" });
    await page.getByText(`Environment: ${host(backend.base)}`).waitFor();

    await page.reload();
    await page.getByRole("button", { name: "Continue with email" }).waitFor();
    assert.equal(await proposal().count(), 0, "a reload does not propose the link again");
  });

  it("keeps the backend when the user, typing, presses Enter as the proposal opens", async () => {
    const elsewhere = "http://127.0.0.1:9";
    const email = page.locator('input[name="email"]');
    await email.click();
    await page.keyboard.type("lin@exa");
    await startAgain(home, [envLink(elsewhere)]);
    await proposal().waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel", "the keyboard starts on Cancel");
    await screenshot(page, "25-environment-link-proposal");
    await page.keyboard.type("mple.test");
    await page.keyboard.press("Enter");
    await proposal().waitFor({ state: "detached" });
    await page.getByText(`Environment: ${host(backend.base)} · ${backend.base}/`).waitFor();

    // A click on its own button is the user's choice.
    await startAgain(home, [envLink(elsewhere)]);
    await proposal().waitFor();
    await proposal().getByRole("button", { name: `Switch to ${host(elsewhere)}` }).click();
    await proposal().waitFor({ state: "detached" });
    await page.getByText(`Environment: ${host(elsewhere)} · ${elsewhere}/`).waitFor();
  });
});

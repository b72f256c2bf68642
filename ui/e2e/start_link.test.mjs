// A link of the app's scheme that starts the app (the desktop runs it with
// the link as its argument) reaches the page like a link opened later: here
// an environment link opens the sheet proposing that environment, once.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, it } from "node:test";
import { launchBrowser, screenshot, startApp, startBackend, tempDir } from "./harness.mjs";

let dir, backend, app, context, page;

before(async () => {
  dir = tempDir();
  backend = await startBackend(dir);
  const link = `corvanta-desktop-beta://env?origin=${encodeURIComponent(backend.base)}`;
  app = startApp(path.join(dir, "home"), { args: [link] });
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(await app.address());
});

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await backend?.stop();
});

it("opens the environment sheet for the link the app was started with, and only once", async () => {
  const sheet = page.getByRole("dialog", { name: "Environment" });
  await sheet.waitFor();
  assert.equal(await sheet.getByLabel("Custom").isChecked(), true);
  assert.ok((await sheet.locator('input[name="origin"]').inputValue()).startsWith(backend.base));
  await screenshot(page, "24-start-link-environment");
  await sheet.getByRole("button", { name: "Use this environment" }).click();
  await sheet.waitFor({ state: "detached" });
  await page.getByText(`Environment: ${new URL(backend.base).host}`).waitFor();

  await page.reload();
  await page.getByRole("button", { name: "Continue with email" }).waitFor();
  assert.equal(await sheet.count(), 0, "a reload does not propose the link again");
});

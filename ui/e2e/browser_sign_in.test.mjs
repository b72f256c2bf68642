// Browser sign-in in the desktop: the app opens the system browser on the
// backend's sign-in page through a private launcher page (here the test
// plays the browser and reads the process table meanwhile), and the page's
// redirect to the app's link scheme comes back the way the desktop delivers
// it, as a second start of the app that hands the link to the running one.
import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { after, afterEach, before, describe, it } from "node:test";
import { chooseEnvironment, launchBrowser, recordingOpener, screenshot, screenshotOnFailure, startAgain, startApp, startBackend, tempDir, waitFor } from "./harness.mjs";

let dir, home, env, backend, app, opener, context, page;

before(async () => {
  dir = tempDir();
  home = path.join(dir, "home");
  opener = recordingOpener(dir);
  env = { PATH: `${opener.bin}:${process.env.PATH}` };
  backend = await startBackend(dir);
  app = startApp(home, { env });
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(await app.address());
  await chooseEnvironment(page, backend.base, { label: "Dev backend" });
});

afterEach(screenshotOnFailure(() => page));

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await backend?.stop();
});

/**
 * Presses the button and returns the address the app asked the browser to
 * open, and the launcher page it gave the browser. Any user can read any
 * command line, and whoever reads the sign-in's state and challenge can
 * sign in with them and hand the app the callback: they never appear on one.
 */
async function startGoogleSignIn() {
  const before = opener.opened().length;
  await page.getByRole("button", { name: "Continue with Google" }).click();
  await page.getByText("Finish signing in in your browser…").waitFor();
  const opened = await waitFor(() => opener.opened()[before], { what: "the browser to be opened" });
  assert.equal(opened.argv.length, 1);
  assert.match(opened.argv[0], /\/com\.corvanta\.desktop\.beta\/launchers\/[^/]+\.html$/);
  const start = new URL(opened.url);
  const secrets = [start.searchParams.get("state"), start.searchParams.get("code_challenge")];
  assert.ok(secrets.every(Boolean), opened.url);
  assert.ok(opened.processes.includes(`xdg-open ${opened.argv[0]}`), "the process table was read while the opener ran");
  for (const secret of secrets) assert.ok(!opened.processes.includes(secret), "no command line holds the sign-in's secrets");
  return { start, launcher: opened.pageFile };
}

/** Signs in on the backend's page in a tab of its own, reached through the launcher; returns where the page sent the browser back to. */
async function signInOnBackendPage(launcher, email) {
  const tab = await context.newPage();
  try {
    await tab.goto(pathToFileURL(launcher).href);
    await tab.waitForURL((url) => url.href.startsWith(`${backend.base}/auth/sign-in?`));
    await tab.fill('input[name="email"]', email);
    await tab.getByRole("button", { name: "Continue with email" }).click();
    await tab.locator('input[name="code"]').waitFor();
    await tab.fill('input[name="code"]', await waitFor(() => backend.emailCode(email), { what: "the email code" }));
    const [redirect] = await Promise.all([
      tab.waitForResponse((r) => r.url().endsWith("/auth/sign-in/code")),
      tab.getByRole("button", { name: "Sign in" }).click(),
    ]);
    return redirect.headers().location;
  } finally {
    await tab.close();
  }
}

describe("Google sign-in through the browser", { concurrency: false }, () => {
  it("refuses a callback whose state is not the one it sent", async () => {
    const { start } = await startGoogleSignIn();
    assert.equal(`${start.origin}${start.pathname}`, `${backend.base}/auth/sign-in`);
    assert.equal(start.searchParams.get("redirect_uri"), "corvanta-desktop-beta://auth/callback");
    await screenshot(page, "21-google-waiting");
    await startAgain(home, ["corvanta-desktop-beta://auth/callback?code=forged&state=not-yours"], { env });
    await page.getByText("OAuth state mismatch — try signing in again").waitFor();
    await screenshot(page, "22-google-state-mismatch");
    assert.equal(await page.getByRole("button", { name: "Continue with Google" }).isEnabled(), true);
  });

  it("shows the error the sign-in page returned", async () => {
    const { start } = await startGoogleSignIn();
    const state = start.searchParams.get("state");
    await startAgain(home, [`corvanta-desktop-beta://auth/callback?error=access_denied&error_description=The%20user%20cancelled&state=${encodeURIComponent(state)}`], { env });
    await page.getByText("access_denied: The user cancelled").waitFor();
  });

  it("signs in with the code the link brings back", async () => {
    const { launcher } = await startGoogleSignIn();
    const callback = await signInOnBackendPage(launcher, "lin@example.test");
    assert.match(callback, /^corvanta-desktop-beta:\/\/auth\/callback\?code=/);
    await startAgain(home, [callback], { env });
    await page.getByRole("heading", { name: "Workspaces" }).waitFor();
    await page.getByRole("link", { name: "Personal" }).waitFor();
    await screenshot(page, "23-google-signed-in");
    // The code was spent by the app's exchange.
    const replay = await fetch(`${backend.base}/api/auth/token`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: new URL(callback).searchParams.get("code"), redirect_uri: "corvanta-desktop-beta://auth/callback" }),
    });
    assert.equal(replay.status, 400);
  });
});

// The same UI served by Vite alone, in a plain browser: sign-in and
// workspaces work against the backend, desktop features say where they run.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import path from "node:path";
import { after, before, it } from "node:test";
import { chooseEnvironment, launchBrowser, repo, screenshot, signInWithEmail, startBackend, tempDir, waitFor } from "./harness.mjs";

let dir, backend, vite, context, page, output = "";

const freePort = () =>
  new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

before(async () => {
  dir = tempDir();
  backend = await startBackend(dir);
  const port = await freePort();
  vite = spawn(process.execPath, ["node_modules/vite/bin/vite.js", "--host", "127.0.0.1", "--port", String(port), "--strictPort"], {
    cwd: path.join(repo, "ui"),
    stdio: ["ignore", "pipe", "pipe"],
    // CI sets CI=1, which turns on colours that split the address apart.
    env: { ...process.env, NO_COLOR: "1" },
  });
  vite.stdout.on("data", (d) => (output += d));
  vite.stderr.on("data", (d) => (output += d));
  // eslint-disable-next-line no-control-regex -- colour codes start with ESC
  const plain = () => output.replace(/\x1b\[[0-9;]*m/g, "");
  await waitFor(() => plain().includes(`127.0.0.1:${port}`), { what: "vite to serve the page", timeout: 30_000 }).catch((e) => {
    throw new Error(`${e.message}; it printed: ${plain()}`);
  });
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`http://127.0.0.1:${port}/`);
});

after(async () => {
  await context?.close();
  if (vite && vite.exitCode === null) {
    const exited = new Promise((r) => vite.once("exit", r));
    vite.kill("SIGTERM");
    await exited;
  }
  await backend?.stop();
});

it("signs in and reports terminals as a desktop feature", async () => {
  await chooseEnvironment(page, backend.base);
  await signInWithEmail(page, backend, "grace@example.test");
  await page.getByRole("link", { name: "Personal" }).click();
  await page.getByText("Terminals run in the desktop app").waitFor();
  await screenshot(page, "11-browser-preview");

});

// Remote control in Chromium against the real app and the development
// backend: the user turns the Device Link on, a fake agent's permission
// request reaches the backend, the backend moves a terminal to a channel, and
// the link survives the backend being killed and started again.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, it } from "node:test";
import { artifacts, chooseEnvironment, createTerminal, launchBrowser, screenshot, signInWithEmail, startApp, startBackend, tempDir, terminalText, waitFor } from "./harness.mjs";

const email = "grace@example.test";
let dir, backend, app, context, page, project, userId, deviceId, terminalId;

/** A test control of the development backend: GET without a body, POST with one. */
async function control(route, body) {
  const reply = await fetch(`${backend.base}/__test/${route}`, body === undefined ? {} : {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const json = await reply.json();
  assert.ok(reply.ok, `${route}: HTTP ${reply.status} ${JSON.stringify(json)}`);
  return json;
}

/** Frames of the backend's link log, e.g. { direction: "in", type: "event" }. */
async function frames(query) {
  return (await control(`link/frames?${new URLSearchParams({ deviceId, ...query })}`)).frames;
}

/** The acknowledgements the backend sent, by event id. */
async function acknowledged() {
  return new Set((await frames({ direction: "out", type: "event.ack" })).map((f) => f.frame.id));
}

function row(title) {
  return page.locator(".terminal-row", { hasText: title });
}

function headline() {
  return page.locator(".device-link .headline");
}

async function openDevices() {
  await page.getByRole("link", { name: "Devices" }).click();
  await page.getByRole("heading", { name: "Devices & remote control" }).waitFor();
}

async function openWorkspace() {
  await page.getByRole("link", { name: "Corvanta" }).click();
  await page.getByRole("link", { name: "Personal" }).click();
  await page.getByRole("heading", { name: "Terminal work" }).waitFor();
}

async function typeLine(text) {
  await page.locator(`.terminal-view[data-terminal-id="${terminalId}"] .xterm`).click();
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

/** How often the agent has printed `text` in its terminal. */
async function printed(text) {
  return (await terminalText(page, terminalId)).split(text).length - 1;
}

before(async () => {
  dir = tempDir();
  project = path.join(dir, "home/project");
  mkdirSync(project, { recursive: true });
  backend = await startBackend(dir);
  app = startApp(path.join(dir, "home"));
  context = await launchBrowser(dir);
  page = context.pages()[0] ?? (await context.newPage());
  await page.goto(await app.address());
});

// What the page showed and what the app and the backend said when a step failed.
afterEach(async (t) => {
  if (t.passed !== false) return;
  const name = `link-failed-${t.name.slice(0, 40).replace(/\W+/g, "-")}`;
  if (page) await screenshot(page, name).catch(() => {});
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(path.join(artifacts, `${name}.log`), `${app?.output()}\n--- backend ---\n${backend?.output()}`);
});

after(async () => {
  await context?.close();
  await app?.stop("SIGKILL");
  await backend?.stop();
});

describe("remote control against the development backend", { concurrency: false }, () => {
  it("signs in with remote control off, then turning it on shows the device online", async () => {
    await chooseEnvironment(page, backend.base, { label: "Dev backend" });
    await signInWithEmail(page, backend, email);

    await openDevices();
    await headline().getByText("Remote control is off").waitFor();
    await screenshot(page, "link-01-remote-control-off");

    await page.getByLabel("Allow Corvanta to control this device").click();
    await headline().getByText("Connected to Dev backend").waitFor({ timeout: 20_000 });
    const [device] = (await control("link/devices")).devices;
    assert.ok(device?.welcomed, "the backend sees a welcomed link");
    ({ id: deviceId, userId } = device);
    assert.equal(await page.locator(".device-link .meta").first().innerText(), `signed in as ${userId} · terminals available`);
    assert.match(await page.locator(".device-link dl").innerText(), new RegExp(`Device\\s+${deviceId.slice(0, 8)}`));
    const { device: described, capabilities } = device.hello;
    assert.deepEqual(
      { platform: described.platform, channel: described.channel, remoteControl: capabilities.remoteControl, terminals: capabilities.terminals },
      { platform: "linux", channel: "beta", remoteControl: true, terminals: true },
    );
    await screenshot(page, "link-02-online");
  });

  it("turning remote control off and on again brings the link back online", async () => {
    await page.getByLabel("Allow Corvanta to control this device").click();
    await headline().getByText("Remote control is off").waitFor();
    // The backend is told before the link closes.
    await waitFor(async () => (await frames({ direction: "in", type: "capabilities" })).some((f) => f.frame.capabilities.remoteControl === false), {
      what: "capabilities with remote control off",
    });
    await page.getByLabel("Allow Corvanta to control this device").click();
    await headline().getByText("Connected to Dev backend").waitFor({ timeout: 20_000 });
  });

  let permissionEventId;
  it("forwards a fake agent's permission request as an event frame that the backend acknowledges", async () => {
    await openWorkspace();
    await page.getByRole("button", { name: "Terminal setup" }).click();
    const setup = page.getByRole("dialog", { name: "Terminal setup" });
    await setup.locator('li[data-provider="claude-code"]').getByRole("button", { name: "Review setup" }).click();
    await setup.getByRole("button", { name: "Open setup terminal" }).click();
    await row("Set up Claude Code").getByText("Exited 0").waitFor({ timeout: 30_000 });

    terminalId = await createTerminal(page, "Linked agent", project);
    await waitFor(async () => (await terminalText(page, terminalId)).includes("fake-claude ready"), { what: "the agent to start" });

    await typeLine("ask-permission ls -la");
    const card = page.locator(".pelloran .card", { hasText: "Claude Code needs approval" });
    await card.waitFor();
    const event = await waitFor(
      async () =>
        (await frames({ direction: "in", type: "event" })).find(
          (f) => f.frame.kind === "provider.event" && f.frame.terminalId === terminalId && f.frame.payload.kind === "input.permission-requested",
        ),
      { what: "the permission request at the backend" },
    );
    assert.equal(event.frame.payload.question.prompt, "Bash wants to run `ls -la`.");
    assert.equal(event.frame.payload.question.kind, "permission");
    permissionEventId = event.frame.id;
    await waitFor(async () => (await acknowledged()).has(permissionEventId), { what: "the acknowledgement" });
    await screenshot(page, "link-03-permission-forwarded");

    await card.getByRole("button", { name: "Allow once" }).click();
    await waitFor(async () => (await terminalText(page, terminalId)).includes("permission allowed"), { what: "the agent to go on" });
  });

  it("moves the terminal to a channel when the backend invokes terminal.set_channel", async () => {
    const badge = row("Linked agent").locator(".badge", { hasText: "Channel" });
    assert.equal(await badge.count(), 0, "a new terminal is on its own channel");
    const { result } = await control("link/invoke", {
      deviceId,
      method: "terminal.set_channel",
      params: { terminalId, channelId: "general-from-web" },
      waitMs: 20_000,
    });
    assert.equal(result?.ok, true, JSON.stringify(result));
    assert.deepEqual({ terminalId: result.result.terminalId, channelId: result.result.channelId }, { terminalId, channelId: "general-from-web" });
    await badge.waitFor();
    await waitFor(
      async () =>
        (await frames({ direction: "in", type: "event" })).some(
          (f) => f.frame.kind === "terminal.upserted" && f.frame.terminalId === terminalId && f.frame.payload.channelId === "general-from-web",
        ),
      { what: "the terminal's new channel at the backend" },
    );
    await screenshot(page, "link-04-channel-badge");
  });

  it("reconnects with back-off after the backend is killed and replays what it never acknowledged", async () => {
    await control("link/config", { autoAck: false });
    const mark = (await frames({})).at(-1).seq;
    const allowedBefore = await printed("permission allowed");
    await typeLine("ask-permission echo unacknowledged");
    const card = page.locator(".pelloran .card", { hasText: "echo unacknowledged" });
    await card.getByRole("button", { name: "Allow once" }).click();
    await waitFor(async () => (await printed("permission allowed")) > allowedBefore, { what: "the agent to go on" });
    // The line's turn: its prompt, the permission request and the end of the turn.
    const unacked = await waitFor(
      async () => {
        const sent = await frames({ direction: "in", type: "event", since: String(mark) });
        const kinds = sent.map((f) => f.frame.payload.kind);
        return kinds.includes("input.permission-requested") && sent.length >= 3 ? sent.map((f) => f.frame.id) : null;
      },
      { what: "events sent while the backend does not acknowledge" },
    );
    const acks = await acknowledged();
    assert.ok(unacked.every((id) => !acks.has(id)), "none of them was acknowledged");

    await openDevices();
    await headline().getByText("Connected to Dev backend").waitFor();
    const { port } = backend;
    await backend.stop("SIGKILL");
    await headline().getByText("Reconnecting to Dev backend…").waitFor({ timeout: 20_000 });
    await page.locator(".device-link .meta", { hasText: /Next attempt in \d+s \(attempt \d+\)/ }).waitFor();
    await screenshot(page, "link-05-reconnecting");

    backend = await startBackend(dir, { port });
    // The page asked for the status only when it opened: from here on the
    // status events alone move it.
    await headline().getByText("Connected to Dev backend").waitFor({ timeout: 45_000 });
    await screenshot(page, "link-06-online-again");

    const replayed = await waitFor(
      async () => {
        const ids = (await frames({ direction: "in", type: "event" })).map((f) => f.frame.id);
        return unacked.every((id) => ids.includes(id)) ? ids : null;
      },
      { what: "the replay of the unacknowledged events" },
    );
    for (const id of unacked) {
      assert.equal(replayed.filter((r) => r === id).length, 1, `event ${id} is replayed once, with its id`);
    }
    assert.ok(!replayed.includes(permissionEventId), "an acknowledged event is not sent again");
    await waitFor(async () => {
      const acks = await acknowledged();
      return unacked.every((id) => acks.has(id));
    }, { what: "the restarted backend to acknowledge the replay" });
  });
});

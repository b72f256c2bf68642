import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { type Desktop } from "../desktop/desktop";
import { type UpdateOffer, compareVersions, decideUpdate, retryDelay } from "../lib/updates";
import { type SessionController } from "./session";
import { Observable } from "./store";
import { LAST_INSTALL_KEY, UpdateWatcher } from "./updates";

const RUNNING = "0.5.0";
const offerOf = (version: string): UpdateOffer => ({ version, currentVersion: RUNNING, body: null, date: null });

// A desktop whose release channel offers `offer` and whose installations
// answer with `install` in turn; it records every command and stored value.
function fixture() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const store = new Map<string, unknown>();
  let offer: UpdateOffer | null = null;
  const installs: (() => Promise<unknown>)[] = [];
  const desktop = {
    available: true,
    async call(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      if (cmd === "check_channel_update") return offer;
      if (cmd === "install_channel_update") return (installs.shift() ?? (async () => offer?.version))();
      throw new Error(`command ${cmd} not found`);
    },
    storeGet: async (_file: string, key: string) => store.get(key) ?? null,
    storeSet: async (_file: string, key: string, value: unknown) => void store.set(key, value),
    storeDelete: async (_file: string, key: string) => void store.delete(key),
  } as unknown as Desktop;
  const session = {
    identity: new Observable({ version: RUNNING }),
    environment: new Observable({ apiBaseUrl: "http://127.0.0.1:8787/" }),
    runTransition: async () => true,
  } as unknown as SessionController;
  const asked: string[] = [];
  let answer = false;
  const watcher = new UpdateWatcher(desktop, session, async (channel, o) => {
    asked.push(`${channel} ${o.version}`);
    return answer;
  });
  const installCalls = () => calls.filter((c) => c.cmd === "install_channel_update");
  return {
    watcher,
    store,
    asked,
    installCalls,
    offer: (o: UpdateOffer | null) => void (offer = o),
    nextInstall: (result: () => Promise<unknown>) => void installs.push(result),
    answer: (a: boolean) => void (answer = a),
  };
}

beforeEach(() => {
  // Every channel is published: no lookup answers 404.
  vi.stubGlobal("fetch", async () => new Response("{}", { status: 200 }));
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("the update watcher", () => {
  it("tries a failed installation again after a back-off, and installs it then", async () => {
    vi.useFakeTimers();
    const f = fixture();
    f.offer(offerOf("0.6.0"));
    const stalled = "the package download failed: it did not finish within 30 minutes";
    f.nextInstall(async () => Promise.reject(new Error(stalled)));
    f.nextInstall(async () => Promise.reject(new Error(stalled)));
    await f.watcher.check();
    expect(f.watcher.state.value).toEqual({ phase: "failed", error: stalled });
    // The failed version is not taken for one that installed but did not start.
    expect(f.store.has(LAST_INSTALL_KEY)).toBe(false);

    await vi.advanceTimersByTimeAsync(59_000);
    expect(f.installCalls()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(f.installCalls()).toHaveLength(2);
    expect(f.watcher.state.value.phase).toBe("failed");
    // The second failure waits twice as long.
    await vi.advanceTimersByTimeAsync(119_000);
    expect(f.installCalls()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(f.installCalls()).toHaveLength(3);
    expect(f.watcher.state.value).toMatchObject({ phase: "installed", version: "0.6.0" });
    expect(f.store.get(LAST_INSTALL_KEY)).toBe("0.6.0");
    f.watcher.stop();
  });

  it("never installs an older build by itself; after a channel switch it asks first", async () => {
    const f = fixture();
    f.offer(offerOf("0.4.0"));
    await f.watcher.check();
    expect(f.asked).toEqual([]);
    expect(f.installCalls()).toEqual([]);
    expect(f.watcher.state.value).toEqual({ phase: "idle" });

    // Declined: nothing installs, and later checks do not ask again.
    await f.watcher.setChannel("stable");
    await f.watcher.check();
    expect(f.asked).toEqual(["stable 0.4.0"]);
    expect(f.installCalls()).toEqual([]);

    f.answer(true);
    await f.watcher.setChannel("stable");
    expect(f.asked).toEqual(["stable 0.4.0", "stable 0.4.0"]);
    expect(f.installCalls().map((c) => c.args)).toEqual([
      { baseUrl: expect.any(String), channel: "stable", allowDowngrade: true },
    ]);
    expect(f.watcher.state.value).toMatchObject({ phase: "installed", version: "0.4.0" });
    f.watcher.stop();
  });

  it("installs a newer build without asking or allowing a downgrade", async () => {
    const f = fixture();
    f.offer(offerOf("0.6.0-rc.1"));
    await f.watcher.setChannel("pr-7");
    expect(f.asked).toEqual([]);
    expect(f.installCalls().map((c) => c.args)).toEqual([{ baseUrl: expect.any(String), channel: "pr-7" }]);
    f.watcher.stop();
  });
});

describe("update rules", () => {
  it("ranks versions as semantic versions", () => {
    const ascending = ["0.9.9", "1.0.0-2", "1.0.0-10", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.10.0", "2.0.0"];
    ascending.forEach((a, i) => ascending.forEach((b, j) => expect(compareVersions(a, b)).toBe(Math.sign(i - j))));
    expect(compareVersions("1.0.0+b", "1.0.0+a")).toBe(0);
    expect(compareVersions("not a version", "1.0.0")).toBe(0);
  });

  it.each([
    ["0.4.0", null, "older"],
    ["0.5.0-build.9", null, "older"],
    ["0.5.0+rebuild", null, "install"],
    ["0.4.0", "0.4.0", "did-not-apply"],
  ] as const)("offer %s after %s: %s", (version, last, decision) =>
    expect(decideUpdate(offerOf(version), RUNNING, last)).toBe(decision),
  );

  it("backs off from one minute to the regular interval", () => {
    expect([1, 2, 3, 4, 5, 9].map(retryDelay)).toEqual([60_000, 120_000, 240_000, 480_000, 900_000, 900_000]);
  });
});

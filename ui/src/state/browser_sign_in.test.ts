import { afterEach, describe, expect, it, vi } from "vitest";
import { type TokenReply } from "../lib/account";
import { STATE_MISMATCH, TIMED_OUT } from "../lib/browser_sign_in";
import { type Environment } from "../lib/environment";
import { BrowserSignIn } from "./browser_sign_in";
import { type SessionController } from "./session";
import { Observable } from "./store";

const reply: TokenReply = { accessToken: "t", expiresAt: 1, user: { id: "u1", email: "a@example.test" } };

// A session whose browser records the page it was sent to.
function fixture() {
  const opened: string[] = [];
  const signedIn: TokenReply[] = [];
  const environment = new Observable<Environment>({ preset: "local", apiBaseUrl: "http://127.0.0.1:8787/", label: "Local" });
  const session = {
    environment,
    desktop: { openUrl: async (url: string) => void opened.push(url) },
    signIn: async (r: TokenReply) => void signedIn.push(r),
  } as unknown as SessionController;
  const flow = new BrowserSignIn(session, 1000);
  const callback = (query: Record<string, string>) => flow.complete(new URLSearchParams(query));
  const state = () => new URL(opened[opened.length - 1]).searchParams.get("state") ?? "";
  return { flow, opened, signedIn, environment, callback, state };
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("a browser sign-in attempt", () => {
  it("trades the returned code, with its verifier, for a session", async () => {
    const { flow, signedIn, callback, state } = fixture();
    const fetch = vi.fn(async () => new Response(JSON.stringify(reply), { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    await flow.start();
    await callback({ code: "c1", state: state() });
    expect(signedIn).toEqual([reply]);
    expect(flow.state.value).toEqual({ phase: "idle" });
    const [url, init] = fetch.mock.calls[0] as unknown as [URL, RequestInit];
    expect(String(url)).toBe("http://127.0.0.1:8787/api/auth/token");
    const body = JSON.parse(String(init.body));
    expect(body).toMatchObject({ code: "c1", redirect_uri: "corvanta-desktop-beta://auth/callback", grant_type: "authorization_code" });
    expect(body.code_verifier).toMatch(/^[A-Za-z0-9_-]{43}$/);
  });

  it("ends on a foreign state and ignores callbacks while nothing waits", async () => {
    const { flow, signedIn, callback, state } = fixture();
    await callback({ code: "early", state: "x" });
    expect(flow.state.value).toEqual({ phase: "idle" });
    await flow.start();
    const expected = state();
    await callback({ code: "c1", state: "forged" });
    expect(flow.state.value).toEqual({ phase: "idle", error: STATE_MISMATCH });
    // The real callback after the mismatch no longer completes anything.
    await callback({ code: "c1", state: expected });
    expect(signedIn).toEqual([]);
  });

  it("gives up after its time-out, and when the environment changes", async () => {
    vi.useFakeTimers();
    const { flow, environment } = fixture();
    await flow.start();
    vi.advanceTimersByTime(999);
    expect(flow.state.value.phase).toBe("waiting");
    vi.advanceTimersByTime(1);
    expect(flow.state.value).toEqual({ phase: "idle", error: TIMED_OUT });

    await flow.start();
    environment.set({ preset: "test", apiBaseUrl: "https://test.corvanta.example/", label: "Test" });
    expect(flow.state.value).toEqual({ phase: "idle" });
  });

  it("shows the backend's refusal of the code", async () => {
    const { flow, callback, state } = fixture();
    vi.stubGlobal("fetch", async () => new Response(JSON.stringify({ error: "invalid_grant", message: "the code was already used" }), { status: 400 }));
    await flow.start();
    await callback({ code: "c1", state: state() });
    expect(flow.state.value).toEqual({ phase: "idle", error: "the code was already used" });
  });
});

import { describe, expect, it } from "vitest";
import { ALLOWLIST_MESSAGE, PRESETS, allowedOrigin, environmentFrom, scopeName, sessionKey } from "./environment";

describe("environments", () => {
  it.each([
    [{ preset: "production" }, "production"],
    [{ preset: "local" }, "local"],
    [{ preset: "custom", apiBaseUrl: "http://127.0.0.1:9000" }, "127.0.0.1_9000"],
    [{ preset: "custom", apiBaseUrl: "https://pr-7.corvanta-preview.example/" }, "pr-7.corvanta-preview.example"],
    [{ preset: "custom", apiBaseUrl: "http://[::1]:8787" }, "___1__8787"],
  ])("%j has the scope name %s", (stored, name) => {
    expect(scopeName(environmentFrom(stored))).toBe(name);
  });

  it("keys the session by scope", () => {
    expect(sessionKey(PRESETS.test)).toBe("corvanta.session.test");
  });

  it.each([null, "local", { preset: "staging" }, { preset: "custom", apiBaseUrl: "https://evil.example" }, { preset: "custom" }])(
    "falls back to the default for %j",
    (stored) => expect(environmentFrom(stored)).toEqual(PRESETS.local),
  );

  it.each([
    ["http://127.0.0.1:8787", "http://127.0.0.1:8787/"],
    ["http://localhost:3000/", "http://localhost:3000/"],
    ["https://corvanta.example", "https://corvanta.example/"],
    ["https://a.b.corvanta.example", "https://a.b.corvanta.example/"],
    ["https://pr-1.corvanta-preview.example", "https://pr-1.corvanta-preview.example/"],
  ])("accepts %s", (text, origin) => expect(allowedOrigin(text)).toEqual({ origin }));

  it.each([
    "https://corvanta-preview.example",
    "https://evilcorvanta.example",
    "http://corvanta.example",
    "https://127.0.0.1",
    "http://127.0.0.1:8787/api",
    "http://user@127.0.0.1",
    "http://127.0.0.1/?q",
    "ftp://127.0.0.1",
    "not a url",
  ])("refuses %s", (text) => expect(allowedOrigin(text)).toEqual({ error: ALLOWLIST_MESSAGE }));
});

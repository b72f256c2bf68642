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

import { parseDeepLink } from "./deep_links";

describe("deep links", () => {
  it.each([
    ["corvanta-desktop-beta://env?preset=test", { kind: "env", environment: PRESETS.test }],
    ["corvanta-desktop-beta://env?origin=http://127.0.0.1:9000", { kind: "env", environment: { preset: "custom", apiBaseUrl: "http://127.0.0.1:9000/", label: "127.0.0.1:9000" } }],
    ["corvanta-desktop-beta://preview?channel=pr-42", { kind: "preview", channel: "pr-42" }],
  ])("%s", (link, expected) => expect(parseDeepLink(link)).toEqual(expected));

  it.each([
    "corvanta-desktop-beta://env?origin=https://evil.example",
    "corvanta-desktop-beta://env",
    "corvanta-desktop-beta://preview?channel=PR_1",
    `corvanta-desktop-beta://preview?channel=${"a".repeat(41)}`,
    "corvanta-desktop-beta://elsewhere",
    "corvanta-desktop://env?preset=test",
    "https://corvanta.example/env?preset=test",
  ])("ignores %s", (link) => expect(parseDeepLink(link)).toBeNull());
});

import { decideUpdate, isFollowableChannel, progressText } from "./updates";

describe("update watcher", () => {
  const offer = { version: "0.1.0-build.104", currentVersion: "0.1.0-build.103" };
  it.each([
    [null, null, "none"],
    [{ ...offer, version: "0.1.0-build.103" }, null, "none"],
    [offer, "0.1.0-build.104", "did-not-apply"],
    [offer, "0.1.0-build.102", "install"],
  ] as const)("offer %j after %s: %s", (o, last, decision) => expect(decideUpdate(o, "0.1.0-build.103", last)).toBe(decision));

  it.each([
    [{ downloaded: 1_250_000, total: 5_000_000, phase: "downloading" }, "Downloading… 25% (1.3 MB of 5.0 MB)"],
    [{ downloaded: 2_000_000, total: null, phase: "downloading" }, "Downloading… 2.0 MB"],
    [{ downloaded: 5_000_000, total: 5_000_000, phase: "installing" }, "Installing…"],
  ])("progress %j", (progress, text) => expect(progressText(progress)).toBe(text));

  it("follows only published kinds of channel", () => {
    expect(["beta", "stable", "pr-12", "dev-ada"].every(isFollowableChannel)).toBe(true);
    expect(["pr-x", "dev-", "Beta", "nightly", ""].some(isFollowableChannel)).toBe(false);
  });
});

import { linkDetail, linkHeadline } from "./device_link";

describe("device link status", () => {
  it.each([
    ["online", "Connected to Local"],
    ["registering", "Registering with Local…"],
    ["connecting", "Connecting to Local…"],
    ["offline", "Reconnecting to Local…"],
    ["disabled", "Remote control is off"],
    ["signedOut", "Not signed in"],
    ["unauthorized", "Sign in again to reconnect this device"],
    ["unsupported", "Local does not offer device linking"],
    ["revoked", "This device was signed out of remote control from the web"],
    ["superseded", "Another Corvanta window took this device’s link"],
  ])("%s reads %s", (state, headline) => expect(linkHeadline(state, "Local")).toBe(headline));

  it.each([
    [{ state: "online", userId: "u1", terminals: true }, "signed in as u1 · terminals available"],
    [{ state: "online", userId: "u1", terminals: false }, "signed in as u1 · terminals off"],
    [{ state: "offline", nextAttemptAt: 3_200, attempt: 2, lastError: "refused" }, "Next attempt in 4s (attempt 2) — refused"],
    [{ state: "offline", nextAttemptAt: 1, attempt: 0 }, "Next attempt in 1s"],
    [{ state: "unauthorized", lastError: "HTTP 401" }, "HTTP 401"],
  ])("detail of %j", (status, text) => expect(linkDetail(status, 0)).toBe(text));
});

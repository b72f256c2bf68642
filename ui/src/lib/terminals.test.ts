import { describe, expect, it } from "vitest";
import {
  ageLabel,
  hasChannelBadge,
  headerActions,
  mergeTerminals,
  rememberRuns,
  resumeAction,
  statusLabel,
  upsertTerminal,
} from "./terminals";
import { transitionMessage } from "./transition";
import { type TerminalRecord } from "./types";

const record = (patch: Partial<TerminalRecord> = {}): TerminalRecord => ({
  id: "t1",
  scopeId: "s",
  deviceId: "d",
  workspaceId: "w",
  channelId: "terminal:t1",
  title: "Fix the build",
  provider: "claude-code",
  purpose: "work",
  cwd: "/p",
  status: "running",
  stopReason: null,
  providerSessionId: null,
  providerSessionEstablished: false,
  resumeCapabilityVerified: false,
  createdAt: 1,
  updatedAt: 1,
  archivedAt: null,
  exitCode: null,
  lastError: null,
  ...patch,
});

describe("terminal list", () => {
  it("merges by id keeping the newer record, newest first", () => {
    const current = [record({ id: "a", updatedAt: 5, title: "new a" }), record({ id: "b", updatedAt: 2 })];
    const fresh = [record({ id: "a", updatedAt: 3, title: "old a" }), record({ id: "b", updatedAt: 4, title: "new b" }), record({ id: "c", updatedAt: 9 })];
    expect(mergeTerminals(current, fresh).map((r) => [r.id, r.title])).toEqual([
      ["c", "Fix the build"],
      ["a", "new a"],
      ["b", "new b"],
    ]);
  });

  it("puts a changed record in place of its old one", () => {
    const list = [record({ id: "a", updatedAt: 5 }), record({ id: "b", updatedAt: 4 })];
    expect(upsertTerminal(list, record({ id: "b", updatedAt: 6, status: "exited" })).map((r) => [r.id, r.status])).toEqual([
      ["b", "exited"],
      ["a", "running"],
    ]);
  });

  const exact = { providerSessionEstablished: true, resumeCapabilityVerified: true };
  it.each([
    [{ status: "running" }, "Running"],
    [{ status: "starting" }, "Starting"],
    [{ status: "stopped", stopReason: "stopped_by_context_change" }, "Stopped when account changed"],
    [{ status: "stopped", stopReason: "stopped_by_app_quit" }, "Stopped when Corvanta quit"],
    [{ status: "stopped", stopReason: "stopped_after_app_crash" }, "Recovered after app crash"],
    [{ status: "archived", ...exact }, "Archived · ready to resume"],
    [{ status: "archived", providerSessionEstablished: true }, "Archived · ready to reopen"],
    [{ status: "failed" }, "Needs attention"],
    [{ status: "unknown" }, "Recovery needed"],
    [{ status: "exited" }, "Exited"],
    [{ status: "exited", exitCode: 2 }, "Exited 2"],
  ] as Array<[Partial<TerminalRecord>, string]>)("status %j reads %s", (patch, label) => {
    expect(statusLabel(record(patch))).toBe(label);
  });

  it.each([
    [0, "now"],
    [59_000, "now"],
    [60_000, "1m"],
    [59 * 60_000, "59m"],
    [60 * 60_000, "1h"],
    [23 * 3600_000, "23h"],
  ])("an age of %i ms reads %s", (elapsed, label) => {
    expect(ageLabel(1_000_000_000, 1_000_000_000 + elapsed)).toBe(label);
  });

  it("shows a date for a day or more", () => {
    expect(ageLabel(0, 25 * 3600_000)).toBe(new Date(0).toLocaleDateString());
  });

  it("keeps each terminal's last named run, and the same map while none changes", () => {
    const first = rememberRuns(new Map(), [record({ runNonce: "a" }), record({ id: "t2" })]);
    expect([...first]).toEqual([["t1", "a"]]);
    // A record without a run name (an event, say) stays in the run it was in.
    expect(rememberRuns(first, [record(), record({ runNonce: "a" })])).toBe(first);
    const next = rememberRuns(first, [record({ runNonce: "b" })]);
    expect(next.get("t1")).toBe("b");
    expect(first.get("t1")).toBe("a");
  });

  it("badges terminals that belong to a channel", () => {
    expect(hasChannelBadge(record())).toBe(false);
    expect(hasChannelBadge(record({ channelId: "general" }))).toBe(true);
  });

  it.each([
    [{ status: "archived", ...exact }, "Resume"],
    [{ status: "exited" }, "Reopen"],
    [{ status: "stopped" }, "Reopen"],
    [{ status: "running" }, null],
    [{ status: "failed" }, null],
    [{ status: "exited", provider: "shell" }, null],
  ] as Array<[Partial<TerminalRecord>, string | null]>)("list action for %j is %s", (patch, action) => {
    expect(resumeAction(record(patch))).toBe(action);
  });

  it.each([
    [{ status: "running" }, ["archive:Stop and archive"]],
    [{ status: "running", providerSessionEstablished: true }, ["archive:Stop and archive", "start-new:Start new"]],
    [{ status: "exited", exitCode: 0, ...exact }, ["resume:Resume session", "start-new:Start new"]],
    [{ status: "exited", exitCode: 1, ...exact }, ["retry-resume:Retry resume", "start-new:Start new"]],
    [{ status: "stopped" }, ["reopen:Reopen"]],
    [{ status: "failed", processId: 42 }, ["stop-process:Stop process", "reopen:Reopen"]],
    [{ status: "unknown" }, ["discard:Discard & start new"]],
    [{ provider: "shell", status: "exited" }, ["legacy:Legacy terminal"]],
  ] as Array<[Partial<TerminalRecord>, string[]]>)("header of %j", (patch, actions) => {
    expect(headerActions(record(patch)).map(({ id, label }) => `${id}:${label}`)).toEqual(actions);
  });
});

describe("transitionMessage", () => {
  it("lists 8 of 10 titles and how many more", () => {
    const titles = Array.from({ length: 10 }, (_, i) => `T${i + 1}`);
    const text = transitionMessage(titles, "sign out");
    expect(text.startsWith("10 active or recovery-needed terminal sessions must be settled before Corvanta can sign out.")).toBe(true);
    const bullets = text.split("\n").filter((l) => l.startsWith("• "));
    expect(bullets).toEqual(["• T1", "• T2", "• T3", "• T4", "• T5", "• T6", "• T7", "• T8", "• and 2 more"]);
  });

  it("speaks of one session in the singular, with no more line", () => {
    const text = transitionMessage(["Only"], "restart to finish updating");
    expect(text).toContain("1 active or recovery-needed terminal session must be settled before Corvanta can restart to finish updating.");
    expect(text).toContain("Running sessions will stop and remain ready to reopen. An uncertain recovery record will safely block the change.\n\n• Only");
    expect(text).not.toContain("more");
  });
});

import { describe, expect, it } from "vitest";
import { DesktopError, errorKind } from "./errors";

describe("errorKind", () => {
  it.each([
    [new Error("command check_channel_update not found"), "unknown-command"],
    // Only the bridge's own reply for a missing command, not a message that mentions one.
    [new Error("terminal_create failed: command x not found"), "failed"],
    [new Error("command not found"), "failed"],
    [new Error("terminal not found"), "failed"],
    [new DesktopError("the connection to Corvanta closed", "disconnected"), "disconnected"],
    [new DesktopError("Terminals run in the desktop app", "desktop-only"), "desktop-only"],
  ] as Array<[unknown, string]>)("%s is %s", (error, kind) => {
    expect(errorKind(error)).toBe(kind);
  });
});

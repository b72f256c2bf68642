import { describe, expect, it } from "vitest";
import { LIMITS, SettledEvents, bracketedPaste, cardFromEvent, pendingHeadline, questionFromAssistantTurn } from "./questions";
import { type ProviderEventEnvelope } from "./types";

const envelope = (kind: string, event: Record<string, unknown>, extra: Partial<ProviderEventEnvelope> = {}): ProviderEventEnvelope => ({
  id: "e1",
  occurredAt: "2026-12-15T10:00:00+00:00",
  provider: "claude-code",
  kind,
  blocking: true,
  terminal: { id: "t1", scopeId: "s", channelId: "terminal:t1", workspaceId: "w" },
  event,
  ...extra,
});

describe("questionFromAssistantTurn", () => {
  it.each([
    ["a plain question", "Shall I run the tests?", "Shall I run the tests?"],
    ["an earlier paragraph when the turn ends with a statement", "Done.\n\nShould I also update the docs? It is quick.\n\nI stopped here.", "Should I also update the docs?"],
    ["the last asking paragraph", "Why? Because.\n\nWhich branch?\nmain or dev", "Which branch?"],
    ["lines of a paragraph kept together", "  First line\n  second line?  ", "First line\nsecond line?"],
    ["no question mark", "All done.", null],
    ["a question only inside fenced code", "Here:\n```\nif (a ? b : c) {}\n```\nDone.", null],
    ["an unclosed fence that stays", "Look:\n```\nwhat now?", "Look:\n```\nwhat now?"],
    ["fewer than three characters", "ok\n\n?", null],
  ])("%s", (_name, message, expected) => {
    expect(questionFromAssistantTurn(message)).toBe(expected);
  });

  it("keeps only the last 4000 characters of a long question", () => {
    const question = questionFromAssistantTurn(`${"x".repeat(5000)}?`);
    expect(question).toHaveLength(LIMITS.question);
    expect(question?.endsWith("x?")).toBe(true);
  });

  it("reads at most 16000 characters of the message", () => {
    expect(questionFromAssistantTurn(`${"a".repeat(16000)} why?`)).toBeNull();
  });
});

describe("cardFromEvent", () => {
  it.each([
    ["a command", { tool_name: "Bash", tool_input: { command: "rm -rf build" } }, "Bash wants to run this command.", "rm -rf build"],
    ["a file", { toolName: "Edit", tool_input: { file_path: "/src/a.ts" } }, "Edit wants to access /src/a.ts.", undefined],
    ["a path", { tool_name: "Read", tool_input: { path: "/etc" } }, "Read wants to access /etc.", undefined],
    ["nothing known", { tool_input: {} }, "A tool is waiting for your approval.", undefined],
  ])("permission for %s", (_name, event, body, command) => {
    const card = cardFromEvent(envelope("input.permission-requested", event));
    expect(card).toMatchObject({ id: "provider:e1", kind: "permission", title: "Claude Code needs approval", body, command, blocking: true, structuredAnswer: true, status: "pending" });
  });

  it("cuts tool names and commands to their limits", () => {
    const card = cardFromEvent(envelope("input.permission-requested", { tool_name: "T".repeat(200), tool_input: { command: "c".repeat(5000) } }));
    expect(card?.toolName).toHaveLength(LIMITS.toolName);
    expect(card?.command).toHaveLength(LIMITS.command);
  });

  it("builds elicitations, and ignores URL mode", () => {
    const schema = { type: "object", properties: { a: { type: "string" } } };
    expect(cardFromEvent(envelope("input.elicitation-requested", { message: "Pick one", requested_schema: schema }))).toMatchObject({
      kind: "elicitation",
      title: "Pick one",
      body: "Choose an answer so the terminal can continue.",
      requestedSchema: schema,
    });
    expect(cardFromEvent(envelope("input.elicitation-requested", {}, { provider: "codex" }))?.title).toBe("Codex has a question");
    expect(cardFromEvent(envelope("input.elicitation-requested", { mode: "url", message: "x" }))).toBeNull();
  });

  it("asks end-of-turn questions that never block, under an unknown provider as a shell", () => {
    const card = cardFromEvent(envelope("turn.completed", { text: "Ready. Continue?" }, { provider: "mystery", blocking: true }));
    expect(card).toMatchObject({ kind: "question", title: "Terminal asked a question", body: "Ready. Continue?", blocking: false, provider: "shell" });
    expect(cardFromEvent(envelope("turn.completed", { last_assistant_message: "Finished." }))).toBeNull();
  });

  it("makes no card for other kinds", () => {
    for (const kind of ["session.started", "turn.prompt-submitted", "input.permission-resolved", "notification"]) {
      expect(cardFromEvent(envelope(kind, { tool_name: "Bash" }))).toBeNull();
    }
  });
});

describe("settled events and replies", () => {
  it("forgets the oldest settled event past the bound", () => {
    const settled = new SettledEvents(3);
    for (const id of ["a", "b", "c", "d"]) settled.add(id);
    expect(["a", "b", "c", "d"].map((id) => settled.has(id))).toEqual([false, true, true, true]);
  });

  it("writes a reply as one bracketed paste and Enter, line ends as LF", () => {
    expect(bracketedPaste("yes\r\nand\rmore")).toBe("\x1b[200~yes\nand\nmore\x1b[201~\r");
  });

  it.each([
    [0, "Nothing needs you"],
    [1, "1 needs you"],
    [3, "3 need you"],
  ])("headline for %i pending", (count, text) => expect(pendingHeadline(count)).toBe(text));
});

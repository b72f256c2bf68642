// Question cards built from agents' provider events, and the set of events
// already settled.
import { type ProviderEventEnvelope, providerLabel } from "./types";

export type CardKind = "permission" | "elicitation" | "question";
export type CardStatus = "pending" | "answered" | "dismissed";

export interface QuestionCard {
  id: string;
  eventId: string;
  terminalId: string;
  provider: string;
  kind: CardKind;
  title: string;
  body: string;
  command?: string;
  toolName?: string;
  requestedSchema?: unknown;
  occurredAt: string;
  blocking: boolean;
  structuredAnswer: boolean;
  status: CardStatus;
  answer?: string;
}

export const LIMITS = {
  toolName: 120,
  command: 4000,
  path: 1000,
  elicitationTitle: 240,
  body: 4000,
  assistantMessage: 16000,
  question: 4000,
  settledKept: 4096,
} as const;

function text(value: unknown, limit: number): string | null {
  if (typeof value !== "string") return null;
  const trimmed = value.trim();
  return trimmed === "" ? null : trimmed.slice(0, limit);
}

function object(value: unknown): Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

/**
 * The question an assistant turn ends with: the last paragraph holding a
 * question mark, cut after its last one, outside fenced code; null when the
 * turn asks nothing.
 */
export function questionFromAssistantTurn(message: string): string | null {
  const full = message.trim().slice(0, LIMITS.assistantMessage);
  if (!full.includes("?")) return null;
  // Closed fences go; an unclosed one stays with everything after it.
  const unfenced = full.replace(/```[\s\S]*?```/g, "");
  const paragraphs: string[] = [];
  let current: string[] = [];
  for (const raw of unfenced.split("\n")) {
    const line = raw.trim();
    if (line === "") {
      if (current.length) paragraphs.push(current.join("\n"));
      current = [];
    } else {
      current.push(line);
    }
  }
  if (current.length) paragraphs.push(current.join("\n"));
  const asking = [...paragraphs].reverse().find((p) => p.includes("?")) ?? unfenced;
  const end = asking.lastIndexOf("?");
  if (end < 0) return null;
  const question = asking.slice(0, end + 1).trim().slice(-LIMITS.question);
  return question.length >= 3 ? question : null;
}

/** The card for an event, or null for kinds that make none. */
export function cardFromEvent(envelope: ProviderEventEnvelope): QuestionCard | null {
  const event = object(envelope.event);
  const provider = ["claude-code", "codex", "cursor", "kimi-code"].includes(envelope.provider)
    ? envelope.provider
    : "shell";
  const label = providerLabel(provider);
  const blocking = envelope.blocking === true;
  const base = {
    id: `provider:${envelope.id}`,
    eventId: envelope.id,
    terminalId: envelope.terminal.id,
    provider,
    occurredAt: envelope.occurredAt,
    blocking,
    structuredAnswer: blocking,
    status: "pending" as CardStatus,
  };
  switch (envelope.kind) {
    case "input.permission-requested": {
      const toolName = text(event.tool_name, LIMITS.toolName) ?? text(event.toolName, LIMITS.toolName) ?? "A tool";
      const input = object(event.tool_input);
      const command = text(input.command, LIMITS.command);
      const path = text(input.file_path, LIMITS.path) ?? text(input.path, LIMITS.path);
      let body = `${toolName} is waiting for your approval.`;
      if (command !== null) body = `${toolName} wants to run this command.`;
      else if (path !== null) body = `${toolName} wants to access ${path}.`;
      return {
        ...base,
        kind: "permission",
        title: `${label} needs approval`,
        body,
        command: command ?? undefined,
        toolName,
      };
    }
    case "input.elicitation-requested": {
      if (event.mode === "url") return null;
      return {
        ...base,
        kind: "elicitation",
        title: text(event.message, LIMITS.elicitationTitle) ?? `${label} has a question`,
        body: text(event.description, LIMITS.body) ?? "Choose an answer so the terminal can continue.",
        requestedSchema: event.requested_schema ?? event.requestedSchema,
      };
    }
    case "turn.completed": {
      const message = text(event.last_assistant_message, Infinity) ?? text(event.text, Infinity);
      const question = message === null ? null : questionFromAssistantTurn(message);
      if (question === null) return null;
      return {
        ...base,
        kind: "question",
        title: `${label} asked a question`,
        body: question,
        blocking: false,
        structuredAnswer: false,
      };
    }
    default:
      return null;
  }
}

/** The IDs of settled events, the oldest forgotten past a bound. */
export class SettledEvents {
  readonly #ids = new Set<string>();
  constructor(readonly limit: number = LIMITS.settledKept) {}

  add(id: string): void {
    this.#ids.delete(id);
    this.#ids.add(id);
    while (this.#ids.size > this.limit) this.#ids.delete(this.#ids.values().next().value as string);
  }

  has(id: string): boolean {
    return this.#ids.has(id);
  }
}

/** A typed reply as the terminal receives a paste, then Enter. */
export function bracketedPaste(reply: string): string {
  const normalised = reply.replace(/\r\n/g, "\n").replace(/\r/g, "\n");
  return `\x1b[200~${normalised}\x1b[201~\r`;
}

/** "1 needs you" / "N need you". */
export function pendingHeadline(count: number): string {
  return count === 0 ? "Nothing needs you" : `${count} ${count === 1 ? "needs" : "need"} you`;
}

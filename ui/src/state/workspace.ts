// One open workspace's terminal work area: its terminals, question cards,
// providers and Pelloran messages, kept current from the desktop's events,
// and the calls that create, relaunch and settle its terminals.
import { type Desktop } from "../desktop/desktop";
import { encodeBase64 } from "../lib/base64";
import { type NewTerminal } from "../lib/commands";
import { type QuestionCard, SettledEvents, bracketedPaste, cardFromEvent } from "../lib/questions";
import { isActive, mergeTerminals, upsertTerminal } from "../lib/terminals";
import {
  type ProviderDecision,
  type ProviderEventEnvelope,
  type ProviderId,
  type ProviderInfo,
  type TerminalRecord,
  providerLabel,
} from "../lib/types";
import { Observable } from "./store";

export interface PelloranMessage {
  role: "pelloran" | "user";
  text: string;
  at: number;
}

export interface WorkspaceState {
  loaded: boolean;
  error: string | null;
  terminals: TerminalRecord[];
  cards: QuestionCard[];
  providers: ProviderInfo[];
  pelloran: Record<string, PelloranMessage[]>;
}

const utf8 = new TextEncoder();
/** The size a terminal starts at, until its view is fitted. */
const START_SIZE = { rows: 32, cols: 120 };

export class WorkspaceController {
  readonly state = new Observable<WorkspaceState>({
    loaded: false,
    error: null,
    terminals: [],
    cards: [],
    providers: [],
    pelloran: {},
  });
  #settled = new SettledEvents();
  #unsubscribe: Array<() => void> = [];

  constructor(
    readonly desktop: Desktop,
    readonly workspaceId: string,
    readonly scopeId: string,
  ) {}

  async open(): Promise<void> {
    this.#unsubscribe.push(
      this.desktop.on("corvanta-terminal-changed", (record) => this.#changed(record)),
      this.desktop.on("corvanta-terminal-provider-event", (envelope) => this.#event(envelope)),
      this.desktop.on("corvanta-terminal-provider-event-settled", ({ eventId, resolution }) => this.#settle(eventId, resolution)),
    );
    try {
      const [terminals, events, providers] = await Promise.all([
        this.desktop.call("terminal_list", { workspaceId: this.workspaceId }),
        this.desktop.call("terminal_provider_events", { workspaceId: this.workspaceId }),
        this.desktop.call("terminal_provider_info"),
      ]);
      this.#patch((s) => ({ ...s, loaded: true, error: null, providers, terminals: mergeTerminals(s.terminals, terminals) }));
      for (const envelope of events) this.#event(envelope);
    } catch (error) {
      this.#patch((s) => ({ ...s, loaded: true, error: (error as Error).message }));
    }
  }

  close(): void {
    for (const off of this.#unsubscribe.splice(0)) off();
  }

  #patch(change: (s: WorkspaceState) => WorkspaceState): void {
    this.state.update(change);
  }

  #ours(scopeId: string | null | undefined, workspaceId: string | null | undefined): boolean {
    return scopeId === this.scopeId && workspaceId === this.workspaceId;
  }

  /** A record the desktop sent back: shown at once, before its event arrives. */
  upsert(record: TerminalRecord): void {
    this.#changed(record);
  }

  #changed(record: TerminalRecord): void {
    if (!this.#ours(record.scopeId, record.workspaceId)) return;
    this.#patch((s) => ({
      ...s,
      terminals: upsertTerminal(s.terminals, record),
      cards: isActive(record)
        ? s.cards
        : s.cards.map((c) => (c.terminalId === record.id && c.status === "pending" ? { ...c, status: "dismissed" } : c)),
    }));
  }

  #event(envelope: ProviderEventEnvelope): void {
    if (!this.#ours(envelope.terminal?.scopeId, envelope.terminal?.workspaceId)) return;
    if (this.#settled.has(envelope.id)) return;
    if (envelope.kind === "turn.prompt-submitted") {
      this.#answerNewestQuestion(envelope.terminal.id, "Answered in terminal");
      return;
    }
    const card = cardFromEvent(envelope);
    if (!card) return;
    this.#patch((s) => (s.cards.some((c) => c.id === card.id) ? s : { ...s, cards: [...s.cards, card] }));
  }

  #settle(eventId: string, resolution: "answered" | "dismissed"): void {
    this.#settled.add(eventId);
    this.#patch((s) => ({
      ...s,
      cards: s.cards.map((c) => (c.eventId === eventId && c.status === "pending" ? { ...c, status: resolution } : c)),
    }));
  }

  #markCard(eventId: string, status: "answered" | "dismissed", answer: string): void {
    this.#patch((s) => ({ ...s, cards: s.cards.map((c) => (c.eventId === eventId ? { ...c, status, answer } : c)) }));
  }

  /** The terminal's newest pending question that waits for no structured answer. */
  newestOpenQuestion(terminalId: string): QuestionCard | undefined {
    return [...this.state.value.cards]
      .reverse()
      .find((c) => c.terminalId === terminalId && c.status === "pending" && !c.blocking);
  }

  #answerNewestQuestion(terminalId: string, answer: string): void {
    const card = this.newestOpenQuestion(terminalId);
    if (card) this.#markCard(card.eventId, "answered", answer);
  }

  async answer(card: QuestionCard, decision: ProviderDecision, shown: string): Promise<void> {
    await this.desktop.call("terminal_answer_event", { eventId: card.eventId, decision });
    this.#settled.add(card.eventId);
    this.#markCard(card.eventId, "answered", shown);
  }

  async reply(card: QuestionCard, reply: string): Promise<void> {
    if (card.blocking) throw new Error("This question requires its structured answer controls");
    await this.write(card.terminalId, bracketedPaste(reply));
    await this.desktop.call("terminal_resolve_provider_event", { eventId: card.eventId, resolution: "answered" });
    this.#settled.add(card.eventId);
    this.#markCard(card.eventId, "answered", reply);
  }

  async dismiss(card: QuestionCard): Promise<void> {
    await this.desktop.call("terminal_resolve_provider_event", { eventId: card.eventId, resolution: "dismissed" });
    this.#settled.add(card.eventId);
    this.#markCard(card.eventId, "dismissed", "");
  }

  async write(terminalId: string, text: string): Promise<void> {
    await this.desktop.call("terminal_write", { terminalId, dataBase64: encodeBase64(utf8.encode(text)) });
  }

  /** Creates a terminal in this workspace at the starting size and shows it. */
  async create(input: Omit<NewTerminal, "workspaceId" | "rows" | "cols">): Promise<TerminalRecord> {
    const record = await this.desktop.call("terminal_create", { input: { workspaceId: this.workspaceId, ...input, ...START_SIZE } });
    this.upsert(record);
    return record;
  }

  /** Creates the terminal that installs `provider`'s plug-in and shows it. */
  async createSetup(provider: ProviderId): Promise<TerminalRecord> {
    const record = await this.desktop.call("terminal_create_setup", {
      input: { workspaceId: this.workspaceId, provider, ...START_SIZE },
    });
    this.upsert(record);
    return record;
  }

  /**
   * Starts the terminal again: resuming its provider session where it can
   * (`fresh` false), or a new one; Pelloran says which.
   */
  async relaunch(record: TerminalRecord, fresh: boolean): Promise<TerminalRecord> {
    const exact = record.providerSessionEstablished && record.resumeCapabilityVerified;
    const args = { terminalId: record.id, ...START_SIZE };
    const next = await this.desktop.call(fresh ? "terminal_start_new" : "terminal_reopen", args);
    this.upsert(next);
    const label = providerLabel(record.provider);
    this.say(
      record.id,
      "pelloran",
      fresh
        ? `Started a new ${label} session. Your earlier terminal history is still above.`
        : exact
          ? `Resumed the saved ${label} session.`
          : `Started a fresh ${label} session.`,
    );
    return next;
  }

  async archive(record: TerminalRecord): Promise<void> {
    this.upsert(await this.desktop.call("terminal_archive", { terminalId: record.id }));
  }

  /** Drops a terminal whose recovery is uncertain (status "unknown"). */
  async discardUnknown(record: TerminalRecord): Promise<void> {
    await this.desktop.call("terminal_discard_unknown", { terminalId: record.id });
  }

  pickFolder(current: string): Promise<string | null> {
    return this.desktop.pickFolder("Choose a folder for this terminal", current || null);
  }

  say(terminalId: string, role: PelloranMessage["role"], text: string): void {
    this.#patch((s) => ({
      ...s,
      pelloran: { ...s.pelloran, [terminalId]: [...(s.pelloran[terminalId] ?? []), { role, text, at: Date.now() }] },
    }));
  }

  /** Sends a prompt from the Pelloran panel. */
  async prompt(record: TerminalRecord, prompt: string): Promise<void> {
    await this.desktop.call("terminal_prompt", { terminalId: record.id, prompt });
    const open = this.newestOpenQuestion(record.id);
    if (open) {
      await this.desktop
        .call("terminal_resolve_provider_event", { eventId: open.eventId, resolution: "answered" })
        .catch(() => {});
      this.#settled.add(open.eventId);
      this.#markCard(open.eventId, "answered", prompt);
    }
    const label = providerLabel(record.provider);
    this.say(record.id, "user", prompt);
    this.say(record.id, "pelloran", `Sent to ${label}. I’ll bring any question back here and into Inbox.`);
  }

  pendingCount(): number {
    return this.state.value.cards.filter((c) => c.status === "pending").length;
  }
}

// Permission requests that agents are holding for, as cards with allow and
// deny; a card leaves once its question is settled.

// Settled IDs remembered, so a late copy of an event does not come back.
const SETTLED_KEPT = 4096;

function text(value, limit) {
  return typeof value === "string" && value.trim() !== "" ? value.trim().slice(0, limit) : null;
}

// Title and body of a permission card, from the agent's hook payload.
function describe(envelope, providerLabel) {
  const event = envelope.event ?? {};
  const tool = text(event.tool_name, 120) ?? text(event.toolName, 120) ?? "A tool";
  const input = event.tool_input ?? {};
  const command = text(input.command, 4000);
  const path = text(input.file_path, 1000) ?? text(input.path, 1000);
  let body = `${tool} is waiting for your approval.`;
  if (command) body = `${tool} wants to run this command.`;
  else if (path) body = `${tool} wants to access ${path}.`;
  return { title: `${providerLabel(envelope.provider)} needs approval`, body, command };
}

export class QuestionCards {
  #bridge;
  #container;
  #providerLabel;
  #onInspect;
  #cards = new Map(); // event ID to card element
  #settled = new Set();

  /// `providerLabel(id)` names an agent; `onInspect(terminalId)` opens its terminal.
  constructor(bridge, container, providerLabel, onInspect) {
    this.#bridge = bridge;
    this.#container = container;
    this.#providerLabel = providerLabel;
    this.#onInspect = onInspect;
  }

  /// Shows the questions of a workspace still waiting, replacing any others.
  async load(workspaceId) {
    this.clear();
    const events = await this.#bridge.call("terminal_provider_events", { workspaceId });
    for (const envelope of events) this.add(envelope);
  }

  clear() {
    this.#cards.clear();
    this.#container.replaceChildren();
  }

  /// A card for an accepted event, if it is a permission request waiting for an answer.
  add(envelope) {
    if (envelope.kind !== "input.permission-requested" || !envelope.blocking) return;
    if (this.#cards.has(envelope.id) || this.#settled.has(envelope.id)) return;
    const { title, body, command } = describe(envelope, this.#providerLabel);
    const card = document.createElement("div");
    card.className = "card";
    card.dataset.terminal = envelope.terminal.id;
    const heading = document.createElement("h3");
    heading.textContent = title;
    const paragraph = document.createElement("p");
    paragraph.textContent = body;
    card.append(heading, paragraph);
    if (command) {
      const pre = document.createElement("pre");
      pre.textContent = command;
      card.append(pre);
    }
    const failure = document.createElement("p");
    failure.className = "card-error";
    const buttons = document.createElement("div");
    const button = (label, action) => {
      const element = document.createElement("button");
      element.type = "button";
      element.textContent = label;
      element.addEventListener("click", action);
      buttons.append(element);
      return element;
    };
    const answer = async (decision) => {
      failure.textContent = "";
      try {
        await this.#bridge.call("terminal_answer_event", { eventId: envelope.id, decision });
        this.settle(envelope.id);
      } catch (error) {
        failure.textContent = error.message;
      }
    };
    button("Allow once", () => answer({ action: "allow" }));
    button("Deny", () => answer({ action: "deny", message: "Denied in Corvanta" }));
    button("Inspect terminal", () => this.#onInspect(envelope.terminal.id));
    card.append(buttons, failure);
    this.#cards.set(envelope.id, card);
    this.#container.append(card);
  }

  /// The question is no longer open: its card goes.
  settle(eventId) {
    this.#settled.add(eventId);
    if (this.#settled.size > SETTLED_KEPT) this.#settled.delete(this.#settled.values().next().value);
    this.#cards.get(eventId)?.remove();
    this.#cards.delete(eventId);
  }

  /// A terminal that stopped running has nobody waiting any more.
  dropTerminal(terminalId) {
    for (const [eventId, card] of this.#cards) {
      if (card.dataset.terminal === terminalId) this.settle(eventId);
    }
  }
}

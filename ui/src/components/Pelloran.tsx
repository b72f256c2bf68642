// The Pelloran panel: directs one terminal by sending prompts to it, and
// shows the terminal's questions beside the conversation.
import { useState } from "react";
import { type TerminalRecord, providerLabel } from "../lib/types";
import { type WorkspaceController, type WorkspaceState } from "../state/workspace";
import { QuestionCardView } from "./QuestionCardView";

interface Props {
  controller: WorkspaceController;
  state: WorkspaceState;
  record: TerminalRecord;
}

export function Pelloran({ controller, state, record }: Props) {
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const label = providerLabel(record.provider);
  const running = record.status === "running";
  const messages = state.pelloran[record.id] ?? [];
  const cards = state.cards.filter((c) => c.terminalId === record.id);
  const items = [
    ...messages.map((m) => ({ at: m.at, message: m, card: null })),
    ...cards.map((c) => ({ at: Date.parse(c.occurredAt) || 0, message: null, card: c })),
  ].sort((a, b) => a.at - b.at);

  const send = async () => {
    const prompt = text.trim();
    if (!prompt || !running) return;
    setError("");
    try {
      await controller.prompt(record, prompt);
      setText("");
    } catch (e) {
      setError((e as Error).message);
    }
  };

  return (
    <aside className="pelloran" aria-label="Pelloran">
      <header>
        <h2>Pelloran</h2>
        <span className="meta">Directs this terminal</span>
      </header>
      <div className="pelloran-log">
        <p className="bubble pelloran">This is a fresh pelloran channel for {record.title}</p>
        {items.map((item) =>
          item.message ? (
            <p key={`m${item.at}${item.message.text}`} className={`bubble ${item.message.role}`}>
              {item.message.text}
            </p>
          ) : (
            <QuestionCardView key={item.card!.id} card={item.card!} terminalTitle={record.title} controller={controller} />
          ),
        )}
      </div>
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        <textarea
          value={text}
          disabled={!running}
          placeholder={running ? `Tell ${label} what to do…` : "Resume this terminal to send a prompt"}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <span className="meta">Enter to send · Shift+Enter for a new line</span>
        {error && <p className="error">{error}</p>}
      </form>
    </aside>
  );
}

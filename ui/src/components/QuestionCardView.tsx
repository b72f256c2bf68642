// One question card with every way of answering it.
import { useState } from "react";
import { type FieldValues, parseFreeAnswer, schemaFields, validateFields } from "../lib/elicitation";
import { type QuestionCard } from "../lib/questions";
import { type WorkspaceController } from "../state/workspace";

interface Props {
  card: QuestionCard;
  terminalTitle: string;
  controller: WorkspaceController;
  onInspect?: (terminalId: string) => void;
}

export function QuestionCardView({ card, terminalTitle, controller, onInspect }: Props) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [reply, setReply] = useState("");
  const [values, setValues] = useState<FieldValues>({});
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [freeJson, setFreeJson] = useState("");
  const fields = card.kind === "elicitation" ? schemaFields(card.requestedSchema) : [];

  const run = async (action: () => Promise<void>) => {
    setError("");
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const sendElicitation = () =>
    run(async () => {
      if (fields.length) {
        const { content, errors } = validateFields(fields, values);
        setFieldErrors(errors);
        if (Object.keys(errors).length) return;
        await controller.answer(card, { action: "accept", content }, JSON.stringify(content));
      } else {
        const parsed = parseFreeAnswer(freeJson);
        if (parsed.error) throw new Error(parsed.error);
        await controller.answer(card, { action: "accept", content: parsed.content }, JSON.stringify(parsed.content));
      }
    });

  const pending = card.status === "pending";
  return (
    <article className={`card ${card.status}`} data-event-id={card.eventId} aria-label={card.title}>
      <header>
        <h3>{card.title}</h3>
        <span className="card-terminal">{terminalTitle}</span>
      </header>
      <p>{card.body}</p>
      {card.command && <pre className="command">{card.command}</pre>}
      {!pending && (
        <p className="card-status">
          <strong>{card.status === "answered" ? "Answered" : "Dismissed"}</strong>
          {card.answer ? <> · Your answer: {card.answer}</> : null}
        </p>
      )}
      {pending && card.kind === "permission" && card.structuredAnswer && (
        <div className="buttons">
          <button type="button" className="primary" disabled={busy} onClick={() => run(() => controller.answer(card, { action: "allow" }, "Allow once"))}>
            Allow once
          </button>
          <button
            type="button"
            disabled={busy}
            onClick={() => run(() => controller.answer(card, { action: "deny", message: "Denied in Corvanta" }, "Deny"))}
          >
            Deny
          </button>
          {onInspect && (
            <button type="button" onClick={() => onInspect(card.terminalId)}>
              Inspect terminal
            </button>
          )}
        </div>
      )}
      {pending && card.kind === "elicitation" && card.structuredAnswer && (
        <form
          className="elicitation"
          onSubmit={(e) => {
            e.preventDefault();
            void sendElicitation();
          }}
        >
          {fields.map((field) => (
            <label key={field.name}>
              <span>
                {field.title}
                {field.required ? " *" : ""}
              </span>
              {field.type === "boolean" ? (
                <select value={String(values[field.name] ?? "")} onChange={(e) => setValues({ ...values, [field.name]: e.target.value })}>
                  <option value="">—</option>
                  <option value="true">true</option>
                  <option value="false">false</option>
                </select>
              ) : field.options ? (
                <select value={String(values[field.name] ?? "")} onChange={(e) => setValues({ ...values, [field.name]: e.target.value })}>
                  <option value="">—</option>
                  {field.options.map((o) => (
                    <option key={o}>{o}</option>
                  ))}
                </select>
              ) : (
                <input value={String(values[field.name] ?? "")} onChange={(e) => setValues({ ...values, [field.name]: e.target.value })} />
              )}
              {fieldErrors[field.name] && <em className="field-error">{fieldErrors[field.name]}</em>}
            </label>
          ))}
          {fields.length === 0 && (
            <textarea placeholder='{"answer": "…"}' value={freeJson} onChange={(e) => setFreeJson(e.target.value)} />
          )}
          <div className="buttons">
            <button type="submit" className="primary" disabled={busy}>Send answer</button>
            <button type="button" disabled={busy} onClick={() => run(() => controller.answer(card, { action: "decline" }, "Declined"))}>
              Decline
            </button>
            <button type="button" disabled={busy} onClick={() => run(() => controller.answer(card, { action: "cancel" }, "Cancelled"))}>
              Cancel
            </button>
          </div>
        </form>
      )}
      {pending && !card.structuredAnswer && (
        <form
          className="reply"
          onSubmit={(e) => {
            e.preventDefault();
            if (reply.trim()) void run(() => controller.reply(card, reply));
          }}
        >
          <textarea placeholder="Type a reply for the terminal" value={reply} onChange={(e) => setReply(e.target.value)} />
          <div className="buttons">
            <button type="submit" className="primary" disabled={busy}>Reply</button>
            <button type="button" disabled={busy} onClick={() => run(() => controller.dismiss(card))}>
              Dismiss
            </button>
            {onInspect && (
              <button type="button" onClick={() => onInspect(card.terminalId)}>
                Inspect terminal
              </button>
            )}
          </div>
        </form>
      )}
      {error && <p className="error">{error}</p>}
    </article>
  );
}

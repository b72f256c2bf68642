// Shows the dialog at the head of the queue.
import { useEffect, useRef, useState } from "react";
import { openDialog } from "../state/dialogs";
import { Dialog } from "./Dialog";
import { useObservable } from "../state/store";

export function DialogHost() {
  const dialog = useObservable(openDialog);
  const [text, setText] = useState(dialog?.input?.value ?? "");
  const [shown, setShown] = useState(dialog);
  const safeRef = useRef<HTMLButtonElement | null>(null);
  const inputRef = useRef<HTMLInputElement | null>(null);

  // A new dialog starts from its own text.
  if (shown !== dialog) {
    setShown(dialog);
    setText(dialog?.input?.value ?? "");
  }

  useEffect(() => {
    if (dialog?.input) inputRef.current?.focus();
    else safeRef.current?.focus();
  }, [dialog]);

  if (!dialog) return null;
  const close = (chosen: string | null) => dialog.resolve({ chosen, text });
  return (
    <Dialog title={dialog.title} className={dialog.tone} onClose={() => close(null)}>
      <p className="dialog-message">{dialog.message}</p>
      {dialog.input && (
        <input
          ref={inputRef}
          value={text}
          placeholder={dialog.input.placeholder}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && close(dialog.buttons[0])}
        />
      )}
      <div className="buttons">
        {dialog.buttons.map((label, index) => (
          <button
            key={label}
            type="button"
            className={index === 0 ? "primary" : ""}
            ref={label === (dialog.safeButton ?? dialog.buttons[0]) ? safeRef : undefined}
            onClick={() => close(label)}
          >
            {label}
          </button>
        ))}
      </div>
    </Dialog>
  );
}

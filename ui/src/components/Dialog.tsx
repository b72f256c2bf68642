// The frame every dialog shares: a modal over the page, labelled by its
// heading, closed by Escape, and keeping the keyboard focus inside while it
// is open. Focus goes back where it was when the dialog closes.
import { type ReactNode, useEffect, useId, useRef } from "react";

const FOCUSABLE = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

function focusable(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.closest("[hidden]"));
}

// Open dialogs, oldest first: only the newest holds the focus (a question
// from the app can open over a dialog of the page).
const open: HTMLElement[] = [];

export interface DialogProps {
  title: string;
  onClose: () => void;
  /** Makes the dialog a form: Enter in a field submits it. */
  onSubmit?: () => void;
  /** Extra classes of the frame: "wide", "warning". */
  className?: string;
  children: ReactNode;
}

export function Dialog({ title, onClose, onSubmit, className, children }: DialogProps) {
  const titleId = useId();
  const frame = useRef<HTMLElement | null>(null);

  useEffect(() => {
    const root = frame.current;
    if (!root) return;
    const returnTo = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const focusFirst = () => (root.querySelector<HTMLElement>("[autofocus]") ?? focusable(root)[0] ?? root).focus();
    if (!root.contains(document.activeElement)) focusFirst();
    open.push(root);
    const keepInside = (event: FocusEvent) => {
      if (open[open.length - 1] === root && !root.contains(event.target as Node)) focusFirst();
    };
    document.addEventListener("focusin", keepInside);
    return () => {
      document.removeEventListener("focusin", keepInside);
      open.splice(open.indexOf(root), 1);
      if (returnTo?.isConnected) returnTo.focus();
    };
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    const root = frame.current;
    if (event.key !== "Tab" || !root) return;
    // Tab from the last element wraps to the first, and back.
    const elements = focusable(root);
    if (elements.length === 0) {
      event.preventDefault();
      return;
    }
    const first = elements[0];
    const last = elements[elements.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || !root.contains(active))) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (active === last || !root.contains(active))) {
      event.preventDefault();
      first.focus();
    }
  };

  const common = {
    className: `modal ${className ?? ""}`.trim(),
    role: "dialog",
    "aria-modal": true,
    "aria-labelledby": titleId,
    tabIndex: -1,
  } as const;
  const content = (
    <>
      <h2 id={titleId}>{title}</h2>
      {children}
    </>
  );
  return (
    <div
      className="overlay"
      onKeyDown={onKeyDown}
      // A click beside the dialog must not take the focus out of it.
      onMouseDown={(event) => event.target === event.currentTarget && event.preventDefault()}
    >
      {onSubmit ? (
        <form
          {...common}
          ref={(element) => {
            frame.current = element;
          }}
          onSubmit={(event) => {
            event.preventDefault();
            onSubmit();
          }}
        >
          {content}
        </form>
      ) : (
        <div
          {...common}
          ref={(element) => {
            frame.current = element;
          }}
        >
          {content}
        </div>
      )}
    </div>
  );
}

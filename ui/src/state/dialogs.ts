// The page's modal dialogs, one at a time: confirmations, messages and the
// folder prompt, for the page itself and for the app's own requests.
import { Observable } from "./store";

export interface DialogOptions {
  title: string;
  message: string;
  buttons: string[];
  /** The button that Enter must not press by accident is focused instead. */
  safeButton?: string;
  input?: { value: string; placeholder?: string };
  tone?: "warning";
}

export interface OpenDialog extends DialogOptions {
  resolve: (result: { chosen: string | null; text: string }) => void;
}

export const openDialog = new Observable<OpenDialog | null>(null);
let queue: Promise<unknown> = Promise.resolve();

export function showDialog(options: DialogOptions): Promise<{ chosen: string | null; text: string }> {
  const shown = queue.then(
    () =>
      new Promise<{ chosen: string | null; text: string }>((resolve) => {
        openDialog.set({
          ...options,
          resolve: (result) => {
            openDialog.set(null);
            resolve(result);
          },
        });
      }),
  );
  queue = shown.catch(() => {});
  return shown;
}

/** True when the user chose `confirmLabel`. */
export async function confirmAction(title: string, message: string, confirmLabel: string): Promise<boolean> {
  const { chosen } = await showDialog({ title, message, buttons: [confirmLabel, "Cancel"], safeButton: "Cancel" });
  return chosen === confirmLabel;
}

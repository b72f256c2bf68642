// The app's own dialogs, shown one at a time: confirmations (the quit
// guard's), information messages, and the folder prompt that stands in for
// a native folder chooser when there is no window.

const dialog = document.getElementById("dialog");
let queue = Promise.resolve();

// Shows one dialog; resolves with the label of the button used (null when
// it was closed otherwise) and the text typed, if it asked for one.
function show({ title, message, buttons, input }) {
  return new Promise((resolve) => {
    document.getElementById("dialog-title").textContent = title ?? "";
    document.getElementById("dialog-message").textContent = message ?? "";
    const field = document.getElementById("dialog-input");
    field.hidden = input === undefined;
    field.value = input ?? "";
    const row = document.getElementById("dialog-buttons");
    row.replaceChildren();
    for (const label of buttons) {
      const button = document.createElement("button");
      button.value = label;
      button.textContent = label;
      // Enter should not stop terminals by accident.
      button.autofocus = label === "Cancel";
      row.append(button);
    }
    dialog.returnValue = "";
    dialog.addEventListener("close", () => {
      const chosen = buttons.includes(dialog.returnValue) ? dialog.returnValue : null;
      resolve({ chosen, text: field.value });
    }, { once: true });
    dialog.showModal();
    if (!field.hidden) field.focus();
  });
}

function enqueue(options) {
  const shown = queue.then(() => show(options));
  queue = shown.catch(() => {});
  return shown;
}

/// Answers one request of the app: the result to send back, or undefined
/// when the request expects none.
export function answerRequest(request) {
  switch (request.kind) {
    case "confirm":
      return enqueue({
        title: request.title,
        message: request.message,
        buttons: request.buttons ?? ["OK", "Cancel"],
      }).then(({ chosen }) => chosen);
    case "pick_folder":
      return enqueue({
        title: request.title ?? "Choose a folder",
        message: "Type the path of a folder on this machine.",
        buttons: ["Choose", "Cancel"],
        input: request.defaultPath ?? "",
      }).then(({ chosen, text }) => (chosen === "Choose" && text.trim() !== "" ? text.trim() : null));
    case "message":
      enqueue({ title: request.title, message: request.message, buttons: ["OK"] });
      return undefined;
    default:
      return Promise.resolve(null);
  }
}

/// Asks the user to confirm; true for `confirmLabel`.
export async function confirmAction(title, message, confirmLabel) {
  const { chosen } = await enqueue({ title, message, buttons: [confirmLabel, "Cancel"] });
  return chosen === confirmLabel;
}

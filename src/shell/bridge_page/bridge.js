// A minimal page on the command bridge: identity, terminals of a workspace,
// and answers to the application's dialogs.
"use strict";

const socket = new WebSocket(`ws://${location.host}/ipc`);
const pending = new Map();
let nextId = 1;

function call(cmd, args = {}) {
  const id = nextId++;
  socket.send(JSON.stringify({ id, cmd, args }));
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function showRequest(request) {
  const dialog = document.getElementById("dialog");
  text("dialog-title", request.title ?? "");
  text("dialog-message", request.message ?? "");
  const buttons = document.getElementById("dialog-buttons");
  buttons.replaceChildren();
  const labels = request.buttons ?? ["OK"];
  for (const label of labels) {
    const button = document.createElement("button");
    button.value = label;
    button.textContent = label;
    buttons.append(button);
  }
  dialog.returnValue = "";
  dialog.onclose = () => {
    const result = labels.includes(dialog.returnValue) ? dialog.returnValue : null;
    socket.send(JSON.stringify({ response: request.request, result }));
  };
  dialog.showModal();
}

socket.addEventListener("message", (message) => {
  const frame = JSON.parse(message.data);
  if ("id" in frame) {
    const waiter = pending.get(frame.id);
    pending.delete(frame.id);
    if (waiter) frame.ok ? waiter.resolve(frame.result) : waiter.reject(new Error(frame.error));
  } else if ("request" in frame) {
    showRequest(frame);
  } else if ("event" in frame) {
    text("status", `Event: ${frame.event}`);
  }
});

socket.addEventListener("open", async () => {
  text("status", "Connected");
  try {
    const identity = await call("app_identity");
    text("identity", `${identity.productName} ${identity.version}`);
  } catch (error) {
    text("error", error.message);
  }
});

socket.addEventListener("close", () => text("status", "Disconnected"));

document.getElementById("list-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  text("error", "");
  const list = document.getElementById("terminals");
  list.replaceChildren();
  try {
    const workspaceId = document.getElementById("workspace").value;
    const terminals = await call("terminal_list", { workspaceId });
    for (const terminal of terminals) {
      const item = document.createElement("li");
      item.textContent = `${terminal.title} (${terminal.provider}, ${terminal.status})`;
      list.append(item);
    }
    if (terminals.length === 0) text("error", "No terminals");
  } catch (error) {
    text("error", error.message);
  }
});

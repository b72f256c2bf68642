// The bridge page: sign in, bind the account to the terminals, list and
// create terminals, show one in a terminal view, answer agents' permission
// requests and the app's own dialogs.
import { backendBase, listWorkspaces, startEmailSignIn, verifyEmailCode } from "./account.js";
import { Bridge } from "./bridge.js";
import { answerRequest, confirmAction } from "./dialogs.js";
import { QuestionCards } from "./questions.js";
import { TerminalView } from "./terminal_view.js";

const $ = (id) => document.getElementById(id);

const bridge = new Bridge(`ws://${location.host}/ipc`);
bridge.onRequest(answerRequest);

const session = {
  terminalsEnabled: false,
  base: null,
  email: null,
  user: null,
  scopeId: null,
  workspaceId: null,
  providers: [],
  terminals: [],
  view: null,
};

function showError(error) {
  $("error").textContent = error ? (error.message ?? String(error)) : "";
}

// Runs an action of the page and shows its failure.
function guarded(action) {
  return async (event) => {
    event?.preventDefault();
    showError(null);
    try {
      await action(event);
    } catch (error) {
      showError(error);
    }
  };
}

function providerLabel(id) {
  return session.providers.find((p) => p.provider === id)?.label ?? id;
}

function statusLabel(record) {
  switch (record.status) {
    case "running": return "Running";
    case "starting": return "Starting";
    case "failed": return "Needs attention";
    case "unknown": return "Recovery needed";
    case "exited": return record.exitCode == null ? "Exited" : `Exited ${record.exitCode}`;
    case "archived": return "Archived";
    case "stopped":
      if (record.stopReason === "stopped_by_context_change") return "Stopped when account changed";
      if (record.stopReason === "stopped_by_app_quit") return "Stopped when Corvanta quit";
      return "Recovered after app crash";
    default: return record.status;
  }
}

function age(millis) {
  const minutes = Math.floor((Date.now() - millis) / 60000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  if (minutes < 24 * 60) return `${Math.floor(minutes / 60)}h`;
  return new Date(millis).toLocaleDateString();
}

// ---- Sign-in and binding ----

async function signedIn(accessToken, user) {
  session.user = user;
  $("sign-in").hidden = true;
  $("work").hidden = false;
  if (!session.terminalsEnabled) {
    $("account").textContent = `Signed in as ${user.email}`;
    throw new Error("Desktop terminals are disabled in this app; start it with CORVANTA_ENABLE_DESKTOP_TERMINALS=1 (scripts/run does).");
  }
  $("account").textContent = "Securing the local terminal session…";
  try {
    await bridge.call("terminal_clear_principal");
    const bound = await bridge.call("terminal_bind_principal", { apiBaseUrl: session.base, accessToken });
    if (bound.userId !== user.id) {
      await bridge.call("terminal_clear_principal");
      throw new Error("The native terminal principal did not match the signed-in account.");
    }
    session.scopeId = bound.scopeId;
  } catch (error) {
    $("account").textContent = `Local terminals are paused: ${error.message}`;
    return;
  }
  $("account").textContent = `Signed in as ${user.email}`;

  session.providers = await bridge.call("terminal_provider_info");
  const select = $("provider");
  select.replaceChildren();
  for (const info of session.providers) {
    const option = new Option(info.installed ? info.label : `${info.label} (not installed)`, info.provider);
    option.disabled = !info.installed;
    select.append(option);
  }
  select.value = (session.providers.find((p) => p.installed) ?? { provider: "claude-code" }).provider;

  const workspaces = await listWorkspaces(session.base, accessToken);
  const choice = $("workspace");
  choice.replaceChildren(...workspaces.map((w) => new Option(w.name, w.id)));
  if (workspaces.length === 0) throw new Error("This account has no workspace.");
  await openWorkspace(workspaces[0].id);
}

$("email-form").addEventListener("submit", guarded(async () => {
  session.base = backendBase($("backend").value);
  session.email = $("email").value.trim();
  await startEmailSignIn(session.base, session.email);
  $("code-form").hidden = false;
  $("code").focus();
}));

$("code-form").addEventListener("submit", guarded(async () => {
  const reply = await verifyEmailCode(session.base, session.email, $("code").value.trim());
  await signedIn(reply.accessToken, reply.user);
}));

// ---- Terminal list ----

const questions = new QuestionCards(bridge, $("questions"), providerLabel, (terminalId) => {
  const record = session.terminals.find((t) => t.id === terminalId);
  if (record) openTerminal(record);
});

async function openWorkspace(workspaceId) {
  session.workspaceId = workspaceId;
  closeTerminal();
  session.terminals = await bridge.call("terminal_list", { workspaceId });
  renderTerminals();
  const recent = session.terminals.find((t) => t.purpose === "work" && t.cwd);
  if (recent && !$("folder").value) $("folder").value = recent.cwd;
  await questions.load(workspaceId);
}

$("workspace").addEventListener("change", guarded(() => openWorkspace($("workspace").value)));

function upsert(record) {
  const index = session.terminals.findIndex((t) => t.id === record.id);
  if (index >= 0 && session.terminals[index].updatedAt > record.updatedAt) return;
  if (index >= 0) session.terminals[index] = record;
  else session.terminals.push(record);
  session.terminals.sort((a, b) => b.updatedAt - a.updatedAt);
}

function actionButton(label, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = label;
  button.addEventListener("click", guarded(action));
  return button;
}

function renderTerminals() {
  const list = $("terminals");
  list.replaceChildren();
  for (const record of session.terminals) {
    const item = document.createElement("li");
    if (session.view?.terminalId === record.id) item.className = "open";
    const title = document.createElement("span");
    title.textContent = record.title;
    const meta = document.createElement("span");
    meta.className = "meta";
    meta.textContent = `${providerLabel(record.provider)} · ${statusLabel(record)} · ${age(record.updatedAt)}`;
    item.append(title, meta, actionButton("Open", () => openTerminal(record)));
    const stopped = ["exited", "stopped", "archived", "failed"].includes(record.status);
    if (stopped && record.provider !== "shell") {
      item.append(actionButton("Reopen", async () => {
        const reopened = await bridge.call("terminal_reopen", { terminalId: record.id, rows: 32, cols: 120 });
        upsert(reopened);
        renderTerminals();
        await openTerminal(reopened);
      }));
    }
    if (record.status !== "archived" && record.status !== "unknown") {
      item.append(actionButton("Stop and archive", async () => {
        if (!(await confirmAction("Stop and archive this terminal?", record.title, "Stop and archive"))) return;
        upsert(await bridge.call("terminal_archive", { terminalId: record.id }));
        renderTerminals();
      }));
    }
    list.append(item);
  }
  if (session.terminals.length === 0) {
    const empty = document.createElement("li");
    empty.textContent = "No terminals in this workspace yet.";
    list.append(empty);
  }
}

bridge.on("corvanta-terminal-changed", (record) => {
  if (record.scopeId !== session.scopeId || record.workspaceId !== session.workspaceId) return;
  upsert(record);
  renderTerminals();
  if (session.view?.terminalId === record.id) {
    session.view.update(record);
    showViewerStatus(record);
  }
  if (record.status !== "running" && record.status !== "starting") questions.dropTerminal(record.id);
});

// ---- Creating a terminal ----

$("choose-folder").addEventListener("click", guarded(async () => {
  const current = $("folder").value.trim();
  const chosen = await bridge.call("shell:pick_folder", {
    title: "Choose a folder for this terminal",
    defaultPath: current || null,
  });
  if (typeof chosen === "string") $("folder").value = chosen;
}));

$("create-form").addEventListener("submit", guarded(async () => {
  const provider = $("provider").value;
  const info = session.providers.find((p) => p.provider === provider);
  const cwd = $("folder").value.trim();
  if (!cwd) throw new Error("Choose a project folder for this terminal.");
  if (provider === "claude-code" && (cwd === "~" || cwd === "~/")) {
    throw new Error("Claude Code does not remember trust for your Home folder. Choose a project subfolder instead.");
  }
  if (!info?.installed) throw new Error(`${providerLabel(provider)} is not installed on this machine.`);
  const title = $("title").value.trim();
  const record = await bridge.call("terminal_create", {
    input: { workspaceId: session.workspaceId, provider, title: title || undefined, cwd, rows: 32, cols: 120 },
  });
  $("title").value = "";
  upsert(record);
  renderTerminals();
  await openTerminal(record);
}));

// ---- The terminal view ----

function showViewerStatus(record) {
  $("viewer-status").textContent = `${providerLabel(record.provider)} · ${statusLabel(record)}`;
}

function closeTerminal() {
  session.view?.close();
  session.view = null;
  $("viewer").hidden = true;
}

async function openTerminal(record) {
  closeTerminal();
  $("viewer").hidden = false;
  $("viewer-title").textContent = record.title;
  showViewerStatus(record);
  $("viewer-notice").textContent = "";
  $("screen").replaceChildren();
  const view = new TerminalView(bridge, $("screen"), record, (text) => {
    if (session.view === view) $("viewer-notice").textContent = text;
  });
  session.view = view;
  renderTerminals();
  try {
    await view.open();
  } catch (error) {
    if (session.view === view) $("viewer-notice").textContent = error.message;
  }
}

$("viewer-close").addEventListener("click", () => {
  closeTerminal();
  renderTerminals();
});

// ---- Questions ----

bridge.on("corvanta-terminal-provider-event", (envelope) => {
  const target = envelope.terminal ?? {};
  if (target.scopeId !== session.scopeId || target.workspaceId !== session.workspaceId) return;
  questions.add(envelope);
});

bridge.on("corvanta-terminal-provider-event-settled", ({ eventId }) => questions.settle(eventId));

// ---- Connection ----

bridge.onClose(() => {
  $("status").textContent = "Disconnected from Corvanta. Reload the page to reconnect.";
});

(async () => {
  try {
    await bridge.opened();
    $("status").textContent = "Connected";
    const identity = await bridge.call("app_identity");
    $("identity").textContent = `${identity.productName} ${identity.version}`;
    session.terminalsEnabled = await bridge.call("terminal_runtime_enabled");
  } catch (error) {
    showError(error);
  }
})();

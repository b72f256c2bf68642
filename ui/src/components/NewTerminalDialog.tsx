// "New terminal": provider, title and project folder, checked before the
// desktop is asked to create it.
import { useState } from "react";
import { Dialog } from "./Dialog";
import { PROVIDER_LABELS, type ProviderId, type ProviderInfo, type TerminalRecord } from "../lib/types";
import { type WorkspaceController, type WorkspaceState } from "../state/workspace";

export const TITLE_LIMIT = 120;

/** The refusal for a choice the desktop must not even see, or null. */
export function newTerminalRefusal(
  provider: ProviderInfo | undefined,
  providerId: string,
  label: string,
  cwd: string,
  home: string | null,
): string | null {
  const folder = cwd.trim();
  if (!folder) return "Choose a project folder for this terminal.";
  const trimmedHome = home?.replace(/\/+$/, "");
  if (providerId === "claude-code" && (folder === "~" || folder === "~/" || (trimmedHome && folder.replace(/\/+$/, "") === trimmedHome))) {
    return "Claude Code does not remember trust for your Home folder. Choose a project subfolder instead.";
  }
  if (!provider?.installed) return `${label} is not installed on this machine.`;
  return null;
}

interface Props {
  controller: WorkspaceController;
  state: WorkspaceState;
  home: string | null;
  onClose: () => void;
  onCreated: (record: TerminalRecord) => void;
}

export function NewTerminalDialog({ controller, state, home, onClose, onCreated }: Props) {
  const { providers, terminals } = state;
  const loaded = providers.length > 0;
  const firstInstalled = providers.find((p) => p.installed)?.provider ?? "claude-code";
  const recent = terminals.find((t) => t.purpose === "work" && t.cwd && t.cwd !== home);
  const [provider, setProvider] = useState<ProviderId>(firstInstalled);
  const [title, setTitle] = useState("");
  const [cwd, setCwd] = useState(recent?.cwd ?? "");
  // The agents are detected while the dialog may already be open.
  const [detected, setDetected] = useState(firstInstalled);
  if (detected !== firstInstalled) {
    setDetected(firstInstalled);
    setProvider(firstInstalled);
  }
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const info = providers.find((p) => p.provider === provider);
  const label = info?.label ?? PROVIDER_LABELS[provider] ?? provider;

  const choose = async () => {
    try {
      const chosen = await controller.pickFolder(cwd);
      if (chosen) setCwd(chosen);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const create = async () => {
    setError("");
    const refusal = newTerminalRefusal(info, provider, label, cwd, home);
    if (refusal) {
      setError(refusal);
      return;
    }
    setBusy(true);
    try {
      const record = await controller.create({ provider, title: title.trim() || undefined, cwd: cwd.trim() });
      controller.say(record.id, "pelloran", `${label} is ready. Tell me what you want it to do.`);
      onCreated(record);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog title="New terminal" onClose={onClose} onSubmit={() => void create()}>
      {!loaded && <p className="meta">Looking for agents on this machine…</p>}
      <fieldset className="providers">
        {providers.map((p) => (
          <label key={p.provider} className={p.installed ? "" : "disabled"}>
            <input
              type="radio"
              name="provider"
              value={p.provider}
              disabled={!p.installed}
              checked={provider === p.provider}
              onChange={() => setProvider(p.provider)}
            />
            {p.label}
            {!p.installed && <small> not installed</small>}
          </label>
        ))}
      </fieldset>
      <label>
        <span>Title</span>
        <input
          name="title"
          maxLength={TITLE_LIMIT}
          placeholder="What is this terminal working on?"
          value={title}
          onChange={(e) => setTitle(e.target.value)}
        />
      </label>
      <label>
        <span>Folder</span>
        <div className="row">
          <input name="folder" placeholder="/home/you/project" value={cwd} onChange={(e) => setCwd(e.target.value)} />
          <button type="button" onClick={() => void choose()}>
            Choose…
          </button>
        </div>
      </label>
      {error && <p className="error">{error}</p>}
      <div className="buttons">
        <button type="submit" className="primary" disabled={busy || !loaded}>
          Create terminal
        </button>
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

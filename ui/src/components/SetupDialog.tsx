// "Terminal setup": what each agent offers on this machine, and the reviewed
// steps that install the Corvanta plug-in (its hooks) in a setup terminal.
import { useState } from "react";
import { Dialog } from "./Dialog";
import { followUpMessage, providerSetup, setupLines } from "../lib/catalog";
import { type ProviderInfo, type TerminalRecord } from "../lib/types";
import { type WorkspaceController, type WorkspaceState } from "../state/workspace";

interface Props {
  controller: WorkspaceController;
  state: WorkspaceState;
  onClose: () => void;
  onCreated: (record: TerminalRecord) => void;
}

export function SetupDialog({ controller, state, onClose, onCreated }: Props) {
  const { providers } = state;
  const [reviewing, setReviewing] = useState<ProviderInfo | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const open = async (info: ProviderInfo) => {
    setError("");
    setBusy(true);
    try {
      const record = await controller.createSetup(info.provider);
      const followUp = followUpMessage(providerSetup(info.provider));
      if (followUp) controller.say(record.id, "pelloran", followUp);
      onCreated(record);
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };

  const setup = reviewing ? providerSetup(reviewing.provider) : null;
  return (
    <Dialog title="Terminal setup" className="wide" onClose={onClose}>
      {!reviewing && providers.length === 0 && <p className="meta">Looking for agents on this machine…</p>}
      {!reviewing && (
        <ul className="setup-rows">
          {providers.map((info) => (
            <li key={info.provider} data-provider={info.provider}>
              <strong>{info.label}</strong>
              {setupLines(info).map((line) => (
                <span key={line} className="meta">
                  {line}
                </span>
              ))}
              {info.installed && providerSetup(info.provider).mode !== "none" && (
                <button type="button" onClick={() => setReviewing(info)}>
                  Review setup
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {reviewing && setup && (
        <div className="review">
          <h3>{reviewing.label} · catalog version {setup.catalogVersion}</h3>
          <ol>
            {setup.steps.map((step) => (
              <li key={step.label}>
                {step.label}
                <code>{step.input}</code>
              </li>
            ))}
          </ol>
          <p className="meta">
            {setup.mode === "provider-prompt"
              ? "Step 1 is sent visibly after you confirm; follow-up checks appear in Pelloran."
              : "These exact actions run visibly after you confirm."}
          </p>
        </div>
      )}
      {error && <p className="error">{error}</p>}
      <div className="buttons">
        {reviewing && (
          <button type="button" className="primary" disabled={busy} onClick={() => void open(reviewing)}>
            Open setup terminal
          </button>
        )}
        {reviewing && (
          <button type="button" onClick={() => setReviewing(null)}>
            Back
          </button>
        )}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

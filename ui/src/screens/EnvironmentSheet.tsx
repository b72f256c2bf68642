// The environment sheet (Ctrl-Shift-E): which backend this app talks to.
// A link of the app's scheme may propose one; any page or program can open
// such a link, so a proposal is only shown: it applies on a click of its
// own button, never on Enter, and the keyboard starts on Cancel, so that
// keys the user was typing elsewhere cannot switch the backend.
import { useState } from "react";
import { Dialog } from "../components/Dialog";
import { type Environment, PRESETS, type PresetName, allowedOrigin } from "../lib/environment";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";

export function EnvironmentSheet({ onClose, proposed }: { onClose: () => void; proposed?: Environment | null }) {
  return proposed ? <ProposedEnvironment proposed={proposed} onClose={onClose} /> : <ChooseEnvironment onClose={onClose} />;
}

function ChooseEnvironment({ onClose }: { onClose: () => void }) {
  const session = useSession();
  const current = useObservable(session.environment);
  const [preset, setPreset] = useState<PresetName | "custom">(current.preset);
  const [origin, setOrigin] = useState(current.preset === "custom" ? current.apiBaseUrl : "");
  const [label, setLabel] = useState(current.preset === "custom" ? current.label : "");
  const [error, setError] = useState("");

  const apply = async () => {
    let next: Environment;
    if (preset === "custom") {
      const checked = allowedOrigin(origin);
      if (!checked.origin) {
        setError(checked.error ?? "");
        return;
      }
      next = { preset: "custom", apiBaseUrl: checked.origin, label: label.trim() || new URL(checked.origin).host };
    } else {
      next = PRESETS[preset];
    }
    if (next.apiBaseUrl === current.apiBaseUrl && next.label === current.label) {
      onClose();
      return;
    }
    if (await session.switchEnvironment(next)) onClose();
  };

  return (
    <Dialog title="Environment" onClose={onClose} onSubmit={() => void apply()}>
      <p className="meta">Now: {current.label} · {current.apiBaseUrl}</p>
      <fieldset>
        {(Object.keys(PRESETS) as PresetName[]).map((name) => (
          <label key={name}>
            <input type="radio" name="preset" checked={preset === name} onChange={() => setPreset(name)} />
            {PRESETS[name].label} <small className="meta">{PRESETS[name].apiBaseUrl}</small>
          </label>
        ))}
        <label>
          <input type="radio" name="preset" checked={preset === "custom"} onChange={() => setPreset("custom")} />
          Custom
        </label>
      </fieldset>
      {preset === "custom" && (
        <>
          <label>
            <span>Backend origin</span>
            <input name="origin" placeholder="http://127.0.0.1:8787" value={origin} onChange={(e) => setOrigin(e.target.value)} />
          </label>
          <label>
            <span>Label</span>
            <input name="label" value={label} onChange={(e) => setLabel(e.target.value)} />
          </label>
        </>
      )}
      {error && <p className="error">{error}</p>}
      <div className="buttons">
        <button type="submit" className="primary">
          Use this environment
        </button>
        <button type="button" onClick={onClose}>
          Cancel
        </button>
      </div>
    </Dialog>
  );
}

function ProposedEnvironment({ proposed, onClose }: { proposed: Environment; onClose: () => void }) {
  const session = useSession();
  const current = useObservable(session.environment);

  // No form: Enter anywhere in the sheet submits nothing.
  return (
    <Dialog title="Switch environment?" onClose={onClose}>
      <p>A link asks Corvanta to talk to another backend. Switch only if you opened this link to do that.</p>
      <dl className="environment-proposal">
        <dt>Proposed</dt>
        <dd>
          {proposed.label} <small className="meta">{proposed.apiBaseUrl}</small>
        </dd>
        <dt>Now</dt>
        <dd>
          {current.label} <small className="meta">{current.apiBaseUrl}</small>
        </dd>
      </dl>
      <div className="buttons">
        <button type="button" autoFocus onClick={onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="primary"
          onClick={() => void session.switchEnvironment(proposed).then((switched) => switched && onClose())}
        >
          Switch to {proposed.label}
        </button>
      </div>
    </Dialog>
  );
}

// The environment sheet (Ctrl-Shift-E): which backend this app talks to.
import { useState } from "react";
import { Dialog } from "../components/Dialog";
import { type Environment, PRESETS, type PresetName, allowedOrigin } from "../lib/environment";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";

export function EnvironmentSheet({ onClose, proposed }: { onClose: () => void; proposed?: Environment | null }) {
  const session = useSession();
  const current = useObservable(session.environment);
  const start = proposed ?? current;
  const [preset, setPreset] = useState<PresetName | "custom">(start.preset);
  const [origin, setOrigin] = useState(start.preset === "custom" ? start.apiBaseUrl : "");
  const [label, setLabel] = useState(start.preset === "custom" ? start.label : "");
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

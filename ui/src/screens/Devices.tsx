// "/settings/devices": Devices & remote control.
import { useEffect, useMemo, useState } from "react";
import { type DeviceLinkStatus, linkDetail, linkHeadline } from "../lib/device_link";
import { errorKind } from "../lib/errors";
import { useSession } from "../state/context";
import { DeviceLinkControls } from "../state/device_link";
import { useObservable } from "../state/store";
import { AccountBar } from "./AccountBar";

export const DEVICE_NAME_LIMIT = 120;

export function DevicesScreen() {
  const session = useSession();
  const link = useMemo(() => new DeviceLinkControls(session), [session]);
  const environment = useObservable(session.environment);
  const identity = useObservable(session.identity);
  const [status, setStatus] = useState<DeviceLinkStatus | null>(null);
  const [error, setError] = useState("");
  const [name, setName] = useState("");
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    const off = link.onStatus(setStatus);
    link
      .status()
      .then((s) => {
        setStatus(s);
        setName(s.deviceName ?? "");
      })
      .catch((e) => {
        setError(errorKind(e) === "unknown-command" ? "Remote control is not available in this build." : (e as Error).message);
      });
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      off();
      clearInterval(timer);
    };
  }, [link]);

  const act = async (run: () => Promise<DeviceLinkStatus | null>) => {
    setError("");
    try {
      const next = await run();
      if (next && typeof next === "object" && "state" in next) setStatus(next);
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const setEnabled = (enabled: boolean) => act(() => link.setEnabled(enabled));

  const registered = Boolean(status?.deviceId);
  return (
    <main className="page">
      <AccountBar />
      <h1>Devices &amp; remote control</h1>
      {status && (
        <section className="device-link">
          <h2 className="headline">{linkHeadline(status.state, environment.label)}</h2>
          <p className="meta">{linkDetail(status, now)}</p>
          <dl>
            <dt>App</dt>
            <dd>
              {status.appLine ?? "beta"} · {status.appVersion ?? identity?.version ?? ""}
            </dd>
            <dt>Platform</dt>
            <dd>{status.platform ?? "linux"}</dd>
            <dt>Device</dt>
            <dd>{status.deviceId ? status.deviceId.slice(0, 8) : "not registered"}</dd>
            <dt>Installation</dt>
            <dd>{status.installationId?.slice(0, 8) ?? ""}</dd>
          </dl>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void act(() => link.rename(name.trim()));
            }}
          >
            <label>
              <span>Device name</span>
              <div className="row">
                <input value={name} maxLength={DEVICE_NAME_LIMIT} disabled={!registered} onChange={(e) => setName(e.target.value)} />
                <button type="submit" disabled={!registered}>
                  Save
                </button>
              </div>
            </label>
            {!registered && <p className="meta">Renaming needs the device to be registered with this backend first.</p>}
          </form>
          <label className="switch">
            <input
              type="checkbox"
              checked={status.state !== "disabled" && status.enabled !== false}
              onChange={(e) => void setEnabled(e.target.checked)}
            />
            Allow Corvanta to control this device
          </label>
          {(status.state === "revoked" || status.state === "superseded") && (
            <button type="button" onClick={() => void setEnabled(true)}>
              Reconnect this device
            </button>
          )}
        </section>
      )}
      {error && <p className="error">{error}</p>}
    </main>
  );
}

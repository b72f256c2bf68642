// "/preview": Builds & channels — which release channel this app follows.
import { useState } from "react";
import { useSearchParams } from "react-router";
import { DESKTOP_ONLY } from "../desktop/desktop";
import { DEFAULT_CHANNEL, isFollowableChannel } from "../lib/updates";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";
import { type UpdateWatcher } from "../state/updates";
import { AccountBar } from "./AccountBar";

export function PreviewScreen({ watcher }: { watcher: UpdateWatcher }) {
  const session = useSession();
  const identity = useObservable(session.identity);
  const channel = useObservable(watcher.channel);
  const [params] = useSearchParams();
  const [choice, setChoice] = useState(params.get("channel") ?? channel);
  const [error, setError] = useState("");
  // A link's channel, or a newly followed one, replaces what was typed.
  const [seen, setSeen] = useState({ params, channel });
  if (seen.params !== params || seen.channel !== channel) {
    setSeen({ params, channel });
    setChoice(params.get("channel") ?? channel);
  }

  const follow = async (next: string) => {
    setError("");
    if (!isFollowableChannel(next)) {
      setError("Choose beta, stable, a pull-request channel (pr-123) or a development channel (dev-name).");
      return;
    }
    await watcher.setChannel(next).catch((e) => setError((e as Error).message));
  };

  return (
    <main className="page">
      <AccountBar />
      <h1>Builds &amp; channels</h1>
      <p>
        {identity?.productName ?? "Corvanta"} {identity?.version ?? ""} · following <strong>{channel}</strong>
      </p>
      {!session.desktop.available ? (
        <p className="banner">{DESKTOP_ONLY}</p>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void follow(choice.trim());
          }}
        >
          <label>
            <span>Release channel</span>
            <div className="row">
              <input name="channel" value={choice} maxLength={40} onChange={(e) => setChoice(e.target.value)} />
              <button type="submit" className="primary">
                Follow
              </button>
              {channel !== DEFAULT_CHANNEL && (
                <button type="button" onClick={() => void follow(DEFAULT_CHANNEL)}>
                  Back to beta
                </button>
              )}
            </div>
          </label>
          <button type="button" onClick={() => void watcher.check()}>
            Check for updates
          </button>
          {error && <p className="error">{error}</p>}
        </form>
      )}
    </main>
  );
}

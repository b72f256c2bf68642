// The update watcher's notices, in a strip above every screen.
import { useObservable } from "../state/store";
import { type UpdateWatcher } from "../state/updates";

export function UpdateBanner({ watcher }: { watcher: UpdateWatcher }) {
  const state = useObservable(watcher.state);
  switch (state.phase) {
    case "idle":
      return null;
    case "installing":
      return (
        <div className="update-banner" role="status">
          <strong>Updating to {state.version}</strong> <span>{state.progress}</span>
        </div>
      );
    case "installed":
      return (
        <div className="update-banner" role="status">
          <strong>Update installed · {state.version}</strong> <span>Restarting in {state.countdown}s to finish.</span>
          <button type="button" onClick={() => void watcher.restartNow()}>
            Restart now
          </button>
        </div>
      );
    case "paused":
      return (
        <div className="update-banner" role="status">
          <strong>Update installed · {state.version}</strong>{" "}
          <span>Restart paused. Running terminals must be stopped before Corvanta can restart.</span>
          <button type="button" onClick={() => void watcher.restartNow()}>
            Restart now
          </button>
        </div>
      );
    case "failed":
      return (
        <div className="update-banner error" role="alert">
          <strong>Update check failed</strong> <span>{state.error}</span>
          <button type="button" onClick={() => watcher.retry()}>
            Try again
          </button>
          <button type="button" onClick={() => watcher.dismiss()}>
            Dismiss
          </button>
        </div>
      );
    case "notice":
      return (
        <div className="update-banner" role="status">
          <strong>{state.title}</strong> <span>{state.text}</span>
          <button type="button" onClick={() => watcher.dismiss()}>
            OK
          </button>
        </div>
      );
  }
}

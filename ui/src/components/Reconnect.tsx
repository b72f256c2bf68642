// Shown once the bridge has closed: finds the app on this address again and
// gets back in, or tells the user how to.
import { useEffect, useState } from "react";
import { askForReentry, follow } from "../desktop/reentry";
import { KEY_STORAGE } from "../desktop/ipc_socket";

// How long a restart may take before the page asks the user to start Corvanta.
const PATIENCE_MS = 15_000;
const RETRY_MS = 1_000;

export function Reconnect() {
  const [stuck, setStuck] = useState(() => !sessionStorage.getItem(KEY_STORAGE));
  useEffect(() => {
    if (!sessionStorage.getItem(KEY_STORAGE)) return;
    let stopped = false;
    const deadline = Date.now() + PATIENCE_MS;
    void (async () => {
      // Keeps trying after the notice: the app may still come back here.
      while (!stopped) {
        const reentry = await askForReentry();
        if (stopped) return;
        if (reentry.kind === "address") {
          follow(reentry.address);
          return;
        }
        if (Date.now() > deadline) setStuck(true);
        await new Promise((r) => setTimeout(r, RETRY_MS));
      }
    })();
    return () => {
      stopped = true;
    };
  }, []);

  return (
    <p className="banner error connection" role="status">
      {stuck ? (
        <>Corvanta is not running at this address. Start Corvanta again to get back in.</>
      ) : (
        <>Disconnected from Corvanta. Reconnecting…</>
      )}
    </p>
  );
}

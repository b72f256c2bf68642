// "/preview": Builds & channels.
import { useSession } from "../state/context";
import { useObservable } from "../state/store";
import { AccountBar } from "./AccountBar";

export function PreviewScreen() {
  const session = useSession();
  const identity = useObservable(session.identity);
  return (
    <main className="page">
      <AccountBar />
      <h1>Builds &amp; channels</h1>
      <p>
        This is {identity?.productName ?? "Corvanta"} {identity?.version ?? ""} on the beta line.
      </p>
      {!session.desktop.available && <p className="banner">Terminals run in the desktop app</p>}
    </main>
  );
}

// The top bar: who is signed in, where, and the account's notices.
import { Link } from "react-router";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";

export function AccountBar() {
  const session = useSession();
  const signedIn = useObservable(session.signedIn);
  const environment = useObservable(session.environment);
  const memoryOnly = useObservable(session.tokenMemoryOnly);
  const identity = useObservable(session.identity);
  return (
    <header className="account-bar">
      <Link to="/workspaces" className="brand">
        Corvanta
      </Link>
      <span className="meta">
        {environment.label}
        {identity ? ` · ${identity.version}` : ""}
      </span>
      <span className="spacer" />
      <Link to="/settings/devices">Devices</Link>
      <Link to="/preview">Builds &amp; channels</Link>
      {signedIn && <span className="meta">{signedIn.user.email}</span>}
      {signedIn && (
        <button type="button" onClick={() => void session.signOut()}>
          Sign out
        </button>
      )}
      {signedIn && memoryOnly && session.desktop.available && (
        <p className="notice wide">
          No secret service is running: your sign-in is kept in memory only and will not survive a restart of Corvanta.
        </p>
      )}
    </header>
  );
}

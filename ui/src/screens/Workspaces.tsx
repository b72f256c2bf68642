// "/workspaces": the signed-in user's workspaces.
import { useEffect, useState } from "react";
import { Link } from "react-router";
import { type Workspace, listWorkspaces } from "../lib/account";
import { useSession } from "../state/context";
import { useObservable } from "../state/store";
import { AccountBar } from "./AccountBar";

export function WorkspacesScreen() {
  const session = useSession();
  const signedIn = useObservable(session.signedIn);
  const environment = useObservable(session.environment);
  const [workspaces, setWorkspaces] = useState<Workspace[] | null>(null);
  const [error, setError] = useState("");

  useEffect(() => {
    if (!signedIn) return;
    listWorkspaces(environment.apiBaseUrl, signedIn.accessToken)
      .then(setWorkspaces)
      .catch((e) => setError((e as Error).message));
  }, [signedIn, environment]);

  return (
    <main className="page">
      <AccountBar />
      <h1>Workspaces</h1>
      {error && <p className="error">{error}</p>}
      {!workspaces && !error && <p className="meta">Loading workspaces…</p>}
      <ul className="workspace-list">
        {workspaces?.map((w) => (
          <li key={w.id}>
            <Link to={`/workspace/${encodeURIComponent(w.id)}`}>{w.name}</Link>
            {w.role && <span className="meta"> · {w.role}</span>}
          </li>
        ))}
      </ul>
    </main>
  );
}

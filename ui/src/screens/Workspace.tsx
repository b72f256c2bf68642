// "/workspace/:jamId": the sidebar, Home, Inbox and the terminal work area.
import { useEffect, useMemo, useState } from "react";
import { useParams, useSearchParams } from "react-router";
import { DESKTOP_ONLY } from "../desktop/desktop";
import { type Workspace, listWorkspaces } from "../lib/account";
import { pendingHeadline } from "../lib/questions";
import { QuestionCardView } from "../components/QuestionCardView";
import { TerminalWork } from "../components/TerminalWork";
import { useSession } from "../state/context";
import { Observable, useObservable } from "../state/store";
import { WorkspaceController, type WorkspaceState } from "../state/workspace";
import { AccountBar } from "./AccountBar";

type View = "home" | "inbox" | "terminals";

function useTabs(workspaceId: string) {
  const key = `corvanta.desktop.open-terminals.${workspaceId}`;
  const [openIds, setOpenIds] = useState<string[]>(() => {
    try {
      return JSON.parse(sessionStorage.getItem(key) ?? "[]");
    } catch {
      return [];
    }
  });
  useEffect(() => sessionStorage.setItem(key, JSON.stringify(openIds)), [key, openIds]);
  return [openIds, setOpenIds] as const;
}

export function WorkspaceScreen() {
  const { jamId = "" } = useParams();
  const session = useSession();
  const signedIn = useObservable(session.signedIn);
  const environment = useObservable(session.environment);
  const principal = useObservable(session.principal);
  const terminalsEnabled = useObservable(session.terminalsEnabled);
  const [params, setParams] = useSearchParams();
  const view = (params.get("view") as View) ?? "terminals";
  const activeId = params.get("t");
  const [openIds, setOpenIds] = useTabs(jamId);
  const [workspace, setWorkspace] = useState<Workspace | null>(null);
  const [home, setHome] = useState<string | null>(null);
  const collapsedKey = `corvanta.desktop.sidebar-collapsed.${jamId}`;
  const [collapsed, setCollapsed] = useState(localStorage.getItem(collapsedKey) === "1");

  useEffect(() => {
    if (!signedIn) return;
    listWorkspaces(environment.apiBaseUrl, signedIn.accessToken)
      .then((all) => setWorkspace(all.find((w) => w.id === jamId) ?? { id: jamId, name: jamId }))
      .catch(() => setWorkspace({ id: jamId, name: jamId }));
  }, [signedIn, environment, jamId]);

  useEffect(() => {
    session.desktop.homeDir().then(setHome).catch(() => setHome(null));
  }, [session]);

  const scopeId = principal.state === "bound" ? principal.scopeId : null;
  const controller = useMemo(
    () => (scopeId && session.desktop.available ? new WorkspaceController(session.desktop, jamId, scopeId) : null),
    [session, jamId, scopeId],
  );
  useEffect(() => {
    if (!controller) return;
    void controller.open();
    return () => controller.close();
  }, [controller]);
  const state = useObservable(controller?.state ?? EMPTY);
  const pending = state.cards.filter((c) => c.status === "pending");

  useEffect(() => {
    const base = "Corvanta Beta";
    document.title = pending.length ? `(${pending.length}) ${base}` : base;
    return () => {
      document.title = base;
    };
  }, [pending.length]);

  const go = (next: { view?: View; t?: string | null }) => {
    const search = new URLSearchParams(params);
    if (next.view) search.set("view", next.view);
    if (next.t !== undefined) {
      if (next.t) search.set("t", next.t);
      else search.delete("t");
    }
    setParams(search);
  };

  const openTerminal = (terminalId: string) => {
    setOpenIds((ids) => (ids.includes(terminalId) ? ids : [...ids, terminalId]));
    go({ view: "terminals", t: terminalId });
  };
  const closeTab = (terminalId: string) => {
    const rest = openIds.filter((id) => id !== terminalId);
    setOpenIds(rest);
    if (activeId === terminalId) go({ t: rest[rest.length - 1] ?? null });
  };

  const toggleSidebar = () => {
    localStorage.setItem(collapsedKey, collapsed ? "0" : "1");
    setCollapsed(!collapsed);
  };

  let unavailable: string | null = null;
  if (!session.desktop.available) unavailable = DESKTOP_ONLY;
  else if (!terminalsEnabled) unavailable = "Desktop terminals are off in this app. Start it with CORVANTA_ENABLE_DESKTOP_TERMINALS=1.";
  else if (principal.state === "binding" || principal.state === "none") unavailable = "Securing the local terminal session…";
  else if (principal.state === "failed") unavailable = `Local terminals are paused: ${principal.error}`;

  const titleOf = (terminalId: string) => state.terminals.find((t) => t.id === terminalId)?.title ?? "Terminal";
  const handled = state.cards.filter((c) => c.status !== "pending");

  return (
    <div className={`workspace ${collapsed ? "collapsed" : ""}`}>
      <AccountBar />
      <div className="workspace-body">
        <nav className="sidebar" aria-label="Workspace">
          <button type="button" className="collapse" onClick={toggleSidebar} aria-label="Toggle sidebar">
            {collapsed ? "»" : "«"}
          </button>
          {!collapsed && <h2>{workspace?.name ?? "Workspace"}</h2>}
          <button type="button" className={view === "home" ? "current" : ""} onClick={() => go({ view: "home" })}>
            Home
          </button>
          <button type="button" className={view === "inbox" ? "current" : ""} onClick={() => go({ view: "inbox" })}>
            Inbox {pending.length > 0 && <span className="badge pending" data-testid="inbox-count">{pending.length}</span>}
          </button>
          <button type="button" className={view === "terminals" ? "current" : ""} onClick={() => go({ view: "terminals" })}>
            Terminals
          </button>
        </nav>
        <main className="workspace-main">
          {view === "home" && (
            <section className="home">
              <h1>{workspace?.name ?? "Workspace"}</h1>
              <p>Channels, agents and automations of this workspace live on the web. Terminals on this machine are under Terminals.</p>
              <p className="meta">
                {state.terminals.filter((t) => t.status === "running").length} running terminal(s) · {pending.length} question(s) waiting
              </p>
            </section>
          )}
          {view === "inbox" && (
            <section className="inbox" aria-label="Inbox">
              <h1>Inbox</h1>
              <h2 className="inbox-headline">{pendingHeadline(pending.length)}</h2>
              {pending.map((card) => (
                <QuestionCardView key={card.id} card={card} terminalTitle={titleOf(card.terminalId)} controller={controller!} onInspect={openTerminal} />
              ))}
              {handled.length > 0 && <h2>Handled</h2>}
              {handled.map((card) => (
                <QuestionCardView key={card.id} card={card} terminalTitle={titleOf(card.terminalId)} controller={controller!} />
              ))}
            </section>
          )}
          {view === "terminals" &&
            (unavailable || !controller ? (
              <p className="banner">{unavailable ?? "Securing the local terminal session…"}</p>
            ) : (
              <>
                {state.error && <p className="banner error">{state.error}</p>}
                <TerminalWork
                  controller={controller}
                  state={state}
                  openIds={openIds.filter((id) => state.terminals.some((t) => t.id === id))}
                  activeId={activeId}
                  onOpen={openTerminal}
                  onCloseTab={closeTab}
                  home={home}
                />
              </>
            ))}
        </main>
      </div>
    </div>
  );
}

const EMPTY = new Observable<WorkspaceState>({ loaded: false, error: null, terminals: [], cards: [], providers: [], pelloran: {} });

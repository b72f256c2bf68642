// The terminal work area: the list ("Terminal work" and "Archived"), open
// terminals as tabs, the header actions of the active one, its live view and
// its Pelloran panel.
import { useEffect, useState } from "react";
import {
  ageLabel,
  countByTerminal,
  hasChannelBadge,
  headerActions,
  rememberRuns,
  resumeAction,
  statusLabel,
  type HeaderActionId,
} from "../lib/terminals";
import { type TerminalRecord, providerLabel } from "../lib/types";
import { confirmAction } from "../state/dialogs";
import { type WorkspaceController, type WorkspaceState } from "../state/workspace";
import { NewTerminalDialog } from "./NewTerminalDialog";
import { Pelloran } from "./Pelloran";
import { SetupDialog } from "./SetupDialog";
import { TerminalView } from "./TerminalView";

interface Props {
  controller: WorkspaceController;
  state: WorkspaceState;
  openIds: string[];
  activeId: string | null;
  onOpen: (terminalId: string) => void;
  onCloseTab: (terminalId: string) => void;
  home: string | null;
}

const FONT_KEY = "corvanta.desktop.terminal-font-size";

export function TerminalWork({ controller, state, openIds, activeId, onOpen, onCloseTab, home }: Props) {
  const [dialog, setDialog] = useState<"new" | "setup" | null>(null);
  const [error, setError] = useState("");
  const [fontSize, setFontSize] = useState(() => Number(localStorage.getItem(FONT_KEY)) || 13);
  const [now, setNow] = useState(() => Date.now());
  // A view re-attaches when its terminal starts a new run.
  const [knownRuns, setKnownRuns] = useState<ReadonlyMap<string, string>>(() => new Map());
  const runs = rememberRuns(knownRuns, state.terminals);
  if (runs !== knownRuns) setKnownRuns(runs);

  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);

  const zoom = (delta: number) => {
    setFontSize((size) => {
      const next = delta === 0 ? 13 : Math.min(32, Math.max(8, size + delta));
      localStorage.setItem(FONT_KEY, String(next));
      return next;
    });
  };

  const pending = countByTerminal(state.cards.filter((c) => c.status === "pending").map((c) => c.terminalId));
  const live = state.terminals.filter((t) => t.status !== "archived");
  const archived = state.terminals.filter((t) => t.status === "archived");
  const byId = new Map(state.terminals.map((t) => [t.id, t]));
  const active = activeId ? byId.get(activeId) : undefined;

  const guarded = async (action: () => Promise<void>) => {
    setError("");
    try {
      await action();
    } catch (e) {
      setError((e as Error).message);
    }
  };

  const relaunch = (record: TerminalRecord, fresh: boolean) =>
    guarded(async () => {
      const next = await controller.relaunch(record, fresh);
      onOpen(next.id);
    });

  const runAction = (record: TerminalRecord, action: HeaderActionId) => {
    switch (action) {
      case "archive":
      case "stop-process":
        return guarded(async () => {
          if (!(await confirmAction("Stop and archive this terminal?", record.title, "Stop and archive"))) return;
          await controller.archive(record);
        });
      case "start-new":
        return guarded(async () => {
          if (!(await confirmAction("Start a new provider session?", record.title, "Start new"))) return;
          await relaunch(record, true);
        });
      case "resume":
      case "retry-resume":
      case "reopen":
        return relaunch(record, false);
      case "discard":
        return guarded(async () => {
          if (!(await confirmAction("Discard stale terminal?", record.title, "Discard & start new"))) return;
          await controller.discardUnknown(record);
          onCloseTab(record.id);
          if (record.provider === "claude-code" && (record.cwd === home || record.cwd === "~")) {
            setDialog("new");
            return;
          }
          const created = await controller.create({ provider: record.provider, title: record.title, cwd: record.cwd });
          onOpen(created.id);
        });
      case "legacy":
        return Promise.resolve();
    }
  };

  const row = (record: TerminalRecord) => {
    const resume = resumeAction(record);
    const count = pending.get(record.id) ?? 0;
    return (
      <li key={record.id} className={`terminal-row ${record.id === activeId ? "open" : ""}`} data-terminal-id={record.id}>
        <button type="button" className="row-main" onClick={() => onOpen(record.id)}>
          <span className="row-line">
            <span className="provider">{providerLabel(record.provider)}</span>
            <span className="age">{ageLabel(record.updatedAt, now)}</span>
          </span>
          <span className="title">{record.title}</span>
          <span className="row-line">
            <span className={`status ${record.status}`}>{statusLabel(record)}</span>
            {count > 0 && <span className="badge pending" title="Pending questions">{count}</span>}
            {hasChannelBadge(record) && <span className="badge">Channel</span>}
          </span>
        </button>
        {resume && (
          <button type="button" className="small" onClick={() => void relaunch(record, false)}>
            {resume}
          </button>
        )}
      </li>
    );
  };

  const viewKey = (record: TerminalRecord) => `${record.id}:${runs.get(record.id) ?? ""}`;

  return (
    <div className="terminal-work">
      <section className="terminal-list" aria-label="Terminal work">
        <header>
          <h2>Terminal work</h2>
          <div className="buttons">
            <button type="button" className="primary" onClick={() => setDialog("new")}>
              New terminal
            </button>
            <button type="button" onClick={() => setDialog("setup")}>
              Terminal setup
            </button>
          </div>
        </header>
        <ul>{live.map(row)}</ul>
        {live.length === 0 && <p className="meta">No terminals yet. Start one with New terminal.</p>}
        {archived.length > 0 && (
          <>
            <h3>Archived</h3>
            <ul>{archived.map(row)}</ul>
          </>
        )}
      </section>
      <section className="terminal-stage">
        {openIds.length > 0 && (
          <div className="tabs" role="tablist">
            {openIds.map((id) => {
              const record = byId.get(id);
              if (!record) return null;
              return (
                <div key={id} role="tab" aria-selected={id === activeId} className={`tab ${id === activeId ? "active" : ""}`}>
                  <button type="button" onClick={() => onOpen(id)}>
                    {record.title}
                    {(pending.get(id) ?? 0) > 0 && <span className="badge pending">{pending.get(id)}</span>}
                  </button>
                  <button type="button" className="close" aria-label={`Close ${record.title}`} onClick={() => onCloseTab(id)}>
                    ×
                  </button>
                </div>
              );
            })}
          </div>
        )}
        {active && (
          <header className="terminal-header">
            <div>
              <h2>{active.title}</h2>
              <span className="meta">
                {providerLabel(active.provider)} · {statusLabel(active)} · {active.cwd}
              </span>
              {active.lastError && <p className="error">{active.lastError}</p>}
            </div>
            <div className="buttons">
              {headerActions(active).map(({ id, label }) =>
                id === "legacy" ? (
                  <span key={id} className="badge">
                    {label}
                  </span>
                ) : (
                  <button key={id} type="button" onClick={() => void runAction(active, id)}>
                    {label}
                  </button>
                ),
              )}
            </div>
          </header>
        )}
        {error && (
          <p className="floating-error error" role="alert" onClick={() => setError("")}>
            {error}
          </p>
        )}
        <div className="stage-body">
          <div className="views">
            {openIds.map((id) => {
              const record = byId.get(id);
              if (!record) return null;
              return (
                <TerminalView
                  key={viewKey(record)}
                  desktop={controller.desktop}
                  record={record}
                  visible={id === activeId}
                  fontSize={fontSize}
                  onZoom={zoom}
                  onRecord={(r) => controller.upsert(r)}
                />
              );
            })}
            {!active && <p className="empty-stage meta">Open a terminal from the list, or start a new one.</p>}
          </div>
          {active && <Pelloran controller={controller} state={state} record={active} />}
        </div>
      </section>
      {dialog === "new" && (
        <NewTerminalDialog
          controller={controller}
          state={state}
          home={home}
          onClose={() => setDialog(null)}
          onCreated={(record) => {
            setDialog(null);
            onOpen(record.id);
          }}
        />
      )}
      {dialog === "setup" && (
        <SetupDialog
          controller={controller}
          state={state}
          onClose={() => setDialog(null)}
          onCreated={(record) => {
            setDialog(null);
            onOpen(record.id);
          }}
        />
      )}
    </div>
  );
}

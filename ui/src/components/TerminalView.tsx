// The live view of one terminal: the emulator, a notice line, search and
// the Keys panel. Stays mounted while its tab is open, hidden when inactive.
import "@xterm/xterm/css/xterm.css";
import { useEffect, useEffectEvent, useRef, useState } from "react";
import { type Desktop } from "../desktop/desktop";
import { type TerminalRecord } from "../lib/types";
import { TerminalSession } from "./terminal_session";

const KEYS: Array<[string, string]> = [
  ["Up", "\x1b[A"],
  ["Down", "\x1b[B"],
  ["Enter", "\r"],
  ["Esc", "\x1b"],
  ["Tab", "\t"],
];

interface Props {
  desktop: Desktop;
  record: TerminalRecord;
  visible: boolean;
  fontSize: number;
  onZoom: (delta: number) => void;
  onRecord: (record: TerminalRecord) => void;
}

export function TerminalView({ desktop, record, visible, fontSize, onZoom, onRecord }: Props) {
  const container = useRef<HTMLDivElement | null>(null);
  const session = useRef<TerminalSession | null>(null);
  const [notice, setNotice] = useState("");
  const [searching, setSearching] = useState(false);
  const [query, setQuery] = useState("");
  // The session outlives renders; it calls whichever handlers are current.
  const zoomNow = useEffectEvent(onZoom);
  const recordNow = useEffectEvent(onRecord);

  useEffect(() => {
    const created = new TerminalSession(desktop, record, fontSize, {
      onNotice: setNotice,
      onRecord: (r) => recordNow(r),
      onZoom: (d) => zoomNow(d),
      onSearch: () => setSearching(true),
    });
    session.current = created;
    created.open(container.current as HTMLDivElement);
    return () => {
      created.close();
      session.current = null;
    };
    // One session per terminal for the life of the tab.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [desktop, record.id]);

  useEffect(() => session.current?.update(record), [record]);
  useEffect(() => session.current?.setFontSize(fontSize), [fontSize]);
  useEffect(() => {
    if (!visible) return;
    // Fit once the tab is laid out again.
    const frame = requestAnimationFrame(() => {
      session.current?.fit();
      session.current?.terminal.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);

  const find = (forward: boolean) => {
    const search = session.current?.search;
    if (!search || !query) return;
    if (forward) search.findNext(query);
    else search.findPrevious(query);
  };

  return (
    <div className="terminal-view" hidden={!visible} data-terminal-id={record.id}>
      {searching && (
        <div className="search-bar">
          <input
            autoFocus
            placeholder="Search scrollback"
            value={query}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") find(!e.shiftKey);
              if (e.key === "Escape") {
                setSearching(false);
                session.current?.terminal.focus();
              }
            }}
          />
          <button type="button" onClick={() => find(false)}>Previous</button>
          <button type="button" onClick={() => find(true)}>Next</button>
          <button type="button" onClick={() => setSearching(false)}>Close</button>
        </div>
      )}
      <div className="screen" ref={container} />
      {notice && <p className="notice">{notice}</p>}
      <div className="keys" aria-label="Keys">
        <span>Keys</span>
        {KEYS.map(([label, sequence]) => (
          <button key={label} type="button" onClick={() => session.current?.sendKey(sequence)}>
            {label}
          </button>
        ))}
        <span className="spacer" />
        <button type="button" title="Search (Ctrl-Shift-F)" onClick={() => setSearching(true)}>Search</button>
        <button type="button" title="Smaller (Ctrl -)" onClick={() => onZoom(-1)}>A−</button>
        <button type="button" title="Larger (Ctrl +)" onClick={() => onZoom(1)}>A+</button>
      </div>
    </div>
  );
}

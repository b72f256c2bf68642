// Terminal list state and what the list shows of each record.
import { type TerminalRecord } from "./types";

const newestFirst = (a: TerminalRecord, b: TerminalRecord) => b.updatedAt - a.updatedAt;

/** A fresh list merged into the current one: per id the larger `updatedAt` wins. */
export function mergeTerminals(current: TerminalRecord[], fresh: TerminalRecord[]): TerminalRecord[] {
  const byId = new Map(current.map((record) => [record.id, record]));
  for (const record of fresh) {
    const known = byId.get(record.id);
    if (!known || record.updatedAt >= known.updatedAt) byId.set(record.id, record);
  }
  return [...byId.values()].sort(newestFirst);
}

/** A changed record inserted or put in place of the one with its id. */
export function upsertTerminal(list: TerminalRecord[], record: TerminalRecord): TerminalRecord[] {
  return [...list.filter((r) => r.id !== record.id), record].sort(newestFirst);
}

export function isActive(record: TerminalRecord): boolean {
  return record.status === "running" || record.status === "starting";
}

export function canResumeExactly(record: TerminalRecord): boolean {
  return record.providerSessionEstablished && record.resumeCapabilityVerified;
}

export function statusLabel(record: TerminalRecord): string {
  switch (record.status) {
    case "running":
      return "Running";
    case "starting":
      return "Starting";
    case "stopped":
      if (record.stopReason === "stopped_by_context_change") return "Stopped when account changed";
      if (record.stopReason === "stopped_by_app_quit") return "Stopped when Corvanta quit";
      return "Recovered after app crash";
    case "archived":
      return canResumeExactly(record) ? "Archived · ready to resume" : "Archived · ready to reopen";
    case "failed":
      return "Needs attention";
    case "unknown":
      return "Recovery needed";
    case "exited":
      return record.exitCode == null ? "Exited" : `Exited ${record.exitCode}`;
  }
}

/** "now", minutes "m", hours "h", else the date. */
export function ageLabel(updatedAt: number, now: number): string {
  const minutes = Math.floor((now - updatedAt) / 60_000);
  if (minutes < 1) return "now";
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h`;
  return new Date(updatedAt).toLocaleDateString();
}

/** Shown when the terminal's channel is a real channel, not its own. */
export function hasChannelBadge(record: TerminalRecord): boolean {
  return !record.channelId.startsWith("terminal:");
}

/** The list's resume action for a record, if it offers one. */
export function resumeAction(record: TerminalRecord): "Resume" | "Reopen" | null {
  if (record.provider === "shell") return null;
  if (!["archived", "exited", "stopped"].includes(record.status)) return null;
  return canResumeExactly(record) ? "Resume" : "Reopen";
}

/** What the terminal header offers; "legacy" is a badge, not a button. */
export type HeaderActionId = "archive" | "stop-process" | "resume" | "retry-resume" | "reopen" | "start-new" | "discard" | "legacy";

export interface HeaderAction {
  id: HeaderActionId;
  label: string;
}

const HEADER_LABELS: Record<HeaderActionId, string> = {
  archive: "Stop and archive",
  "stop-process": "Stop process",
  resume: "Resume session",
  "retry-resume": "Retry resume",
  reopen: "Reopen",
  "start-new": "Start new",
  discard: "Discard & start new",
  legacy: "Legacy terminal",
};

/** The actions the terminal header offers for a record, in order. */
export function headerActions(record: TerminalRecord): HeaderAction[] {
  const ids: HeaderActionId[] = [];
  if (record.provider === "shell") ids.push("legacy");
  else if (record.status === "unknown") ids.push("discard");
  else {
    if (isActive(record)) ids.push("archive");
    if (record.status === "failed" && record.processId != null) ids.push("stop-process");
    if (!isActive(record)) {
      const failedBefore = record.status === "failed" || (record.status === "exited" && (record.exitCode ?? 0) !== 0);
      if (canResumeExactly(record)) ids.push(failedBefore ? "retry-resume" : "resume");
      else ids.push("reopen");
    }
    if (record.providerSessionEstablished && record.purpose === "work") ids.push("start-new");
  }
  return ids.map((id) => ({ id, label: HEADER_LABELS[id] }));
}

/**
 * The run each terminal is in, by id: a record's `runNonce` where it has one,
 * else the last one known. The same map when nothing changed.
 */
export function rememberRuns(known: ReadonlyMap<string, string>, records: TerminalRecord[]): ReadonlyMap<string, string> {
  let runs = known;
  for (const record of records) {
    if (!record.runNonce || runs.get(record.id) === record.runNonce) continue;
    if (runs === known) runs = new Map(known);
    (runs as Map<string, string>).set(record.id, record.runNonce);
  }
  return runs;
}

/** Pending counts per terminal, for the list and the window title. */
export function countByTerminal(terminalIds: string[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const id of terminalIds) counts.set(id, (counts.get(id) ?? 0) + 1);
  return counts;
}

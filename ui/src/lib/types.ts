// The records the desktop sends, as the page reads them.

export type TerminalStatus =
  | "starting"
  | "running"
  | "stopped"
  | "exited"
  | "archived"
  | "failed"
  | "unknown";

export type ProviderId = "shell" | "claude-code" | "codex" | "cursor" | "kimi-code";

export interface TerminalRecord {
  id: string;
  scopeId: string;
  deviceId: string;
  workspaceId: string;
  channelId: string;
  title: string;
  provider: ProviderId;
  purpose: "work" | "plugin_setup";
  cwd: string;
  status: TerminalStatus;
  stopReason: string | null;
  providerSessionId: string | null;
  providerSessionEstablished: boolean;
  resumeCapabilityVerified: boolean;
  processId?: number;
  createdAt: number;
  updatedAt: number;
  archivedAt: number | null;
  exitCode: number | null;
  lastError: string | null;
  /** Names the process run; a record without it belongs to the last run named. */
  runNonce?: string;
}

export interface ProviderInfo {
  provider: ProviderId;
  label: string;
  executable: string;
  installed: boolean;
  supportsExactResume: boolean;
  eventBridgeReady: boolean;
}

export interface ProviderEventEnvelope {
  schema?: string;
  id: string;
  occurredAt: string;
  provider: string;
  kind: string;
  blocking?: boolean;
  terminal: { id: string; scopeId: string | null; channelId: string | null; workspaceId: string | null };
  session?: Record<string, unknown> | null;
  event?: Record<string, unknown> | null;
}

export interface ProviderDecision {
  action: string;
  message?: string | null;
  content?: unknown;
}

export interface AttachResult {
  subscriptionId: string;
  terminal: TerminalRecord;
  outputBase64?: string | null;
  sequence: number;
}

/** A message pushed through the channel of `terminal_attach`. */
export interface AttachMessage {
  event: string;
  data: { terminalId: string; sequence?: number; dataBase64?: string; exitCode?: number | null };
}

export const PROVIDER_LABELS: Record<ProviderId, string> = {
  shell: "Terminal",
  "claude-code": "Claude Code",
  codex: "Codex",
  cursor: "Cursor",
  "kimi-code": "Kimi Code",
};

export function providerLabel(provider: string): string {
  return PROVIDER_LABELS[provider as ProviderId] ?? PROVIDER_LABELS.shell;
}

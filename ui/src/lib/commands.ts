// The app's commands as the page calls them over the bridge: each one's
// name, arguments and result. Only the desktop layer (desktop/desktop.ts)
// sends them; screens and components go through the controllers in state/.
import { type DeviceLinkStatus } from "./device_link";
import {
  type AttachResult,
  type ProviderDecision,
  type ProviderEventEnvelope,
  type ProviderId,
  type ProviderInfo,
  type TerminalRecord,
} from "./types";
import { type UpdateOffer } from "./updates";

/** The files of the shell's key-value store. */
export type StoreFile = "settings.json" | "auth.json" | "updates.json";

export interface SecretStatus {
  /** False when no secret service runs: the token lives in the app's memory only. */
  persistent: boolean;
}

export interface Identity {
  identifier: string;
  productName: string;
  version: string;
}

/** Where a channel's messages arrive; made by the bridge, passed as an argument. */
export interface ChannelArg {
  __channel: number;
}

export type TransitionKind = "context_change" | "app_restart" | "app_quit";

export interface NewTerminal {
  workspaceId: string;
  provider: ProviderId;
  title?: string;
  cwd?: string;
  channelId?: string;
  rows?: number;
  cols?: number;
}

export type NewSetupTerminal = Omit<NewTerminal, "title">;

/** A relaunched terminal's size; the app's default where absent. */
interface Relaunch {
  terminalId: string;
  rows?: number;
  cols?: number;
}

type NoArgs = Record<string, never>;

export interface Commands {
  "shell:store_get": { args: { file: StoreFile; key: string }; result: unknown };
  "shell:store_set": { args: { file: StoreFile; key: string; value: unknown }; result: null };
  "shell:store_delete": { args: { file: StoreFile; key: string }; result: null };
  "shell:secret_status": { args: NoArgs; result: SecretStatus };
  "shell:secret_get": { args: { key: string }; result: string | null };
  "shell:secret_set": { args: { key: string; value: string }; result: SecretStatus };
  "shell:secret_delete": { args: { key: string }; result: null };
  "shell:home_dir": { args: NoArgs; result: string };
  "shell:open_url": { args: { url: string }; result: null };
  /** Asks the quit guard; true when the app is exiting. */
  "shell:exit": { args: NoArgs; result: boolean };
  /** Like shell:exit, then starts the app again. */
  "shell:relaunch": { args: NoArgs; result: boolean };
  /** The chosen folder, or null when the user cancelled. */
  "shell:pick_folder": { args: { title?: string; defaultPath?: string | null }; result: string | null };
  /** The links this start was given, once: later calls answer []. */
  "shell:take_start_links": { args: NoArgs; result: string[] };

  app_identity: { args: NoArgs; result: Identity };
  terminal_runtime_enabled: { args: NoArgs; result: boolean };

  terminal_bind_principal: { args: { apiBaseUrl: string; accessToken: string }; result: { scopeId: string; userId: string } };
  terminal_clear_principal: { args: NoArgs; result: null };
  terminal_begin_transition: { args: { kind: TransitionKind }; result: { token: string; terminals: TerminalRecord[] } };
  terminal_commit_transition: { args: { token: string }; result: null };
  terminal_cancel_transition: { args: { token: string }; result: null };
  terminal_finalize_transition: { args: { token: string }; result: null };

  terminal_provider_info: { args: NoArgs; result: ProviderInfo[] };
  terminal_list: { args: { workspaceId: string }; result: TerminalRecord[] };
  terminal_running: { args: NoArgs; result: TerminalRecord[] };
  terminal_create: { args: { input: NewTerminal }; result: TerminalRecord };
  terminal_create_setup: { args: { input: NewSetupTerminal }; result: TerminalRecord };
  /** Resumes the provider's session where it can, else starts a fresh one. */
  terminal_reopen: { args: Relaunch; result: TerminalRecord };
  terminal_start_new: { args: Relaunch; result: TerminalRecord };
  terminal_archive: { args: { terminalId: string }; result: TerminalRecord };
  terminal_discard_unknown: { args: { terminalId: string }; result: null };
  terminal_write: { args: { terminalId: string; dataBase64: string }; result: null };
  terminal_prompt: { args: { terminalId: string; prompt: string }; result: null };
  terminal_resize: { args: { terminalId: string; rows: number; cols: number }; result: null };
  /** The snapshot; later output and the exit arrive on `onEvent` (AttachMessage). */
  terminal_attach: { args: { terminalId: string; onEvent: ChannelArg }; result: AttachResult };
  terminal_detach: { args: { terminalId: string; subscriptionId: string }; result: null };

  terminal_provider_events: { args: { workspaceId: string }; result: ProviderEventEnvelope[] };
  terminal_answer_event: { args: { eventId: string; decision: ProviderDecision }; result: null };
  terminal_resolve_provider_event: { args: { eventId: string; resolution: "answered" | "dismissed" }; result: null };

  device_link_status: { args: NoArgs; result: DeviceLinkStatus };
  device_link_set_enabled: { args: { enabled: boolean }; result: DeviceLinkStatus };
  /** `channel`: the release channel the device reports. */
  device_link_bind_principal: { args: { apiBaseUrl: string; accessToken: string; channel?: string }; result: DeviceLinkStatus };
  device_link_clear_principal: { args: NoArgs; result: DeviceLinkStatus };
  device_link_rename_device: { args: { name: string }; result: DeviceLinkStatus };
  device_link_refresh_capabilities: { args: NoArgs; result: DeviceLinkStatus };

  /** What the channel offers, an older build too; null when it publishes the running one. */
  check_channel_update: { args: { baseUrl: string; channel: string }; result: UpdateOffer | null };
  /** The installed version; null when nothing was installed. */
  install_channel_update: { args: { baseUrl: string; channel: string; allowDowngrade?: boolean }; result: string | null };

  /** The port of the loopback listener that takes a browser sign-in's redirect. */
  oauth_loopback_start: { args: NoArgs; result: number };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];
/** A call's arguments: optional where a command needs none. */
export type CallArgs<K extends CommandName> = NoArgs extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

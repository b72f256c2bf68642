// The app's events as the page receives them: each one's name and payload.
import { type DeviceLinkStatus } from "./device_link";
import { type ProviderEventEnvelope, type TerminalRecord } from "./types";
import { type UpdateProgress } from "./updates";

export interface Events {
  "corvanta-terminal-changed": TerminalRecord;
  "corvanta-terminal-provider-event": ProviderEventEnvelope;
  "corvanta-terminal-provider-event-settled": { eventId: string; resolution: "answered" | "dismissed" };
  /** Links given to later starts of the app. */
  "deep-link://new-url": string[];
  "device-link://status": DeviceLinkStatus;
  "desktop-update://progress": UpdateProgress;
}

export type EventName = keyof Events;

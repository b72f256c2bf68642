// What the update watcher does with an offer, and how it reports progress.

export const DEFAULT_CHANNEL = "beta";
export const CHECK_INTERVAL_MS = 15 * 60_000;
export const RESTART_COUNTDOWN_SECONDS = 5;

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  body?: string | null;
  date?: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  phase: string;
}

export type UpdateDecision = "none" | "did-not-apply" | "install";

/** Nothing for the running version; no retry of a version already started. */
export function decideUpdate(offer: UpdateOffer | null, running: string, lastStarted: string | null): UpdateDecision {
  if (!offer || offer.version === running) return "none";
  if (offer.version === lastStarted) return "did-not-apply";
  return "install";
}

const megabytes = (bytes: number) => (bytes / 1_000_000).toFixed(1);

export function progressText(progress: UpdateProgress): string {
  if (progress.phase === "installing" || progress.phase === "install") return "Installing…";
  if (progress.total) {
    const percent = Math.min(100, Math.floor((progress.downloaded * 100) / progress.total));
    return `Downloading… ${percent}% (${megabytes(progress.downloaded)} MB of ${megabytes(progress.total)} MB)`;
  }
  return `Downloading… ${megabytes(progress.downloaded)} MB`;
}

/** Channels the beta line may follow on "/preview": beta, stable, "pr-" and a number, "dev-" and a name. */
export function isFollowableChannel(channel: string): boolean {
  return /^(beta|stable|pr-[0-9]+|dev-[a-z0-9-]+)$/.test(channel) && channel.length <= 40;
}

// What the update watcher does with an offer, and how it reports progress.

export const DEFAULT_CHANNEL = "beta";
export const CHECK_INTERVAL_MS = 15 * 60_000;
export const RESTART_COUNTDOWN_SECONDS = 5;
/** After a failed check or installation: 1, 2, 4 and 8 minutes, then every 15 (the regular checks). */
export const RETRY_FIRST_MS = 60_000;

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

export type UpdateDecision = "none" | "did-not-apply" | "install" | "older";

/**
 * Nothing for the running version; no retry of a version already started;
 * an older version than the running one ("older") only with the user's
 * confirmation, never automatically.
 */
export function decideUpdate(offer: UpdateOffer | null, running: string, lastStarted: string | null): UpdateDecision {
  if (!offer || offer.version === running) return "none";
  if (offer.version === lastStarted) return "did-not-apply";
  if (compareVersions(offer.version, running) < 0) return "older";
  return "install";
}

/** How long to wait before checking again after `failures` failures in a row (1 or more). */
export function retryDelay(failures: number): number {
  return Math.min(RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1), CHECK_INTERVAL_MS);
}

const SEMVER = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?$/;

function compareIdentifiers(a: string, b: string): number {
  const numeric = (x: string) => /^\d+$/.test(x);
  if (numeric(a) && numeric(b)) return Math.sign(Number(BigInt(a) - BigInt(b)));
  if (numeric(a) !== numeric(b)) return numeric(a) ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

/**
 * Semantic-version precedence, as the desktop ranks versions: below 0 when
 * `a` comes first, 0 when they rank the same (build metadata does not
 * count, and neither do texts that are not versions), above 0 after.
 */
export function compareVersions(a: string, b: string): number {
  const x = SEMVER.exec(a);
  const y = SEMVER.exec(b);
  if (!x || !y) return 0;
  for (let i = 1; i <= 3; i++) {
    const order = compareIdentifiers(x[i], y[i]);
    if (order !== 0) return order;
  }
  if (!x[4] || !y[4]) return x[4] ? -1 : y[4] ? 1 : 0;
  const [p, q] = [x[4].split("."), y[4].split(".")];
  for (let i = 0; i < Math.min(p.length, q.length); i++) {
    const order = compareIdentifiers(p[i], q[i]);
    if (order !== 0) return order;
  }
  return Math.sign(p.length - q.length);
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

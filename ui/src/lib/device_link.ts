// What "Devices & remote control" says about the Device Link's state.

/** The desktop's status record, as `device_link_status` and "device-link://status" give it. */
export interface DeviceLinkStatus {
  state: string;
  enabled?: boolean;
  userId?: string | null;
  /** Whether this build runs desktop terminals. */
  terminals?: boolean;
  nextAttemptAt?: number | null;
  attempt?: number;
  lastError?: string | null;
  deviceId?: string | null;
  installationId?: string | null;
  deviceName?: string | null;
  appLine?: string;
  appVersion?: string;
  platform?: string;
}

export function linkHeadline(state: string, environmentLabel: string): string {
  const e = environmentLabel;
  switch (state) {
    case "online":
      return `Connected to ${e}`;
    case "registering":
      return `Registering with ${e}…`;
    case "connecting":
      return `Connecting to ${e}…`;
    case "offline":
      return `Reconnecting to ${e}…`;
    case "disabled":
      return "Remote control is off";
    case "signedOut":
      return "Not signed in";
    case "unauthorized":
      return "Sign in again to reconnect this device";
    case "unsupported":
      return `${e} does not offer device linking`;
    case "revoked":
      return "This device was signed out of remote control from the web";
    case "superseded":
      return "Another Corvanta window took this device’s link";
    default:
      return state;
  }
}

export function linkDetail(status: DeviceLinkStatus, now: number): string {
  if (status.state === "online") {
    return [`signed in as ${status.userId ?? ""}`, status.terminals ? "terminals available" : "terminals off"].join(" · ");
  }
  const seconds = status.nextAttemptAt ? Math.max(0, Math.ceil((status.nextAttemptAt - now) / 1000)) : null;
  if (status.state === "offline" && seconds != null) {
    let text = `Next attempt in ${seconds}s`;
    if ((status.attempt ?? 0) > 0) text += ` (attempt ${status.attempt})`;
    if (status.lastError) text += ` — ${status.lastError}`;
    return text;
  }
  return status.lastError ?? "";
}

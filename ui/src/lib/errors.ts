// What kind of failure a call to the app ended in. The app's replies carry
// only a message, so a missing command is recognised by its text: here, and
// nowhere else.

export type ErrorKind =
  /** This build of the app has no such command. */
  | "unknown-command"
  /** The bridge to the app closed, or never opened. */
  | "disconnected"
  /** A plain browser: there is no app to call. */
  | "desktop-only"
  /** Anything else; the message is the app's own. */
  | "failed";

/** A failure the page's desktop layer names itself. */
export class DesktopError extends Error {
  constructor(
    message: string,
    readonly kind: "disconnected" | "desktop-only",
  ) {
    super(message);
  }
}

const UNKNOWN_COMMAND = /^command \S+ not found$/;

export function errorKind(error: unknown): ErrorKind {
  if (error instanceof DesktopError) return error.kind;
  const message = error instanceof Error ? error.message : String(error);
  return UNKNOWN_COMMAND.test(message) ? "unknown-command" : "failed";
}

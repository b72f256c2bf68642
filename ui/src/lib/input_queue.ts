// Keystrokes to a terminal: one write in flight at a time, and whatever is
// typed meanwhile goes out together in the next write, in order.

export type WriteBytes = (bytes: Uint8Array) => Promise<void>;

export class InputQueue {
  #pending: Uint8Array[] = [];
  #inFlight = false;
  #idle: Promise<void> = Promise.resolve();
  #settle: (() => void) | null = null;

  constructor(
    private readonly write: WriteBytes,
    private readonly onError: (error: unknown) => void,
  ) {}

  send(bytes: Uint8Array): void {
    if (bytes.length === 0) return;
    this.#pending.push(bytes);
    if (!this.#inFlight) void this.#drain();
  }

  /** Resolves once everything sent so far has been written (or failed). */
  flushed(): Promise<void> {
    return this.#inFlight ? this.#idle : Promise.resolve();
  }

  async #drain(): Promise<void> {
    this.#inFlight = true;
    this.#idle = new Promise((resolve) => (this.#settle = resolve));
    while (this.#pending.length) {
      const batch = concat(this.#pending.splice(0));
      try {
        await this.write(batch);
      } catch (error) {
        this.onError(error);
      }
    }
    this.#inFlight = false;
    this.#settle?.();
  }
}

export function concat(parts: Uint8Array[]): Uint8Array {
  if (parts.length === 1) return parts[0];
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const joined = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    joined.set(part, offset);
    offset += part.length;
  }
  return joined;
}

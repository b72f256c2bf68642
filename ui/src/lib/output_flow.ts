// Terminal output on its way into the emulator: a bounded amount is handed
// over at a time (the emulator calls back once it has parsed a write), the
// rest waits; a view that falls too far behind drops its backlog and asks to
// catch up from the desktop's snapshot instead of queueing without end.

export interface FlowLimits {
  /** Stop handing chunks over while this much is unparsed. */
  high: number;
  /** Resume once the unparsed amount falls below this. */
  low: number;
  /** A backlog larger than this is dropped for a snapshot. */
  maxBacklog: number;
}

export const DEFAULT_LIMITS: FlowLimits = { high: 256 * 1024, low: 64 * 1024, maxBacklog: 4 * 1024 * 1024 };

/** Hands `data` to the emulator and calls `done` once it is parsed. */
export type EmulatorWrite = (data: Uint8Array, done: () => void) => void;

export class OutputFlow {
  #queue: Uint8Array[] = [];
  #queued = 0;
  #unparsed = 0;
  #paused = false;
  #behind = false;
  #generation = 0;

  constructor(
    private readonly write: EmulatorWrite,
    private readonly onBehind: () => void,
    private readonly limits: FlowLimits = DEFAULT_LIMITS,
  ) {}

  /** True from a dropped backlog until `reset`. */
  get behind(): boolean {
    return this.#behind;
  }

  get backlog(): number {
    return this.#queued;
  }

  push(chunk: Uint8Array): void {
    if (this.#behind) return;
    if (!this.#paused) {
      this.#hand(chunk);
      return;
    }
    this.#queue.push(chunk);
    this.#queued += chunk.length;
    if (this.#queued > this.limits.maxBacklog) {
      this.#queue = [];
      this.#queued = 0;
      this.#behind = true;
      this.onBehind();
    }
  }

  /** Starts over (after a snapshot was written): nothing queued, nothing behind. */
  reset(): void {
    this.#generation++;
    this.#queue = [];
    this.#queued = 0;
    this.#unparsed = 0;
    this.#paused = false;
    this.#behind = false;
  }

  #hand(chunk: Uint8Array): void {
    const generation = this.#generation;
    this.#unparsed += chunk.length;
    if (this.#unparsed >= this.limits.high) this.#paused = true;
    this.write(chunk, () => {
      if (generation !== this.#generation) return;
      this.#unparsed -= chunk.length;
      if (this.#paused && this.#unparsed < this.limits.low) this.#resume();
    });
  }

  #resume(): void {
    this.#paused = false;
    while (this.#queue.length && !this.#paused) {
      const chunk = this.#queue.shift() as Uint8Array;
      this.#queued -= chunk.length;
      this.#hand(chunk);
    }
  }
}

/** The largest piece of a snapshot handed to the emulator at once. */
export const SNAPSHOT_PIECE = 32 * 1024;

/**
 * Writes a snapshot in pieces: the emulator parses each write whole before
 * it paints again, so a scrollback of megabytes in one write would hold the
 * page still for the whole parse. `done` runs once the last piece is parsed.
 */
export function writeInPieces(write: EmulatorWrite, data: Uint8Array, done: () => void, piece = SNAPSHOT_PIECE): void {
  if (data.length === 0) {
    done();
    return;
  }
  for (let at = 0; at < data.length; at += piece) {
    const end = Math.min(at + piece, data.length);
    write(data.subarray(at, end), end === data.length ? done : () => {});
  }
}

/**
 * Where an output chunk stands against the last one a view holds: already
 * shown (the snapshot held it), the next one, or past a gap: the desktop
 * drops chunks for a view far behind, which then catches up from the snapshot.
 */
export function chunkOrder(lastSequence: number, sequence: number): "shown" | "next" | "gap" {
  if (sequence <= lastSequence) return "shown";
  return sequence === lastSequence + 1 ? "next" : "gap";
}

// The client side of the command bridge: calls with replies, events,
// channels, and the app's own requests (dialogs) that the page answers.
import { type ChannelArg } from "../lib/commands";
import { DesktopError } from "../lib/errors";
import { openIpcSocket } from "./ipc_socket";

/** What the app asks of the page; `request` numbers the answer. */
export type AppRequest = { request: number } & (
  // Answered with the chosen button's label, or null.
  | { kind: "confirm"; title?: string; message?: string; buttons?: string[] }
  // Answered with the typed folder, or null.
  | { kind: "pick_folder"; title?: string; defaultPath?: string | null }
  // Answered with the element's box, or null; only the window's end-to-end tests ask.
  | { kind: "locate"; selector?: string }
  // Shown, not answered.
  | { kind: "message"; title?: string; message?: string }
);

type Handler = (payload: unknown) => void;

const closedError = () => new DesktopError("the connection to Corvanta closed", "disconnected");

export class Bridge {
  #socket: WebSocket;
  #nextId = 1;
  #nextChannel = 1;
  #pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  #channels = new Map<number, Handler>();
  #listeners = new Map<string, Set<Handler>>();
  #requestHandler: ((request: AppRequest) => Promise<unknown> | undefined) | null = null;
  #closeHandlers = new Set<() => void>();
  #opened: Promise<void>;
  closed = false;

  constructor() {
    this.#socket = openIpcSocket();
    this.#opened = new Promise((resolve, reject) => {
      this.#socket.addEventListener("open", () => resolve(), { once: true });
      this.#socket.addEventListener("close", () => reject(new DesktopError("could not connect to Corvanta", "disconnected")), { once: true });
    });
    this.#opened.catch(() => {});
    this.#socket.addEventListener("message", (message) => this.#receive(String(message.data)));
    this.#socket.addEventListener("close", () => {
      this.closed = true;
      for (const { reject } of this.#pending.values()) reject(closedError());
      this.#pending.clear();
      for (const handler of this.#closeHandlers) handler();
    });
  }

  opened(): Promise<void> {
    return this.#opened;
  }

  /** Sends a command; resolves with its result or rejects with its error text (desktop.ts types it). */
  async call<T>(cmd: string, args: object): Promise<T> {
    await this.#opened;
    const id = this.#nextId++;
    return new Promise<T>((resolve, reject) => {
      if (this.#socket.readyState !== WebSocket.OPEN) {
        reject(closedError());
        return;
      }
      this.#pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.#socket.send(JSON.stringify({ id, cmd, args }));
    });
  }

  /** A channel argument whose messages go to `onMessage` until close(). */
  channel(onMessage: Handler): { arg: ChannelArg; close: () => void } {
    const key = this.#nextChannel++;
    this.#channels.set(key, onMessage);
    return { arg: { __channel: key }, close: () => this.#channels.delete(key) };
  }

  /** Calls `handler(payload)` for every event of that name until the returned function runs. */
  on(event: string, handler: Handler): () => void {
    let set = this.#listeners.get(event);
    if (!set) this.#listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => set.delete(handler);
  }

  onRequest(handler: (request: AppRequest) => Promise<unknown> | undefined): void {
    this.#requestHandler = handler;
  }

  onClose(handler: () => void): () => void {
    this.#closeHandlers.add(handler);
    return () => this.#closeHandlers.delete(handler);
  }

  #receive(text: string): void {
    let frame: Record<string, unknown>;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if ("id" in frame) {
      const waiter = this.#pending.get(frame.id as number);
      this.#pending.delete(frame.id as number);
      if (!waiter) return;
      if (frame.ok) waiter.resolve(frame.result);
      else waiter.reject(new Error(String(frame.error)));
    } else if ("channel" in frame) {
      this.#channels.get(frame.channel as number)?.(frame.message);
    } else if ("event" in frame) {
      for (const handler of this.#listeners.get(frame.event as string) ?? []) handler(frame.payload);
    } else if ("request" in frame) {
      void this.#answer(frame as unknown as AppRequest);
    }
  }

  async #answer(request: AppRequest): Promise<void> {
    const answered = this.#requestHandler?.(request);
    if (answered === undefined) return;
    let result: unknown;
    try {
      result = await answered;
    } catch {
      result = null;
    }
    if (this.#socket.readyState === WebSocket.OPEN) {
      this.#socket.send(JSON.stringify({ response: request.request, result: result ?? null }));
    }
  }
}

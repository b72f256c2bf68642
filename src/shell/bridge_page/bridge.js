// The client side of the command bridge: calls with replies, events,
// channels, and the app's own requests (dialogs) that the page answers.

export class Bridge {
  #socket;
  #nextId = 1;
  #nextChannel = 1;
  #pending = new Map();
  #channels = new Map();
  #listeners = new Map();
  #requestHandler = null;
  #closeHandlers = [];

  constructor(url) {
    this.#socket = new WebSocket(url);
    this.#socket.addEventListener("message", (message) => this.#receive(message.data));
    this.#socket.addEventListener("close", () => {
      for (const { reject } of this.#pending.values()) {
        reject(new Error("the connection to Corvanta closed"));
      }
      this.#pending.clear();
      for (const handler of this.#closeHandlers) handler();
    });
  }

  /// Resolves once the socket is open.
  opened() {
    if (this.#socket.readyState === WebSocket.OPEN) return Promise.resolve();
    return new Promise((resolve, reject) => {
      this.#socket.addEventListener("open", () => resolve(), { once: true });
      this.#socket.addEventListener("close", () => reject(new Error("could not connect to Corvanta")), { once: true });
    });
  }

  /// Calls a command; resolves with its result or rejects with its error text.
  call(cmd, args = {}) {
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      if (this.#socket.readyState !== WebSocket.OPEN) {
        reject(new Error("the connection to Corvanta closed"));
        return;
      }
      this.#pending.set(id, { resolve, reject });
      this.#socket.send(JSON.stringify({ id, cmd, args }));
    });
  }

  /// A channel argument whose messages go to `onMessage` until close().
  channel(onMessage) {
    const key = this.#nextChannel++;
    this.#channels.set(key, onMessage);
    return { arg: { __channel: key }, close: () => this.#channels.delete(key) };
  }

  /// Calls `handler(payload)` for every event of that name.
  on(event, handler) {
    if (!this.#listeners.has(event)) this.#listeners.set(event, []);
    this.#listeners.get(event).push(handler);
  }

  /// `handler(request)` answers the app's requests: a promise of the result,
  /// or undefined for a request that expects no answer.
  onRequest(handler) {
    this.#requestHandler = handler;
  }

  onClose(handler) {
    this.#closeHandlers.push(handler);
  }

  #receive(text) {
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    if ("id" in frame) {
      const waiter = this.#pending.get(frame.id);
      this.#pending.delete(frame.id);
      if (waiter) frame.ok ? waiter.resolve(frame.result) : waiter.reject(new Error(frame.error));
    } else if ("channel" in frame) {
      this.#channels.get(frame.channel)?.(frame.message);
    } else if ("event" in frame) {
      for (const handler of this.#listeners.get(frame.event) ?? []) handler(frame.payload);
    } else if ("request" in frame) {
      this.#answer(frame);
    }
  }

  async #answer(request) {
    const answered = this.#requestHandler?.(request);
    if (answered === undefined) return;
    let result = null;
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

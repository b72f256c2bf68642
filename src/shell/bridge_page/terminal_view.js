// One terminal shown in xterm.js: attached through a channel, output
// written in sequence order, keystrokes sent in order, size kept fitted.

const ATTACH_NOTICE_MS = 10_000;

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function encodeBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

const utf8 = new TextEncoder();

// Mouse reports in the default encoding arrive as one character per byte.
function binaryBytes(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

export class TerminalView {
  #bridge;
  #container;
  #onNotice;
  #record;
  #terminal = null;
  #fit = null;
  #channel = null;
  #subscriptionId = null;
  #lastSequence = 0;
  #attached = false;
  #held = [];
  #replaying = false;
  #writes = Promise.resolve();
  #observer = null;
  #timer = null;

  /// `onNotice(text)` shows a line about the terminal (exit, attach trouble).
  constructor(bridge, container, record, onNotice) {
    this.#bridge = bridge;
    this.#container = container;
    this.#record = record;
    this.#onNotice = onNotice;
  }

  get terminalId() {
    return this.#record.id;
  }

  /// Opens the view and attaches; rejects with the attach error.
  async open() {
    const terminal = new Terminal({ scrollback: 10000, cursorBlink: true, fontSize: 13 });
    this.#terminal = terminal;
    this.#fit = new FitAddon.FitAddon();
    terminal.loadAddon(this.#fit);
    terminal.open(this.#container);
    this.#fit.fit();
    this.#applyStatus();
    terminal.onData((data) => this.#send(utf8.encode(data)));
    terminal.onBinary((data) => this.#send(binaryBytes(data)));
    terminal.onResize(({ rows, cols }) => this.#resize(rows, cols));
    this.#observer = new ResizeObserver(() => this.#fit?.fit());
    this.#observer.observe(this.#container);

    this.#channel = this.#bridge.channel((message) => {
      if (this.#attached) this.#handle(message);
      else this.#held.push(message);
    });
    this.#timer = setTimeout(() => {
      if (!this.#attached) {
        this.#onNotice("Terminal output has not attached yet. Reopen the terminal if this persists.");
      }
    }, ATTACH_NOTICE_MS);

    const attached = await this.#bridge.call("terminal_attach", {
      terminalId: this.#record.id,
      onEvent: this.#channel.arg,
    });
    if (!this.#terminal) return; // closed meanwhile
    this.#subscriptionId = attached.subscriptionId;
    this.update(attached.terminal);
    if (attached.outputBase64) {
      this.#replaying = true;
      terminal.write(decodeBase64(attached.outputBase64), () => {
        this.#replaying = false;
      });
    } else if (!this.#running()) {
      this.#onNotice("No output was kept from the previous app session. Resume to continue.");
    }
    this.#lastSequence = attached.sequence;
    this.#attached = true;
    for (const message of this.#held.splice(0)) this.#handle(message);
    this.#resize(terminal.rows, terminal.cols);
    terminal.focus();
  }

  /// A newer record of this terminal: input follows its status.
  update(record) {
    if (record.id !== this.#record.id) return;
    this.#record = record;
    this.#applyStatus();
  }

  /// Detaches and removes the view.
  close() {
    clearTimeout(this.#timer);
    this.#observer?.disconnect();
    this.#channel?.close();
    if (this.#subscriptionId) {
      this.#bridge
        .call("terminal_detach", { terminalId: this.#record.id, subscriptionId: this.#subscriptionId })
        .catch(() => {});
    }
    this.#terminal?.dispose();
    this.#terminal = null;
    this.#fit = null;
  }

  #running() {
    return this.#record.status === "running";
  }

  #applyStatus() {
    if (this.#terminal) this.#terminal.options.disableStdin = !this.#running();
  }

  #handle(message) {
    const data = message?.data;
    if (!data || data.terminalId !== this.#record.id) return;
    if (message.event === "output") {
      // The snapshot already holds chunks up to its sequence.
      if (data.sequence <= this.#lastSequence) return;
      this.#lastSequence = data.sequence;
      this.#terminal?.write(decodeBase64(data.dataBase64));
    } else if (message.event === "exited") {
      const code = data.exitCode === null ? "unknown" : data.exitCode;
      this.#onNotice(`The terminal exited (exit code ${code}).`);
      this.#record = { ...this.#record, status: "exited" };
      this.#applyStatus();
    }
  }

  // Keystrokes go out one call at a time so that they arrive in order.
  #send(bytes) {
    if (this.#replaying || !this.#running()) return;
    const terminalId = this.#record.id;
    const dataBase64 = encodeBase64(bytes);
    this.#writes = this.#writes
      .then(() => this.#bridge.call("terminal_write", { terminalId, dataBase64 }))
      .catch((error) => this.#onNotice(error.message));
  }

  #resize(rows, cols) {
    if (!this.#attached || !this.#running() || rows <= 1 || cols <= 1) return;
    this.#bridge
      .call("terminal_resize", { terminalId: this.#record.id, rows, cols })
      .catch((error) => this.#onNotice(error.message));
  }
}

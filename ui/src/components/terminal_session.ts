// One terminal shown in xterm.js: attached through a channel with the
// snapshot written first, later output filtered by sequence and paced by the
// emulator's write callbacks, keystrokes sent in order, size kept fitted.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import { type Desktop } from "../desktop/desktop";
import { decodeBase64 } from "../lib/base64";
import { InputQueue } from "../lib/input_queue";
import { chunkOrder, OutputFlow, writeInPieces } from "../lib/output_flow";
import { type ChannelArg } from "../lib/commands";
import { type AttachMessage, type TerminalRecord } from "../lib/types";
import { TerminalIo } from "../state/terminal_io";

const ATTACH_NOTICE_MS = 10_000;
const utf8 = new TextEncoder();

// Mouse reports in the default encoding arrive as one character per byte.
function binaryBytes(text: string): Uint8Array {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i) & 0xff;
  return bytes;
}

export interface SessionCallbacks {
  onNotice: (text: string) => void;
  onRecord: (record: TerminalRecord) => void;
  onZoom: (delta: number) => void;
  onSearch: () => void;
}

export class TerminalSession {
  readonly terminal: Terminal;
  readonly search = new SearchAddon();
  #fit = new FitAddon();
  #record: TerminalRecord;
  #io: TerminalIo;
  #channel: { arg: ChannelArg; close: () => void } | null = null;
  #subscriptionId: string | null = null;
  #lastSequence = 0;
  #attached = false;
  #held: AttachMessage[] = [];
  #replaying = false;
  #closed = false;
  #timer: ReturnType<typeof setTimeout> | undefined;
  #input: InputQueue;
  #flow: OutputFlow;
  #observer: ResizeObserver | null = null;

  constructor(
    desktop: Desktop,
    record: TerminalRecord,
    fontSize: number,
    private readonly callbacks: SessionCallbacks,
  ) {
    this.#record = record;
    this.#io = new TerminalIo(desktop, record.id);
    this.terminal = new Terminal({
      scrollback: 10000,
      cursorBlink: true,
      fontSize,
      allowProposedApi: true,
      fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
      theme: { background: "#11151c", foreground: "#d8dee9", selectionBackground: "#3b4b66" },
    });
    this.#input = new InputQueue(
      (bytes) => this.#io.write(bytes),
      (error) => this.callbacks.onNotice((error as Error).message),
    );
    this.#flow = new OutputFlow(
      (data, done) => this.terminal.write(data, done),
      () => void this.#catchUp(),
    );
  }

  get terminalId(): string {
    return this.#record.id;
  }

  open(container: HTMLElement): void {
    const terminal = this.terminal;
    terminal.loadAddon(this.#fit);
    terminal.loadAddon(this.search);
    terminal.loadAddon(new Unicode11Addon());
    terminal.unicode.activeVersion = "11";
    terminal.loadAddon(
      new WebLinksAddon((event, uri) => {
        event.preventDefault();
        void this.#io.openUrl(uri).catch(() => {});
      }),
    );
    terminal.open(container);
    terminal.attachCustomKeyEventHandler((event) => this.#key(event));
    terminal.onData((data) => this.#send(utf8.encode(data)));
    terminal.onBinary((data) => this.#send(binaryBytes(data)));
    terminal.onResize(({ rows, cols }) => this.#resize(rows, cols));
    this.#observer = new ResizeObserver(() => this.fit());
    this.#observer.observe(container);
    this.fit();
    this.#applyStatus();
    void this.#attach().catch((error) => this.callbacks.onNotice((error as Error).message));
  }

  fit(): void {
    if (this.#closed) return;
    const element = this.terminal.element;
    if (!element || element.offsetParent === null) return; // hidden tab
    try {
      this.#fit.fit();
    } catch {
      // not laid out yet
    }
  }

  setFontSize(size: number): void {
    this.terminal.options.fontSize = size;
    this.fit();
  }

  /** A newer record of this terminal: input follows its status. */
  update(record: TerminalRecord): void {
    if (record.id !== this.#record.id) return;
    const wasRunning = this.#running();
    this.#record = record;
    this.#applyStatus();
    if (!wasRunning && this.#running()) this.#resize(this.terminal.rows, this.terminal.cols);
  }

  /** Sends bytes as if typed (the Keys panel). */
  sendKey(sequence: string): void {
    this.#send(utf8.encode(sequence));
    this.terminal.focus();
  }

  close(): void {
    this.#closed = true;
    clearTimeout(this.#timer);
    this.#observer?.disconnect();
    this.#detach();
    this.terminal.dispose();
  }

  async #attach(): Promise<void> {
    this.#attached = false;
    this.#held = [];
    this.#channel = null;
    clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      if (!this.#attached && !this.#closed) {
        this.callbacks.onNotice("Terminal output has not attached yet. Reopen the terminal if this persists.");
      }
    }, ATTACH_NOTICE_MS);
    const channel = this.#io.channel((m) => this.#receive(m));
    this.#channel = channel;
    const attached = await this.#io.attach(channel.arg);
    if (this.#closed || this.#channel !== channel) {
      this.#io.detach(attached.subscriptionId).catch(() => {});
      return;
    }
    clearTimeout(this.#timer);
    this.#subscriptionId = attached.subscriptionId;
    this.#record = attached.terminal;
    this.callbacks.onRecord(attached.terminal);
    this.#applyStatus();
    this.#flow.reset();
    if (attached.outputBase64) {
      this.#replaying = true;
      writeInPieces((data, done) => this.terminal.write(data, done), decodeBase64(attached.outputBase64), () => {
        this.#replaying = false;
      });
    } else if (!this.#running()) {
      this.callbacks.onNotice("No output was kept from the previous app session. Resume to continue.");
    }
    this.#lastSequence = attached.sequence;
    this.#attached = true;
    for (const message of this.#held.splice(0)) this.#handle(message);
    this.#resize(this.terminal.rows, this.terminal.cols);
  }

  #detach(): void {
    this.#channel?.close();
    this.#channel = null;
    if (this.#subscriptionId) {
      const subscriptionId = this.#subscriptionId;
      this.#subscriptionId = null;
      this.#io.detach(subscriptionId).catch(() => {});
    }
  }

  // Too far behind: start over from the desktop's snapshot.
  async #catchUp(): Promise<void> {
    this.#detach();
    this.terminal.reset();
    await this.#attach().catch((error) => this.callbacks.onNotice((error as Error).message));
  }

  #receive(message: AttachMessage): void {
    if (this.#attached) this.#handle(message);
    else this.#held.push(message);
  }

  #handle(message: AttachMessage): void {
    const data = message?.data;
    if (!data || data.terminalId !== this.#record.id) return;
    if (message.event === "output") {
      const order = chunkOrder(this.#lastSequence, data.sequence ?? 0);
      // The snapshot already holds chunks up to its sequence.
      if (order === "shown") return;
      // The desktop dropped chunks while this view was far behind.
      if (order === "gap") {
        void this.#catchUp();
        return;
      }
      this.#lastSequence = data.sequence ?? 0;
      if (data.dataBase64) this.#flow.push(decodeBase64(data.dataBase64));
    } else if (message.event === "exited") {
      const code = data.exitCode == null ? "unknown" : data.exitCode;
      this.callbacks.onNotice(`The terminal exited (exit code ${code}).`);
      this.#record = { ...this.#record, status: "exited" };
      this.#applyStatus();
    }
  }

  #running(): boolean {
    return this.#record.status === "running";
  }

  #applyStatus(): void {
    this.terminal.options.disableStdin = !this.#running();
  }

  #key(event: KeyboardEvent): boolean {
    if (event.type !== "keydown") return true;
    const key = event.key.toLowerCase();
    if (event.ctrlKey && event.shiftKey && key === "c") {
      void this.#copy();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && key === "v") {
      event.preventDefault();
      void navigator.clipboard?.readText().then((text) => text && this.terminal.paste(text)).catch(() => {});
      return false;
    }
    // Ctrl-C copies a selection; without one it goes to the terminal.
    if (event.ctrlKey && !event.shiftKey && !event.altKey && key === "c" && this.terminal.hasSelection()) {
      void this.#copy();
      this.terminal.clearSelection();
      return false;
    }
    if (event.ctrlKey && event.shiftKey && key === "f") {
      event.preventDefault();
      this.callbacks.onSearch();
      return false;
    }
    if (event.ctrlKey && !event.shiftKey && (key === "=" || key === "+" || key === "-" || key === "0")) {
      event.preventDefault();
      this.callbacks.onZoom(key === "-" ? -1 : key === "0" ? 0 : 1);
      return false;
    }
    return true;
  }

  async #copy(): Promise<void> {
    const text = this.terminal.getSelection();
    if (text) await navigator.clipboard?.writeText(text).catch(() => {});
  }

  #send(bytes: Uint8Array): void {
    if (this.#replaying || !this.#running()) return;
    this.#input.send(bytes);
  }

  #resize(rows: number, cols: number): void {
    if (!this.#attached || !this.#running() || rows <= 1 || cols <= 1) return;
    this.#io
      .resize(rows, cols)
      .catch((error) => this.callbacks.onNotice((error as Error).message));
  }
}

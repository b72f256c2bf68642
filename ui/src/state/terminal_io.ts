// One terminal view's traffic with the app: its output channel, its input
// and its size. The view (components/terminal_session.ts) decides when.
import { type Desktop } from "../desktop/desktop";
import { encodeBase64 } from "../lib/base64";
import { type ChannelArg } from "../lib/commands";
import { type AttachMessage, type AttachResult } from "../lib/types";

export class TerminalIo {
  constructor(
    private readonly desktop: Desktop,
    readonly terminalId: string,
  ) {}

  /** Where output arrives once attach() names it; open until close(). */
  channel(onMessage: (message: AttachMessage) => void): { arg: ChannelArg; close: () => void } {
    return this.desktop.channel(onMessage);
  }

  /** The snapshot so far; later output goes to `channel`. */
  attach(channel: ChannelArg): Promise<AttachResult> {
    return this.desktop.call("terminal_attach", { terminalId: this.terminalId, onEvent: channel });
  }

  async detach(subscriptionId: string): Promise<void> {
    await this.desktop.call("terminal_detach", { terminalId: this.terminalId, subscriptionId });
  }

  async write(bytes: Uint8Array): Promise<void> {
    await this.desktop.call("terminal_write", { terminalId: this.terminalId, dataBase64: encodeBase64(bytes) });
  }

  async resize(rows: number, cols: number): Promise<void> {
    await this.desktop.call("terminal_resize", { terminalId: this.terminalId, rows, cols });
  }

  openUrl(url: string): Promise<void> {
    return this.desktop.openUrl(url);
  }
}

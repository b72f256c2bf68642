// What the page asks of the desktop: its commands and events, the shell's
// key-value store, secret store, folder picker and process control. In a
// plain browser there is no desktop: desktop features refuse with the
// notice below and settings go to local storage.
import { type CallArgs, type ChannelArg, type CommandName, type CommandResult, type SecretStatus, type StoreFile } from "../lib/commands";
import { DesktopError } from "../lib/errors";
import { type EventName, type Events } from "../lib/events";
import { Bridge, type AppRequest } from "./bridge";

export const DESKTOP_ONLY = "Terminals run in the desktop app";

export class Desktop {
  readonly bridge: Bridge | null;
  #browserSecrets = new Map<string, string>();

  constructor(bridge: Bridge | null) {
    this.bridge = bridge;
  }

  get available(): boolean {
    return this.bridge !== null;
  }

  /** Calls a command; rejects with the app's message, or a DesktopError. */
  call<K extends CommandName>(cmd: K, ...args: CallArgs<K>): Promise<CommandResult<K>> {
    if (!this.bridge) return Promise.reject(new DesktopError(DESKTOP_ONLY, "desktop-only"));
    return this.bridge.call<CommandResult<K>>(cmd, args[0] ?? {});
  }

  /** A channel argument whose messages go to `onMessage` until close(). */
  channel<T>(onMessage: (message: T) => void): { arg: ChannelArg; close: () => void } {
    if (!this.bridge) throw new DesktopError(DESKTOP_ONLY, "desktop-only");
    return this.bridge.channel(onMessage as (payload: unknown) => void);
  }

  on<E extends EventName>(event: E, handler: (payload: Events[E]) => void): () => void {
    if (!this.bridge) return () => {};
    return this.bridge.on(event, handler as (payload: unknown) => void);
  }

  onRequest(handler: (request: AppRequest) => Promise<unknown> | undefined): void {
    this.bridge?.onRequest(handler);
  }

  async storeGet<T>(file: StoreFile, key: string): Promise<T | null> {
    if (!this.bridge) {
      const text = localStorage.getItem(`${file}:${key}`);
      if (text === null) return null;
      try {
        return JSON.parse(text) as T;
      } catch {
        return null;
      }
    }
    return (await this.call("shell:store_get", { file, key })) as T | null;
  }

  async storeSet(file: StoreFile, key: string, value: unknown): Promise<void> {
    if (!this.bridge) {
      localStorage.setItem(`${file}:${key}`, JSON.stringify(value));
      return;
    }
    await this.call("shell:store_set", { file, key, value });
  }

  async storeDelete(file: StoreFile, key: string): Promise<void> {
    if (!this.bridge) {
      localStorage.removeItem(`${file}:${key}`);
      return;
    }
    await this.call("shell:store_delete", { file, key });
  }

  async secretGet(key: string): Promise<string | null> {
    if (!this.bridge) return this.#browserSecrets.get(key) ?? sessionStorage.getItem(key);
    return this.call("shell:secret_get", { key });
  }

  async secretSet(key: string, value: string): Promise<SecretStatus> {
    if (!this.bridge) {
      // A browser preview keeps the token for this tab only.
      this.#browserSecrets.set(key, value);
      sessionStorage.setItem(key, value);
      return { persistent: false };
    }
    return this.call("shell:secret_set", { key, value });
  }

  async secretDelete(key: string): Promise<void> {
    if (!this.bridge) {
      this.#browserSecrets.delete(key);
      sessionStorage.removeItem(key);
      return;
    }
    await this.call("shell:secret_delete", { key });
  }

  async secretStatus(): Promise<SecretStatus> {
    if (!this.bridge) return { persistent: false };
    return this.call("shell:secret_status");
  }

  pickFolder(title: string, defaultPath: string | null): Promise<string | null> {
    return this.call("shell:pick_folder", { title, defaultPath });
  }

  homeDir(): Promise<string> {
    return this.call("shell:home_dir");
  }

  async openUrl(url: string): Promise<void> {
    if (!this.bridge) {
      window.open(url, "_blank", "noopener");
      return;
    }
    await this.call("shell:open_url", { url });
  }

  relaunch(): Promise<boolean> {
    return this.call("shell:relaunch");
  }
}

/** The desktop of this page: the app's bridge when embedded, none under the dev server. */
export function connectDesktop(): Desktop {
  return new Desktop(__DESKTOP__ ? new Bridge() : null);
}

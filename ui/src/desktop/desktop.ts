// What the page asks of the desktop: its commands and events, the shell's
// key-value store, secret store, folder picker and process control. In a
// plain browser there is no desktop: desktop features refuse with the
// notice below and settings go to local storage.
import { Bridge, type AppRequest } from "./bridge";

export const DESKTOP_ONLY = "Terminals run in the desktop app";

export type StoreFile = "settings.json" | "auth.json" | "updates.json";

export interface SecretStatus {
  /** False when no secret service runs: the token lives in the app's memory only. */
  persistent: boolean;
}

export class Desktop {
  readonly bridge: Bridge | null;
  #browserSecrets = new Map<string, string>();

  constructor(bridge: Bridge | null) {
    this.bridge = bridge;
  }

  get available(): boolean {
    return this.bridge !== null;
  }

  call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.bridge) return Promise.reject(new Error(DESKTOP_ONLY));
    return this.bridge.call<T>(cmd, args);
  }

  on<T>(event: string, handler: (payload: T) => void): () => void {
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
    return this.bridge.call<T | null>("shell:store_get", { file, key });
  }

  async storeSet(file: StoreFile, key: string, value: unknown): Promise<void> {
    if (!this.bridge) {
      localStorage.setItem(`${file}:${key}`, JSON.stringify(value));
      return;
    }
    await this.bridge.call("shell:store_set", { file, key, value });
  }

  async storeDelete(file: StoreFile, key: string): Promise<void> {
    if (!this.bridge) {
      localStorage.removeItem(`${file}:${key}`);
      return;
    }
    await this.bridge.call("shell:store_delete", { file, key });
  }

  async secretGet(key: string): Promise<string | null> {
    if (!this.bridge) return this.#browserSecrets.get(key) ?? sessionStorage.getItem(key);
    return this.bridge.call<string | null>("shell:secret_get", { key });
  }

  async secretSet(key: string, value: string): Promise<SecretStatus> {
    if (!this.bridge) {
      // A browser preview keeps the token for this tab only.
      this.#browserSecrets.set(key, value);
      sessionStorage.setItem(key, value);
      return { persistent: false };
    }
    return this.bridge.call<SecretStatus>("shell:secret_set", { key, value });
  }

  async secretDelete(key: string): Promise<void> {
    if (!this.bridge) {
      this.#browserSecrets.delete(key);
      sessionStorage.removeItem(key);
      return;
    }
    await this.bridge.call("shell:secret_delete", { key });
  }

  async secretStatus(): Promise<SecretStatus> {
    if (!this.bridge) return { persistent: false };
    return this.bridge.call<SecretStatus>("shell:secret_status");
  }

  pickFolder(title: string, defaultPath: string | null): Promise<string | null> {
    return this.call<string | null>("shell:pick_folder", { title, defaultPath });
  }

  homeDir(): Promise<string> {
    return this.call<string>("shell:home_dir");
  }

  async openUrl(url: string): Promise<void> {
    if (!this.bridge) {
      window.open(url, "_blank", "noopener");
      return;
    }
    await this.bridge.call("shell:open_url", { url });
  }

  relaunch(): Promise<boolean> {
    return this.call<boolean>("shell:relaunch");
  }
}

/** The desktop of this page: the app's bridge when embedded, none under the dev server. */
export function connectDesktop(): Desktop {
  return new Desktop(__DESKTOP__ ? new Bridge() : null);
}

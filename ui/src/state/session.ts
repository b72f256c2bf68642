// The signed-in user, the environment, and the terminal principal that the
// desktop binds to them; context changes go through transitions.
import { DESKTOP_ONLY, type Desktop } from "../desktop/desktop";
import { type TokenReply, type User, signOutOfBackend } from "../lib/account";
import { type Identity } from "../lib/commands";
import { type Environment, environmentFrom, sessionKey, storedForm } from "../lib/environment";
import { transitionMessage } from "../lib/transition";
import { showDialog } from "./dialogs";
import { Observable } from "./store";
import { followedChannel } from "./update_channel";

export const ENVIRONMENT_KEY = "corvanta.desktop.environment";

export interface SignedIn {
  user: User;
  accessToken: string;
  expiresAt: number;
}

export type PrincipalState =
  | { state: "none" }
  | { state: "binding" }
  | { state: "bound"; scopeId: string; userId: string }
  | { state: "failed"; error: string };

interface StoredSession {
  expiresAt: number;
  session: User;
}

export class SessionController {
  readonly ready = new Observable(false);
  readonly environment = new Observable<Environment>(environmentFrom(null));
  readonly identity = new Observable<Identity | null>(null);
  readonly signedIn = new Observable<SignedIn | null>(null);
  readonly principal = new Observable<PrincipalState>({ state: "none" });
  readonly terminalsEnabled = new Observable<boolean>(false);
  /** Shown when the token cannot outlive this run of the app. */
  readonly tokenMemoryOnly = new Observable(false);
  readonly connectionLost = new Observable(false);

  #bound: { userId: string; apiBaseUrl: string } | null = null;
  #binding: Promise<void> = Promise.resolve();
  #linkHolds = 0;

  constructor(readonly desktop: Desktop) {
    desktop.bridge?.onClose(() => this.connectionLost.set(true));
  }

  async start(): Promise<void> {
    this.environment.set(environmentFrom(await this.desktop.storeGet("settings.json", ENVIRONMENT_KEY).catch(() => null)));
    if (this.desktop.available) {
      this.identity.set(await this.desktop.call("app_identity").catch(() => null));
      this.terminalsEnabled.set(await this.desktop.call("terminal_runtime_enabled").catch(() => false));
      const status = await this.desktop.secretStatus().catch(() => ({ persistent: false }));
      this.tokenMemoryOnly.set(!status.persistent);
    }
    await this.#loadStoredSession();
    this.ready.set(true);
    this.#rebind();
  }

  async #loadStoredSession(): Promise<void> {
    const key = sessionKey(this.environment.value);
    const stored = await this.desktop.storeGet<StoredSession>("auth.json", key).catch(() => null);
    if (!stored || typeof stored.expiresAt !== "number" || stored.expiresAt <= Date.now() || !stored.session?.id) {
      this.signedIn.set(null);
      return;
    }
    const token = await this.desktop.secretGet(key).catch(() => null);
    this.signedIn.set(token ? { user: stored.session, accessToken: token, expiresAt: stored.expiresAt } : null);
  }

  async signIn(reply: TokenReply): Promise<void> {
    const key = sessionKey(this.environment.value);
    const status = await this.desktop.secretSet(key, reply.accessToken);
    this.tokenMemoryOnly.set(!status.persistent);
    await this.desktop.storeSet("auth.json", key, { expiresAt: reply.expiresAt, session: reply.user });
    this.signedIn.set({ user: reply.user, accessToken: reply.accessToken, expiresAt: reply.expiresAt });
    this.#rebind();
  }

  /** Signs out through a transition that stops this account's terminals. */
  signOut(): Promise<boolean> {
    return this.runTransition("context_change", "sign out", async () => {
      const current = this.signedIn.value;
      const key = sessionKey(this.environment.value);
      await this.desktop.storeDelete("auth.json", key);
      await this.desktop.secretDelete(key);
      if (current) void signOutOfBackend(this.environment.value.apiBaseUrl, current.accessToken);
      this.signedIn.set(null);
    });
  }

  /** Switches the backend environment through a transition. */
  switchEnvironment(next: Environment): Promise<boolean> {
    return this.runTransition("context_change", "switch environments", async () => {
      await this.desktop.storeSet("settings.json", ENVIRONMENT_KEY, storedForm(next));
      this.environment.set(next);
      await this.#loadStoredSession();
    });
  }

  /** Keeps the principal bound to the signed-in user; safe to call any time. */
  #rebind(): void {
    this.#binding = this.#binding.then(() => this.#bindNow()).catch(() => {});
  }

  async #bindNow(): Promise<void> {
    if (!this.desktop.available || !this.terminalsEnabled.value) return;
    const signedIn = this.signedIn.value;
    const apiBaseUrl = this.environment.value.apiBaseUrl;
    if (!signedIn) {
      // Only a principal this page bound is cleared: a page that loads
      // signed out (an expired session, say) must not stop the terminals of
      // whoever is bound; signing in binds, and a different account's
      // terminals stop then.
      const wasBound = this.#bound !== null;
      this.#bound = null;
      this.principal.set({ state: "none" });
      if (wasBound) await this.desktop.call("terminal_clear_principal").catch(() => {});
      return;
    }
    const current = this.principal.value;
    if (
      current.state === "bound" &&
      this.#bound?.userId === signedIn.user.id &&
      this.#bound.apiBaseUrl === apiBaseUrl
    ) {
      return;
    }
    this.principal.set({ state: "binding" });
    try {
      // Only a principal this page knew to be someone else's is cleared
      // first; binding the same account again leaves its terminals running.
      if (this.#bound && (this.#bound.userId !== signedIn.user.id || this.#bound.apiBaseUrl !== apiBaseUrl)) {
        await this.desktop.call("terminal_clear_principal");
      }
      const bound = await this.desktop.call("terminal_bind_principal", {
        apiBaseUrl,
        accessToken: signedIn.accessToken,
      });
      if (bound.userId !== signedIn.user.id) {
        await this.desktop.call("terminal_clear_principal").catch(() => {});
        throw new Error("The native terminal principal did not match the signed-in account.");
      }
      this.#bound = { userId: bound.userId, apiBaseUrl };
      this.principal.set({ state: "bound", scopeId: bound.scopeId, userId: bound.userId });
      this.bindDeviceLink();
      void this.desktop.call("device_link_refresh_capabilities").catch(() => {});
    } catch (error) {
      this.principal.set({ state: "failed", error: (error as Error).message });
    }
  }

  /**
   * Binds the signed-in account to the Device Link, unless a transition holds
   * it closed. Turning remote control off forgets the bound account, so the
   * page binds again after turning it on.
   */
  bindDeviceLink(): void {
    const signedIn = this.signedIn.value;
    if (!signedIn || this.#linkHolds > 0) return;
    const apiBaseUrl = this.environment.value.apiBaseUrl;
    void followedChannel(this.desktop)
      .then((channel) =>
        // The device reports the release channel this app follows.
        this.desktop.call("device_link_bind_principal", { apiBaseUrl, accessToken: signedIn.accessToken, channel }),
      )
      .catch(() => console.warn("[device link] could not bind"));
  }

  /**
   * Begins a transition of `kind`, asks before stopping terminals, commits,
   * runs `action` and finalizes; false when the user cancelled or it failed.
   */
  async runTransition(kind: "context_change" | "app_restart", actionText: string, action: () => Promise<void>): Promise<boolean> {
    this.#linkHolds++;
    void this.desktop.call("device_link_clear_principal").catch(() => {});
    try {
      const available = this.desktop.available && this.terminalsEnabled.value;
      let token: string | null = null;
      if (available) {
        const begun = await this.desktop.call("terminal_begin_transition", { kind });
        token = begun.token;
        if (begun.terminals.length > 0) {
          const { chosen } = await showDialog({
            title: "Stop running terminals?",
            message: transitionMessage(
              begun.terminals.map((t) => t.title),
              actionText,
            ),
            buttons: ["Stop and continue", "Cancel"],
            safeButton: "Cancel",
            tone: "warning",
          });
          if (chosen !== "Stop and continue") {
            await this.desktop.call("terminal_cancel_transition", { token });
            return false;
          }
        }
        try {
          await this.desktop.call("terminal_commit_transition", { token });
        } catch (error) {
          await this.desktop.call("terminal_cancel_transition", { token }).catch(() => {});
          throw error;
        }
      }
      try {
        await action();
      } catch (error) {
        if (token) await this.desktop.call("terminal_cancel_transition", { token }).catch(() => {});
        throw error;
      }
      if (token && kind === "context_change") {
        await this.desktop.call("terminal_finalize_transition", { token });
        // Finalizing unbound the principal; bind whoever is signed in now.
        this.#bound = null;
        this.principal.set({ state: "none" });
      }
      return true;
    } catch (error) {
      await showDialog({ title: "Something went wrong", message: (error as Error).message, buttons: ["OK"] });
      return false;
    } finally {
      this.#linkHolds--;
      this.#rebind();
      if (this.#linkHolds === 0 && this.principal.value.state === "bound") this.bindDeviceLink();
    }
  }

  /** The message desktop-only features show in a plain browser. */
  get unavailableNotice(): string | null {
    return this.desktop.available ? null : DESKTOP_ONLY;
  }
}

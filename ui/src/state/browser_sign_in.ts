// One browser sign-in attempt at a time: opens the system browser, waits up
// to five minutes for the app-link callback, then trades its code for a
// session. The attempt lives in this page only; a callback that arrives when
// no attempt waits is ignored.
import { exchangeSignInCode } from "../lib/account";
import {
  type PendingSignIn,
  REDIRECT_URI,
  SIGN_IN_TIMEOUT_MS,
  TIMED_OUT,
  codeChallenge,
  newPendingSignIn,
  readCallback,
  startUrl,
} from "../lib/browser_sign_in";
import { type SessionController } from "./session";
import { Observable } from "./store";

export type BrowserSignInState = { phase: "idle"; error?: string } | { phase: "waiting" } | { phase: "finishing" };

export class BrowserSignIn {
  readonly state = new Observable<BrowserSignInState>({ phase: "idle" });
  #pending: (PendingSignIn & { apiBaseUrl: string }) | null = null;
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly session: SessionController,
    private readonly timeoutMs = SIGN_IN_TIMEOUT_MS,
  ) {
    // A code issued by one backend means nothing to another.
    session.environment.subscribe(() => {
      if (this.#pending && this.#pending.apiBaseUrl !== session.environment.value.apiBaseUrl) this.cancel();
    });
  }

  async start(): Promise<void> {
    this.#end();
    const pending = { ...newPendingSignIn(), apiBaseUrl: this.session.environment.value.apiBaseUrl };
    this.#pending = pending;
    this.state.set({ phase: "waiting" });
    this.#timer = setTimeout(() => this.#end(TIMED_OUT), this.timeoutMs);
    try {
      const url = startUrl(pending.apiBaseUrl, pending.state, await codeChallenge(pending.verifier));
      await this.session.desktop.openUrl(url);
    } catch (error) {
      if (this.#pending === pending) this.#end((error as Error).message);
    }
  }

  cancel(): void {
    this.#end();
  }

  /** Handles the query of an "auth" deep link. */
  async complete(params: URLSearchParams): Promise<void> {
    const pending = this.#pending;
    if (!pending || this.state.value.phase !== "waiting") return;
    const result = readCallback(params, pending.state);
    if ("error" in result) {
      this.#end(result.error);
      return;
    }
    clearTimeout(this.#timer);
    this.state.set({ phase: "finishing" });
    try {
      const reply = await exchangeSignInCode(pending.apiBaseUrl, result.code, REDIRECT_URI, pending.verifier);
      if (this.#pending !== pending) return;
      await this.session.signIn(reply);
      this.#end();
    } catch (error) {
      if (this.#pending === pending) this.#end((error as Error).message);
    }
  }

  #end(error?: string): void {
    clearTimeout(this.#timer);
    this.#pending = null;
    this.state.set(error ? { phase: "idle", error } : { phase: "idle" });
  }
}

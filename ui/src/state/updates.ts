// The update watcher: checks the followed release channel on launch, every
// 15 minutes, on window focus, after a channel switch and on retry, one
// check at a time, and installs what it finds; then restarts through the
// restart transition. A failed check or installation is tried again after
// a back-off, so one stalled download never ends the checks. An older build
// than the running one installs only after the user switched channel and
// confirmed the move; automatic checks leave it alone.
import { type Desktop } from "../desktop/desktop";
import { CORVANTA_UPDATE_DOWNLOAD_BASE } from "../lib/build_settings";
import { errorKind } from "../lib/errors";
import {
  CHECK_INTERVAL_MS,
  DEFAULT_CHANNEL,
  RESTART_COUNTDOWN_SECONDS,
  type UpdateOffer,
  decideUpdate,
  progressText,
  retryDelay,
} from "../lib/updates";
import { confirmAction } from "./dialogs";
import { type SessionController } from "./session";
import { Observable } from "./store";
import { CHANNEL_KEY, followedChannel } from "./update_channel";
export const LAST_INSTALL_KEY = "corvanta.desktop.lastInstallVersion";

export type UpdateState =
  | { phase: "idle" }
  | { phase: "installing"; version: string; progress: string }
  | { phase: "installed"; version: string; countdown: number }
  | { phase: "paused"; version: string }
  | { phase: "failed"; error: string }
  | { phase: "notice"; title: string; text: string };

/** Asks the user whether to move to an older build; true to install it. */
export type ConfirmOlder = (channel: string, offer: UpdateOffer, running: string) => Promise<boolean>;

export const confirmOlderBuild: ConfirmOlder = (channel, offer, running) =>
  confirmAction(
    "Move to an older build?",
    `${channel} publishes ${offer.version}, which is older than this build (${running}). ` +
      "Installing it replaces this build, and Corvanta restarts to finish.",
    `Install ${offer.version}`,
  );

export class UpdateWatcher {
  readonly state = new Observable<UpdateState>({ phase: "idle" });
  readonly channel = new Observable<string>(DEFAULT_CHANNEL);
  #checking = false;
  // Set when the followed channel changed: the next offer of an older
  // build may be installed once the user confirms it.
  #channelSwitched = false;
  #failures = 0;
  #timer: ReturnType<typeof setInterval> | undefined;
  #retry: ReturnType<typeof setTimeout> | undefined;
  #countdown: ReturnType<typeof setInterval> | undefined;

  constructor(
    private readonly desktop: Desktop,
    private readonly session: SessionController,
    private readonly confirmOlder: ConfirmOlder = confirmOlderBuild,
  ) {}

  async start(): Promise<void> {
    if (!this.desktop.available) return;
    this.channel.set(await followedChannel(this.desktop));
    this.desktop.on("desktop-update://progress", (progress) => {
      const current = this.state.value;
      if (current.phase === "installing") this.state.set({ ...current, progress: progressText(progress) });
    });
    this.#timer = setInterval(() => void this.check(), CHECK_INTERVAL_MS);
    window.addEventListener("focus", () => void this.check());
    await this.check();
  }

  async setChannel(channel: string): Promise<void> {
    if (channel === DEFAULT_CHANNEL) await this.desktop.storeDelete("updates.json", CHANNEL_KEY);
    else await this.desktop.storeSet("updates.json", CHANNEL_KEY, channel);
    this.channel.set(channel);
    this.#channelSwitched = true;
    await this.check();
  }

  async check(): Promise<void> {
    const busy = ["installing", "installed", "paused"].includes(this.state.value.phase);
    if (this.#checking || busy || !this.desktop.available) return;
    this.#checking = true;
    clearTimeout(this.#retry);
    let installing: string | null = null;
    let failed = false;
    try {
      const channel = this.channel.value;
      if (channel !== DEFAULT_CHANNEL && (await this.#unpublished(channel))) {
        await this.desktop.storeDelete("updates.json", CHANNEL_KEY);
        this.channel.set(DEFAULT_CHANNEL);
        this.#channelSwitched = true;
        this.state.set({
          phase: "notice",
          title: `${channel} is no longer published`,
          text: "Back on beta. The next check installs the beta head if it differs from this build.",
        });
        return;
      }
      const offer = await this.desktop.call("check_channel_update", {
        baseUrl: CORVANTA_UPDATE_DOWNLOAD_BASE,
        channel,
      });
      const running = this.session.identity.value?.version ?? offer?.currentVersion ?? "";
      const last = await this.desktop.storeGet<string>("updates.json", LAST_INSTALL_KEY).catch(() => null);
      const decision = decideUpdate(offer, running, last);
      const switched = this.#channelSwitched;
      this.#channelSwitched = false;
      if (decision === "none" || !offer) {
        if (this.state.value.phase === "failed") this.state.set({ phase: "idle" });
        return;
      }
      if (decision === "did-not-apply") {
        this.state.set({
          phase: "notice",
          title: "Update did not apply",
          text: `Installed ${offer.version} but still running ${running}. Not retrying; check the publish job for ${channel}.`,
        });
        return;
      }
      // A server that serves an older build cannot move this one back to
      // it: only the user can, right after switching channel.
      const older = decision === "older";
      if (older && (!switched || !(await this.confirmOlder(channel, offer, running)))) {
        if (this.state.value.phase === "failed") this.state.set({ phase: "idle" });
        return;
      }
      await this.desktop.storeSet("updates.json", LAST_INSTALL_KEY, offer.version);
      installing = offer.version;
      this.state.set({ phase: "installing", version: offer.version, progress: "Downloading…" });
      await this.desktop.call("install_channel_update", {
        baseUrl: CORVANTA_UPDATE_DOWNLOAD_BASE,
        channel,
        ...(older ? { allowDowngrade: true } : {}),
      });
      installing = null;
      this.#countDown(offer.version);
    } catch (error) {
      const message = (error as Error).message;
      // A build without the updater has nothing to watch.
      if (errorKind(error) === "unknown-command") return;
      failed = true;
      // An installation that failed did not start the version: the next
      // attempt installs it again rather than calling it "did not apply".
      if (installing !== null) await this.desktop.storeDelete("updates.json", LAST_INSTALL_KEY).catch(() => {});
      this.state.set({ phase: "failed", error: message });
      this.#failures += 1;
      this.#retry = setTimeout(() => void this.check(), retryDelay(this.#failures));
    } finally {
      this.#checking = false;
      if (!failed) this.#failures = 0;
    }
  }

  async #unpublished(channel: string): Promise<boolean> {
    const base = this.session.environment.value.apiBaseUrl;
    try {
      const reply = await fetch(new URL(`api/channels/${encodeURIComponent(channel)}`, base));
      return reply.status === 404;
    } catch {
      return false;
    }
  }

  #countDown(version: string): void {
    let left = RESTART_COUNTDOWN_SECONDS;
    this.state.set({ phase: "installed", version, countdown: left });
    clearInterval(this.#countdown);
    this.#countdown = setInterval(() => {
      left -= 1;
      if (left > 0) this.state.set({ phase: "installed", version, countdown: left });
      else void this.restartNow();
    }, 1000);
  }

  async restartNow(): Promise<void> {
    clearInterval(this.#countdown);
    const current = this.state.value;
    const version = "version" in current ? current.version : "";
    const restarted = await this.session.runTransition("app_restart", "restart to finish updating", async () => {
      const relaunching = await this.desktop.relaunch();
      if (!relaunching) throw new Error("Corvanta could not restart");
    });
    if (!restarted) this.state.set({ phase: "paused", version });
  }

  retry(): void {
    this.state.set({ phase: "idle" });
    void this.check();
  }

  dismiss(): void {
    this.state.set({ phase: "idle" });
  }

  stop(): void {
    clearInterval(this.#timer);
    clearTimeout(this.#retry);
    clearInterval(this.#countdown);
  }
}

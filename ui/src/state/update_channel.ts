// The release channel this app follows, as the updates store keeps it: the
// update watcher switches it, and the Device Link reports it.
import { type Desktop } from "../desktop/desktop";
import { DEFAULT_CHANNEL } from "../lib/updates";

export const CHANNEL_KEY = "corvanta.desktop.updateChannel";

/** The stored channel; the default when none or nothing readable is stored. */
export async function followedChannel(desktop: Desktop): Promise<string> {
  const stored = await desktop.storeGet<string>("updates.json", CHANNEL_KEY).catch(() => null);
  return typeof stored === "string" && stored ? stored : DEFAULT_CHANNEL;
}

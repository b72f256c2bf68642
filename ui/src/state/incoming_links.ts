// Links of the app's scheme as they reach this page: the ones this start of
// the app was given, handed to the first page that asks, and the ones later
// starts pass on.
import { type Desktop } from "../desktop/desktop";

/** Calls `route` with each batch of links until the returned function runs. */
export function watchIncomingLinks(desktop: Desktop, route: (urls: string[]) => void): () => void {
  const stop = desktop.on("deep-link://new-url", route);
  if (desktop.available) desktop.call("shell:take_start_links").then(route, () => {});
  return stop;
}
